/*
 * Checks the file-name helpers, mostly with tables of inputs and expected results. The rows favour
 * the edges: text that is not valid UTF-8, names made only of dots, several extensions, and
 * changes of case alone. The tests share no state, so they can run in any order.
 */
#include "tarnel/runtime/pathutils.h"

#include <gtest/gtest.h>

#include <set>

namespace fs = boost::filesystem;
using namespace kiv::pathutils;

TEST(PathUtils, CompareIgnoreCase) {
  const struct {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"Report.TXT", "report.txt", 0},
      {"a", "B", -1},
      {"dir/Sub", "DIR/sub", 0},
      {"e\xCC\x81", "\xC3\xA9", -1},  // no equivalence folding
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareIgnoreCase(c.a, c.b), c.expected) << c.a << " / " << c.b;
    EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.expected == 0);
  }
  // Of the equivalent names "A" and "a" the set keeps the one inserted first, which leaves three
  // entries with "A" at the front.
  const std::set<fs::path, CaseInsensitiveCompare> names = {"b", "A", "a", "C"};
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(*names.begin(), fs::path("A"));
}

TEST(PathUtils, Normalization) {
  // U+00E9 splits into "e" and U+0301; text already split stays as it is, and 0xFF, which UTF-8
  // never uses, gives no result.
  EXPECT_EQ(applySysNormalizationIfNecessary("caf\xC3\xA9"), std::string("cafe\xCC\x81"));
  EXPECT_EQ(applySysNormalizationIfNecessary("cafe\xCC\x81"), std::string("cafe\xCC\x81"));
  EXPECT_EQ(applySysNormalizationIfNecessary("bad\xFF"), std::nullopt);
}

TEST(PathUtils, NameAndExtension) {
  const struct {
    const char* path;
    const char* stem;
    const char* extension;
  } cases[] = {
      {"dir/report.tar.gz", "report", ".tar.gz"},
      {".profile", "", ".profile"},
      {"a..b", "a", "..b"},
      {"noext", "noext", ""},
      {"dir/", ".", ""},
      {"..", "..", ""},
      {"trailing.", "trailing", "."},
  };
  for (const auto& c : cases) {
    // Both outputs start filled, so a result that is merely appended to or left unset shows up.
    std::string stem = "x";
    std::string extension = "y";
    getFileNameAndExtension(c.path, stem, extension);
    EXPECT_EQ(stem, c.stem) << c.path;
    EXPECT_EQ(extension, c.extension) << c.path;
  }
  EXPECT_EQ(addSuffixToFileName("dir/report.tar.gz", "_1"), "report_1.tar.gz");
  // The stem of ".profile" is empty, so the suffix comes first.
  EXPECT_EQ(addSuffixToFileName(".profile", " (2)"), " (2).profile");
}

TEST(PathUtils, CodePointLengthAndValidNames) {
  const std::string fourByte = "\xF0\x9F\x98\x80";
  std::string name255;
  // 255 characters of four bytes make 1020 bytes, which separates a limit on code points from one
  // on bytes.
  for (int i = 0; i < 255; ++i) {
    name255 += fourByte;
  }
  const struct {
    std::string text;
    std::uint64_t length;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9t\xC3\xA9", 3},
      {fourByte, 1},
      {std::string(300, 'a'), 300},
      {name255, 255},
      {"ab\x80"
       "cd",
       5},               // a stray continuation byte gives the byte length
      {"a\xF8", 2},      // so does a byte that starts no sequence
      {"a\xE2\x82", 2},  // a cut-off sequence still counts once
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8StrCodePointLength(c.text), c.length) << c.text;
  }
  EXPECT_FALSE(validName(std::string(300, 'a'), true));
  EXPECT_TRUE(validName(name255, false));
  EXPECT_FALSE(validName(std::string(256, 'a'), false));
}

TEST(PathUtils, GSuiteNames) {
  for (const char* name : {"Plan.GSheet", "a.gdoc", "x/y.gslide", "y.GSLIDES"}) {
    EXPECT_TRUE(isGSuiteFile(name)) << name;
  }
  // Only the last dotted part counts: ".gdoc.txt" is a ".txt" file, and "gdoc" without a dot has
  // no extension.
  for (const char* name : {"plan.gsheets", "gdoc", "a.doc", ".gdoc.txt"}) {
    EXPECT_FALSE(isGSuiteFile(name)) << name;
  }
  const struct {
    const char* from;
    const char* to;
    bool isFile;
    bool expected;
  } renames[] = {
      {"a.gdoc", "a.docx", true, true}, {"a.gdoc", "a.docx", false, false}, {"a.txt", "b.txt", true, false},
      {"a.gdoc", "a.GDOC", true, true}, {"a.gdoc", "b.gdoc", true, false},  {"a.txt", "a.gsheet", true, true},
  };
  for (const auto& r : renames) {
    EXPECT_EQ(fileRenameInvolvesGSuiteExtension(r.from, r.to, r.isFile), r.expected)
        << r.from << " -> " << r.to;
  }
}
