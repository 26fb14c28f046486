#include "platform/foundation/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace text = kp::text;

TEST(Text, CompareIgnoreCase) {
  const struct {
    std::string a, b;
    int expected;
  } cases[] = {
      {"Report.TXT", "report.txt", 0},
      {"a", "B", -1},
      {"B", "a", 1},
      {"", "", 0},
      {"", "a", -1},
      {"STRASSE", "straße", 0},                       // full case folding
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", 0},  // ÉtÉ vs éTÉ
      {"e\xCC\x81", "\xC3\xA9", -1},                  // decomposed and precomposed differ
      {std::string("a\0b", 3), std::string("A\0B", 3), 0},
      // Past a long equal start, decided byte by byte as before it.
      {"Document 12345 final.docx", "document 12346 FINAL.docx", -1},
      {"Document 12345", "Document 12345 final", -1},
      {"Long prefix \xC3\xA9t\xC3\xA9", "LONG PREFIX \xC3\x89T\xC3\x89", 0},
      {"Long prefix e\xCC\x81", "Long prefix \xC3\xA9", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::compareIgnoreCase(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(text::compareIgnoreCase(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(Text, AsciiNamesOrderAsTheFullFoldingDoes) {
  // A shared non-ASCII first character sends a pair through the full decoding comparison; the
  // order of the plain pair must be the same.
  const std::vector<std::string> names = {"",       "a",   "A",     "ab", "aB", "abc", "abd",
                                          "Abd",    "b",   "_",     "[",  "Z",  "z",   "Report.txt",
                                          "report", "a b", "a\x7f", "0",  "9",  "~",   "@"};
  for (const auto& x : names) {
    for (const auto& y : names) {
      EXPECT_EQ(text::compareIgnoreCase(x, y), text::compareIgnoreCase("\xC3\xA9" + x, "\xC3\xA9" + y))
          << x << " vs " << y;
    }
  }
}

TEST(Text, InvalidBytesStillGiveATotalOrder) {
  // A stray byte never equals the replacement character or another stray byte, and
  // sorting a mixed list is stable under the comparison (no contradictions).
  EXPECT_NE(text::compareIgnoreCase("a\xFF", "a\xEF\xBF\xBD"), 0);
  EXPECT_NE(text::compareIgnoreCase("a\xFF", "a\xFE"), 0);
  EXPECT_EQ(text::compareIgnoreCase("A\xFF", "a\xFF"), 0);
  std::vector<std::string> names = {"b", "A\xFF", "a", "\xC3\xA9", "a\xFF", "\x80", "B", "\xEF\xBF\xBD"};
  std::sort(names.begin(), names.end(),
            [](const auto& x, const auto& y) { return text::compareIgnoreCase(x, y) < 0; });
  for (size_t i = 1; i < names.size(); ++i) {
    EXPECT_LE(text::compareIgnoreCase(names[i - 1], names[i]), 0);
  }
}

TEST(Text, FoldCaseIsEqualExactlyWhenTheComparisonIs) {
  // Pairs that full folding joins although their lower-case forms differ (ß and SS, the Kelvin
  // sign and K, final and medial sigma), non-ASCII letters, and stray bytes, which must neither
  // join a letter nor each other.
  const std::vector<std::string> names = {"Dock",
                                          "DOCK",
                                          "dock",
                                          "Stra\xC3\x9F\x65",
                                          "STRASSE",
                                          "strasse",
                                          "\xC3\x84PFEL",
                                          "\xC3\xA4pfel",
                                          "\xE2\x84\xAA",
                                          "k",
                                          "K",
                                          "\xCE\xA3",
                                          "\xCF\x82",
                                          "\xCF\x83",
                                          "a\xFF",
                                          "A\xFF",
                                          "a\xFE",
                                          "\xC3",
                                          "\xC3\x83",
                                          "e\xCC\x81",
                                          "\xC3\xA9",
                                          std::string("a\0b", 3),
                                          std::string("A\0B", 3),
                                          ""};
  for (const auto& x : names) {
    for (const auto& y : names) {
      EXPECT_EQ(text::foldCase(x) == text::foldCase(y), text::compareIgnoreCase(x, y) == 0)
          << x << " vs " << y;
    }
  }
  EXPECT_EQ(text::foldCase("\xC3\x84PFEL"), "\xC3\xA4pfel");
  EXPECT_EQ(text::foldCase("Stra\xC3\x9F\x65"), "strasse");
}

TEST(Text, ToNFD) {
  EXPECT_EQ(text::toNFD("\xC3\xA9"), "e\xCC\x81");                     // é → e + combining acute
  EXPECT_EQ(text::toNFD("e\xCC\x81"), "e\xCC\x81");                    // already decomposed
  EXPECT_EQ(text::toNFD("\xEA\xB0\x80"), "\xE1\x84\x80\xE1\x85\xA1");  // Hangul syllable
  EXPECT_EQ(text::toNFD(""), "");
  EXPECT_EQ(text::toNFD("plain.txt"), "plain.txt");
  for (const char* bad : {"\xFF", "a\x80", "\xC0\xAF", "\xED\xA0\x80", "\xE2\x82"}) {
    EXPECT_EQ(text::toNFD(bad), std::nullopt) << bad;
    EXPECT_FALSE(text::isValidUtf8(bad));
  }
}

TEST(Text, TrimsUnicodeWhiteSpaceAndLineBreaksAtTheEndsOnly) {
  const struct {
    std::string in, out;
  } cases[] = {
      {" \t\r\nreport \n", "report"},
      // No-break, ideographic and em spaces; line and paragraph separators; next line.
      {"\xC2\xA0\xE3\x80\x80report\xE2\x80\x83", "report"},
      {"\xE2\x80\xA8q 1\xE2\x80\xA9\xC2\x85", "q 1"},
      {"a \xC2\xA0 b", "a \xC2\xA0 b"},
      {"\xE3\x80\x80\xE3\x80\x80", ""},
      // A stray byte is not white space, whatever it looks like.
      {" \xA0x\xC2 ", "\xA0x\xC2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::trimWhitespaceAndNewlines(c.in), c.out) << c.in;
  }
}

TEST(Text, CountsCharactersAsAPersonSeesThem) {
  const struct {
    std::string in;
    std::size_t characters;
  } cases[] = {
      {"ab", 2},
      {"\xC3\xA9", 1},                          // é precomposed
      {"e\xCC\x81", 1},                         // e + combining acute
      {"\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5", 1},  // a flag: two regional indicators
      {"\xE6\x97\xA5\xE6\x9C\xAC", 2},          // two ideographs
      {"\r\n", 1},
      {"a\xFF\xFE", 3},
      {"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::characterCount(c.in), c.characters) << c.in;
  }
}
