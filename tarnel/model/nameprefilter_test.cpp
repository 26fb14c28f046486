/*
 * Compares the prefilter's answers with those of boost::regex_search for the same expression and
 * flags, over a large set of generated names. The comparison is one-sided: letting through a name
 * that does not match only costs a search, while ruling out one that matches would lose a result.
 * Counts of matched and ruled-out names keep that comparison from passing on trivial input.
 * Further tests fix which everyday names must be ruled out and which expressions must leave the
 * filter off.
 */
#include "tarnel/model/nameprefilter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "shared_file_patterns_constants.h"
#include "tarnel/model/patterncombiner.h"
#include "unsyncable_file_patterns_constants.h"

namespace kiv {
namespace {

// Held as text and flags because both the regex and the prefilter are built from them, and the two
// agree only when given the same input.
struct Expression {
  std::string text;
  boost::regex::flag_type flags;
};

const boost::regex::flag_type kIcase = boost::regex::perl | boost::regex::icase;
const boost::regex::flag_type kExact = boost::regex::perl;

// The engine's own lists as they are searched, plus constructs the lists do not use yet.
std::vector<Expression> expressions() {
  std::vector<Expression> all;
  // str() and flags() give back the joined alternation and its flags, so the filter under test
  // gets the same input as in PatternCombiner::combine.
  const auto addAll = [&](const std::vector<SearchPattern>& list) {
    for (const SearchPattern& pattern : list) {
      all.push_back({pattern.regex.str(), pattern.regex.flags()});
    }
  };
  addAll(buildSearchPatternsFromMap(g_unsyncable_file_patterns_constants.IGNORABLE_FILE_PATTERNS));
  addAll(buildSearchPatternsFromMap(g_unsyncable_file_patterns_constants.UNSUPPORTED_ITEM_PATTERNS));
  addAll(buildSearchPatternsFromList(g_shared_file_patterns_constants.ONLINE_FILE_PATTERNS));
  // Every alternative here needs some hold, since the test expects filters() to be true; the last
  // "c" has only the contained character. In the first expression the front gives {a,c}, {b,d} and
  // stops, because the group's count is open, while the back gives x, x, {b,d}, {a,c}, each in
  // both letter cases.
  const std::vector<Expression> more = {
      {"^(?:ab|cd)+x{2}$", kIcase}, {"^[^.a-c]{2,3}(x|yz)$", kExact}, {"[[:digit:]]\\.$|^\\w\\s", kIcase},
      {"tmp.$|^(a(b|c))d", kExact}, {"^.*?[.]T?MP$|~", kIcase},       {"a$|^b|c", kExact},
  };
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// Names from pieces of the patterns, in both cases, with line separators and other bytes.
std::vector<std::string> names() {
  // Bytes such as 0xC3 and 0x85 are negative where char is signed, so they exercise the unsigned
  // char casts that index the character sets.
  const std::vector<std::string> pieces = {"",
                                           ".",
                                           "~",
                                           "tmp",
                                           "TMP",
                                           "part",
                                           "partial",
                                           "bak",
                                           "lnk",
                                           "neo",
                                           "nlk",
                                           "~pr",
                                           "Icon",
                                           "\r",
                                           "\n",
                                           "\f",
                                           "thumbs",
                                           "db",
                                           "desktop",
                                           "ini",
                                           "DS_Store",
                                           "A1B2C3D4",
                                           "a1b2c3d4",
                                           "0",
                                           "F",
                                           "f",
                                           "x",
                                           "xx",
                                           " ",
                                           "\t",
                                           "\\",
                                           "download",
                                           "(A Document Being Saved By x)",
                                           "docx",
                                           ".sb-12345678-abcdef",
                                           "gdoc",
                                           "webdoc",
                                           "qbw",
                                           "tlg",
                                           "\xc3\xa9",
                                           "ab",
                                           "cd",
                                           "yz",
                                           "b",
                                           "c",
                                           "d",
                                           "7",
                                           "$",
                                           "_",
                                           "\x85"};
  std::vector<std::string> all;
  // The fixed seed repeats the same names on every run with one standard library; the
  // distributions may draw differently in another.
  std::mt19937 random(20261216);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> count(0, 5);
  for (int i = 0; i < 20000; ++i) {
    std::string name;
    // A count of 0 leaves the name empty, which takes the branch of mayMatch that cannot look up a
    // first or last character.
    for (int n = count(random); n > 0; --n) {
      name += pieces[pick(random)];
    }
    all.push_back(std::move(name));
  }
  return all;
}

TEST(NamePrefilter, NeverRulesOutANameTheExpressionMatches) {
  const std::vector<std::string> candidates = names();
  for (const Expression& expression : expressions()) {
    const boost::regex regex(expression.text, expression.flags);
    const NamePrefilter prefilter(expression.text, expression.flags);
    // A filter that is off passes every name, and the assertion below would then hold without
    // testing anything.
    EXPECT_TRUE(prefilter.filters()) << expression.text;
    int matched = 0;
    int ruledOut = 0;
    for (const std::string& name : candidates) {
      const bool matches = boost::regex_search(name, regex);
      const bool may = prefilter.mayMatch(name);
      matched += matches;
      ruledOut += !may;
      // Only a name that matches and is ruled out fails. The assertion ends the test at the first
      // one, as the counts would mean little after it.
      ASSERT_TRUE(may || !matches) << "expression " << expression.text << ", name " << name;
    }
    // Both sides of the comparison are exercised.
    EXPECT_GT(matched, 0) << expression.text;
    // More than 1000 of the 20000 names, that is over 5 percent, must be ruled out for each
    // expression.
    EXPECT_GT(ruledOut, 1000) << expression.text;
  }
}

TEST(NamePrefilter, RulesOutOrdinaryNames) {
  const auto ignorable =
      buildSearchPatternsFromMap(g_unsyncable_file_patterns_constants.IGNORABLE_FILE_PATTERNS);
  // With an empty list the loops below would check nothing and still pass.
  ASSERT_FALSE(ignorable.empty());
  for (const char* name : {"file 12345.txt", "report.pdf", "Budget 2026.xlsx", "IMG_0001.JPG", "notes"}) {
    for (const SearchPattern& pattern : ignorable) {
      // This is stricter than the filter's promise, which allows true for a name that does not
      // match. A new pattern with weak holds can fail here although searches still give correct
      // results.
      EXPECT_FALSE(pattern.prefilter.mayMatch(name)) << pattern.regex.str() << " / " << name;
    }
  }
}

TEST(NamePrefilter, PassesEveryNameForWhatItCannotRead) {
  // The filter stays off for two reasons. ".*", "a|", "", "^$" and "x?$" can be read, but have an
  // alternative that demands no character; the others stop the reader. Some, such as "(ab$", are
  // not valid expressions at all, and building the filter must still not throw.
  const char* const expressions[] = {
      ".*",   "a|",   "(?i)abc$", "\\bfoo$", "[[.a.]]$", "a\\1$", "(?=a)b$",    "\\x41$", "a{2$", "a**$",
      "(ab$", "ab)$", "[ab$",     "",        "^$",       "x?$",   "\\Qa|b\\E$", "a{,2}$", "^*a",
  };
  for (const char* expression : expressions) {
    const NamePrefilter prefilter(expression, kExact);
    EXPECT_FALSE(prefilter.filters()) << expression;
    EXPECT_TRUE(prefilter.mayMatch("zzz")) << expression;
  }
  // This is the state a SearchPattern has when no filter was given to it.
  EXPECT_TRUE(NamePrefilter().mayMatch("zzz"));
}

}  // namespace
}  // namespace kiv
