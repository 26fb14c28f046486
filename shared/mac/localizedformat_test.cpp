#include "shared/mac/localizedformat.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(FormatLocalized, FillsPositionalAndOrderedSpecifiers) {
  struct Case {
    const char* format;
    std::vector<std::string> arguments;
    const char* expected;
  };
  const Case cases[] = {
      {"%1$@ is releasing your %2$@ & %3$@ folders.",
       {"Kiv Drive", "Desktop", "Documents"},
       "Kiv Drive is releasing your Desktop & Documents folders."},
      // Translations reorder the arguments.
      {"%2$@ then %1$@", {"a", "b"}, "b then a"},
      {"%@ and %@", {"a", "b"}, "a and b"},
      {"100%% of %1$@", {"it"}, "100% of it"},
      // Missing arguments and other sequences stay as written; an argument's own specifiers are
      // not read again.
      {"%3$@ %@ %d %", {"%1$@"}, "%3$@ %1$@ %d %"},
      {"%12$@%", {}, "%12$@%"},
      // Numbers come as text, in order or by position; other printf conversions are never run.
      {"%d of %@ files", {"3", "Kiv"}, "3 of Kiv files"},
      {"%2$d files in %1$@", {"Kiv", "12"}, "12 files in Kiv"},
      {"Failed to Hide %i Items, %2$i", {"12", "3"}, "Failed to Hide 12 Items, 3"},
      {"%s %n %x %5$d %lu %llld", {"a"}, "%s %n %x %5$d %lu %llld"},
      // Integer counts as Foundation writes them.
      {"%lld of %lld", {"1", "4"}, "1 of 4"},
      {"%2$lld of %1$ld", {"4", "2"}, "2 of 4"},
      {"%lld of %lld", {"1"}, "1 of %lld"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatLocalized(c.format, c.arguments), c.expected) << c.format;
  }
}

}  // namespace
}  // namespace kiv
