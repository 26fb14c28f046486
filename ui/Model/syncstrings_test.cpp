/*
 * Tests the lookup of the sync application's texts, first with the English wording for known and
 * unknown ids, then with a strings file whose translations contain percent signs that a
 * printf-style formatter would act on.
 */
#include "ui/Model/syncstrings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "testing/support/testsupport.h"

namespace kiv::ui {
namespace {

TEST(SyncApplicationStrings, EveryIdHasItsText) {
  // Collects the texts by id: an unknown id leaves no entry, and a repeated one ends up as a
  // single entry.
  auto ask = [&](std::vector<int> ids) {
    std::map<int, std::string> plain;
    for (int id : ids) {
      if (auto text = syncApplicationString(id)) {
        plain[id] = *text;
      }
    }
    return plain;
  };
  EXPECT_TRUE(ask({}).empty());
  EXPECT_EQ(ask({2, 2}), (std::map<int, std::string>{{2, "View on kiv.com"}}));
  const auto some = ask({0, 8, 13, 14, 21, 30, 31, 36, 37, -1});
  EXPECT_EQ(some.at(0), "Copy Shared Link");
  EXPECT_EQ(some.at(8), "Create a Kiv Note");
  EXPECT_EQ(some.at(13), "Share");
  EXPECT_EQ(some.at(14), "Archived - Kiv Sync");
  EXPECT_EQ(some.at(21).rfind("Moving %@ from Kiv Drive will remove it", 0), 0u);
  EXPECT_EQ(some.at(30), "Ask Kiv AI");
  EXPECT_EQ(some.at(31), "Summarize with Kiv AI");
  EXPECT_EQ(some.at(36), "Open with ChatGPT");
  EXPECT_EQ(some.count(37) + some.count(-1), 0u);  // unknown ids are left out

  std::vector<int> all;
  for (int id = 0; id < 37; ++id) {
    all.push_back(id);
  }
  const auto every = ask(all);
  ASSERT_EQ(every.size(), 37u);
  for (const auto& [id, text] : every) {
    EXPECT_FALSE(text.empty()) << id;
  }
}

TEST(SyncApplicationStrings, TranslationsAreFilledNeverFormatted) {
  kiv::test::TempDir dir;
  const auto app = dir / "Kiv.app";
  std::filesystem::create_directories(app / "Contents/Resources/en.lproj");
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // first lookup.
  std::ofstream(app / "Contents/Resources/en.lproj/Localizable.strings")
      << "\"Create a %@\" = \"%s%n%x: %1$@ (%@)\";\n\"Lock File\" = \"Sperren %99$@ %\";\n";
  kiv::test::ScopedEnv bundle("KIV_MAIN_BUNDLE", app.string());
  kiv::test::ScopedEnv lang("LANG", "en_US.UTF-8");
  kiv::test::ScopedEnv all("LC_ALL", "");
  // Both %1$@ and %@ take the first argument, while %s, %n and %x stay as they are.
  EXPECT_EQ(syncApplicationString(9), "%s%n%x: Kiv Riradi (Kiv Riradi)");
  // This id has no argument to fill in, so even %99$@ and the lone percent sign come back
  // unchanged.
  EXPECT_EQ(syncApplicationString(4), "Sperren %99$@ %");
}

}  // namespace
}  // namespace kiv::ui
