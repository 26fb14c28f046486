// The generated constants objects, byte for byte: pipe names, reserved inodes and the file-name patterns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "fpe_tarnel_constants.h"
#include "nodemetadata_constants.h"
#include "shared_file_patterns_constants.h"
#include "sync_constants.h"
#include "tarnel_constants.h"
#include "unsyncable_file_patterns_constants.h"

namespace kiv {
namespace {

TEST(EngineConstants, PipeNamesAndReservedInodes) {
  EXPECT_EQ(g_fpe_tarnel_constants.FpeToTarnelPipeName, "FpeToTarnel");
  EXPECT_EQ(g_fpe_tarnel_constants.TarnelToFpePipeName, "TarnelToFpe");
  EXPECT_EQ(g_tarnel_constants.SyncToTarnelPipeName, "SyncToTarnel");
  EXPECT_EQ(g_sync_constants.TarnelToSyncPipeName, "TarnelToSync");
  EXPECT_EQ(g_sync_constants.ContextMenuSourceType, "context_menu");
  EXPECT_EQ(g_sync_constants.WindowsNativeShareSourceType, "windows_native_share");

  // Both values are fixed numbers above zero, so neither can be confused with the "no inode" value
  // 0 or the unspecified value -1 checked below.
  EXPECT_EQ(g_tarnel_constants.TRASH_FOLDER_INODE_ID, 1);
  EXPECT_EQ(g_tarnel_constants.ROOT_FOLDER_INODE_ID, 2);
  EXPECT_EQ(g_tarnel_constants.UNSPECIFIED_INODE, -1);
  // Converting -1 to uint64_t wraps to the largest value, so code that holds inodes unsigned sees
  // UINT64_MAX, never a small number.
  EXPECT_EQ(static_cast<uint64_t>(g_tarnel_constants.UNSPECIFIED_INODE), UINT64_MAX) << "all bits set";

  // "None" is 0 here while UNSPECIFIED_INODE is -1: two different values, and a test for one does
  // not catch the other.
  EXPECT_EQ(g_nodemetadata_constants.NO_NAME, "");
  EXPECT_EQ(g_nodemetadata_constants.NO_INODE_ID, 0);
  EXPECT_EQ(g_nodemetadata_constants.NO_PARENT_ID, 0);
  EXPECT_EQ(g_nodemetadata_constants.NO_VPATH, "");
}

// The expected side of a comparison, filled by position. The two flags are neighbours of the same
// type, so swapping them in a table below still compiles and shows up only as a failed
// expectation.
struct Pattern {
  std::string regex;
  bool caseSensitive;
  bool filterFilesOnly;
};

// Compares by position, so a reordered list fails even if it holds the same entries. The trace
// adds the list's name to a failure, as the calls share these lines.
void expectList(const char* name, const std::vector<FileNamePattern>& actual,
                const std::vector<Pattern>& expected) {
  SCOPED_TRACE(name);
  // Stops this function only, before the loop could index past the shorter list; the calling test
  // goes on with its next list.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].regex, expected[i].regex) << "entry " << i + 1;
    // Adds the two lengths to the report when the texts differ, which helps with a character that
    // is hard to see, such as a carriage return. Entries are reported from 1, so "entry 5" is
    // at(4).
    EXPECT_EQ(actual[i].regex.size(), expected[i].regex.size()) << "entry " << i + 1;
    EXPECT_EQ(actual[i].caseSensitive, expected[i].caseSensitive) << "entry " << i + 1;
    EXPECT_EQ(actual[i].filterFilesOnly, expected[i].filterFilesOnly) << "entry " << i + 1;
  }
}

// Written as C++ literals, so the backslashes here are the escapes of this file,
// not of the IDL: "\\" is one backslash character, "\r" one carriage return.
const std::vector<Pattern> kHidden = {{"^[.].*$", false, true}, {".*[.]bak$", false, true}};
// A dot is written [.] to match literally without a backslash, which leaves no escape for the IDL
// to mangle. The last entry contains a real carriage return, not a backslash and an r.
const std::vector<Pattern> kSystem = {{"^thumbs[.]db$", false, true},
                                      {"^desktop[.]ini$", false, true},
                                      {"^[.]DS_Store$", false, true},
                                      {"^Icon\r$", false, true}};
// The fifth entry is the only case-sensitive one in these tables: eight hexadecimal digits count
// only with capital letters.
const std::vector<Pattern> kTemporary = {
    {".*[.]tmp$", false, true},   {".*[.]partial$", false, true},      {".*[.]crdownload$", false, true},
    {".*[.]part$", false, true},  {"^[0-9A-F]{8}$", true, true},       {"^[~].*", false, true},
    {".*[.]qbi$", false, true},   {".*[.]nwd[~]$", false, true},       {".*[.]nfw[~]$", false, true},
    {".*[.][~]pr$", false, true}, {"^.+[.]~(?:neo|nlk)$", false, true}};
const std::vector<Pattern> kLinkOrAlias = {{".*[.]lnk$", false, true}};
// The only table whose entries do not filter files only. The first literal yields the six
// characters .*\\.* in which the regex engine reads the doubled backslash as one literal
// backslash.
const std::vector<Pattern> kUnsupportedName = {{".*\\\\.*", false, false}, {".*[\\t\\n\\f ]$", false, false}};
const std::vector<Pattern> kWebOnly = {{".*[.]webdoc$", false, true}};
// In the entries ending in .tlg the second dot is bare and so stands for any one character; a case
// in the last test relies on that.
const std::vector<Pattern> kUnsupportedFileType = {
    {".*[.]pst$", false, true},     {".*[.]qbw$", false, true}, {".*[.]nd$", false, true},
    {".*[.]qbw.tlg$", false, true}, {".*[.]des$", false, true}, {".*[.]qba$", false, true},
    {".*[.]qba.tlg$", false, true}, {".*[.]qbr$", false, true}, {".*[.]qby$", false, true},
    {".*[.]qdt$", false, true}};
// These come from a different constants object than the other tables, as the last comparison of
// the next test shows.
const std::vector<Pattern> kOnline = {{".*[.]gdoc$", false, true},    {".*[.]gsheet$", false, true},
                                      {".*[.]gslide$", false, true},  {".*[.]gslides$", false, true},
                                      {".*[.]kivnote$", false, true}, {".*[.]kivcanvas$", false, true}};

TEST(FileNamePatterns, EveryListEntryForEntry) {
  const unsyncable_file_patternsConstants& u = g_unsyncable_file_patterns_constants;
  expectList("HIDDEN_FILE_PATTERNS", u.HIDDEN_FILE_PATTERNS, kHidden);
  expectList("SYSTEM_FILE_PATTERNS", u.SYSTEM_FILE_PATTERNS, kSystem);
  expectList("TEMPORARY_FILE_PATTERNS", u.TEMPORARY_FILE_PATTERNS, kTemporary);
  expectList("LINK_OR_ALIAS_FILE_PATTERNS", u.LINK_OR_ALIAS_FILE_PATTERNS, kLinkOrAlias);
  expectList("UNSUPPORTED_NAME_PATTERNS", u.UNSUPPORTED_NAME_PATTERNS, kUnsupportedName);
  expectList("WEB_ONLY_FILE_PATTERNS", u.WEB_ONLY_FILE_PATTERNS, kWebOnly);
  expectList("UNSUPPORTED_FILE_TYPE_PATTERNS", u.UNSUPPORTED_FILE_TYPE_PATTERNS, kUnsupportedFileType);
  expectList("ONLINE_FILE_PATTERNS", g_shared_file_patterns_constants.ONLINE_FILE_PATTERNS, kOnline);
}

// The IDL compiler's escape handling is where these go wrong, so pin the raw bytes.
TEST(FileNamePatterns, EscapedCharactersAreByteExact) {
  const unsyncable_file_patternsConstants& u = g_unsyncable_file_patterns_constants;
  // at() throws when the entry is missing, which fails the test instead of reading beyond the
  // list.
  const std::string& backslash = u.UNSUPPORTED_NAME_PATTERNS.at(0).regex;
  // Built from single characters: six in all, two of them backslashes. An escape level lost in
  // generation would leave five.
  EXPECT_EQ(backslash, std::string({'.', '*', '\\', '\\', '.', '*'}));

  const std::string& trailingSpace = u.UNSUPPORTED_NAME_PATTERNS.at(1).regex;
  EXPECT_EQ(trailingSpace.size(), 12u);
  EXPECT_EQ(trailingSpace.find('\t'), std::string::npos) << "the regex engine, not the IDL, makes the tab";

  const std::string& icon = u.SYSTEM_FILE_PATTERNS.at(3).regex;
  EXPECT_EQ(icon, std::string({'^', 'I', 'c', 'o', 'n', '\x0d', '$'}));

  // The eleventh temporary pattern has a plain ~ after its [.], so a backslash here could only
  // come from wrong escape handling.
  EXPECT_EQ(u.TEMPORARY_FILE_PATTERNS.at(10).regex.find('\\'), std::string::npos);
}

// The engine reads the maps, not the lists; each value must be a full copy.
TEST(FileNamePatterns, MapsHoldTheListsOfTheirReasonsInEnumOrder) {
  const unsyncable_file_patternsConstants& u = g_unsyncable_file_patterns_constants;
  // The exact size together with the ordered keys below rules out both a missing and an extra
  // reason. Being an ASSERT, it ends the test before at() is tried on a map of the wrong size.
  ASSERT_EQ(u.IGNORABLE_FILE_PATTERNS.size(), 4u);
  std::vector<IgnorableReasons::type> ignorableOrder;
  for (const auto& [reason, list] : u.IGNORABLE_FILE_PATTERNS)
    ignorableOrder.push_back(reason);
  EXPECT_THAT(ignorableOrder,
              ::testing::ElementsAre(IgnorableReasons::HIDDEN, IgnorableReasons::SYSTEM_FILE,
                                     IgnorableReasons::TEMPORARY, IgnorableReasons::LINK_OR_ALIAS));
  expectList("HIDDEN", u.IGNORABLE_FILE_PATTERNS.at(IgnorableReasons::HIDDEN), kHidden);
  expectList("SYSTEM_FILE", u.IGNORABLE_FILE_PATTERNS.at(IgnorableReasons::SYSTEM_FILE), kSystem);
  expectList("TEMPORARY", u.IGNORABLE_FILE_PATTERNS.at(IgnorableReasons::TEMPORARY), kTemporary);
  expectList("LINK_OR_ALIAS", u.IGNORABLE_FILE_PATTERNS.at(IgnorableReasons::LINK_OR_ALIAS), kLinkOrAlias);

  ASSERT_EQ(u.UNSUPPORTED_ITEM_PATTERNS.size(), 3u);
  // Checks the position of the first reason only; the other two are looked up by key, so their
  // order is not tested here. Size three and three successful lookups still prove that no other
  // key exists.
  EXPECT_EQ(u.UNSUPPORTED_ITEM_PATTERNS.begin()->first, UnsupportedReasons::UNSUPPORTED_NAME);
  expectList("UNSUPPORTED_NAME", u.UNSUPPORTED_ITEM_PATTERNS.at(UnsupportedReasons::UNSUPPORTED_NAME),
             kUnsupportedName);
  expectList("WEB_ONLY", u.UNSUPPORTED_ITEM_PATTERNS.at(UnsupportedReasons::WEB_ONLY), kWebOnly);
  expectList("UNSUPPORTED_FILE_TYPE",
             u.UNSUPPORTED_ITEM_PATTERNS.at(UnsupportedReasons::UNSUPPORTED_FILE_TYPE), kUnsupportedFileType);
}

// A few names through a regex engine, to show that the bytes mean what the lists
// are for; the engine's own name rules are tested with the node code.
TEST(FileNamePatterns, TextsMatchTheNamesTheyAreFor) {
  struct Case {
    std::string regex;
    bool caseSensitive;
    std::string name;
    bool matches;
  };
  const unsyncable_file_patternsConstants& u = g_unsyncable_file_patterns_constants;
  // The indexes count from 0 and depend on the order of the tables above: inserting a pattern
  // ahead of one of these makes the cases below test the wrong text.
  const FileNamePattern& icon = u.SYSTEM_FILE_PATTERNS.at(3);
  const FileNamePattern& hex = u.TEMPORARY_FILE_PATTERNS.at(4);
  const FileNamePattern& dsStore = u.SYSTEM_FILE_PATTERNS.at(2);
  const FileNamePattern& backslash = u.UNSUPPORTED_NAME_PATTERNS.at(0);
  const FileNamePattern& trailing = u.UNSUPPORTED_NAME_PATTERNS.at(1);
  const FileNamePattern& neo = u.TEMPORARY_FILE_PATTERNS.at(10);
  const FileNamePattern& tlg = u.UNSUPPORTED_FILE_TYPE_PATTERNS.at(3);
  // Most patterns are paired with a near miss. "name\\f" ends in a backslash and an f, not a form
  // feed, so it must not match; ".~neo" fails because ^.+ wants a character before the dot;
  // "a1b2c3d4" fails on letter case alone, while "x.~NEO" passes because that pattern ignores
  // case.
  const std::vector<Case> cases = {
      {icon.regex, icon.caseSensitive, "Icon\r", true},
      {icon.regex, icon.caseSensitive, "Icon", false},
      {hex.regex, hex.caseSensitive, "A1B2C3D4", true},
      {hex.regex, hex.caseSensitive, "a1b2c3d4", false},
      {dsStore.regex, dsStore.caseSensitive, ".ds_store", true},
      {dsStore.regex, dsStore.caseSensitive, "xDS_Store", false},
      {backslash.regex, backslash.caseSensitive, "a\\b", true},
      {backslash.regex, backslash.caseSensitive, "a.b", false},
      {trailing.regex, trailing.caseSensitive, "name ", true},
      {trailing.regex, trailing.caseSensitive, "name\f", true},
      {trailing.regex, trailing.caseSensitive, "name\\f", false},
      {neo.regex, neo.caseSensitive, "x.~NEO", true},
      {neo.regex, neo.caseSensitive, ".~neo", false},
      {tlg.regex, tlg.caseSensitive, "books.qbw_tlg", true},
  };
  for (const Case& c : cases) {
    auto flags = std::regex::ECMAScript;
    // Case is ignored unless the pattern asks otherwise, which is what lets ".ds_store" match the
    // .DS_Store pattern.
    if (!c.caseSensitive)
      flags |= std::regex::icase;
    // regex_search accepts a match anywhere in the name, so the ^ and $ in the patterns do the
    // anchoring: "xDS_Store" is refused because ^ must be followed by a dot.
    EXPECT_EQ(std::regex_search(c.name, std::regex(c.regex, flags)), c.matches)
        << c.regex << " on " << c.name;
  }
}

}  // namespace
}  // namespace kiv
