/*
 * Pins the verdicts of the name and path rules with tables of inputs, then with a small tree of
 * folder and file nodes, and last checks how patterns are joined into regular expressions. Each
 * table loop uses EXPECT checks, so one wrong row does not hide the rows after it. The rules keep
 * state between calls: pattern lists compiled once per process and, per thread, the verdict on the
 * last parent path. The order of path rows therefore decides whether a remembered verdict is used
 * or replaced.
 */
#include "tarnel/model/syncablenames.h"

#include <gtest/gtest.h>

#include <boost/algorithm/string/predicate.hpp>
#include <vector>

#include "shared_file_patterns_types.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/patterncombiner.h"

namespace kiv {
namespace {

// One row for the rules that judge files and folders differently: "A1B2C3D4" is ignorable as a
// file but not as a folder, so the name alone does not fix the verdict.
struct NameCase {
  const char* name;
  bool isFile;
  bool expected;
};

// PlatformSpecificData holds only a reference to the map. The default empty map is still valid
// inside the call, because a temporary bound to the parameter lives until the caller's full
// expression ends.
bool ignorable(const std::string& name, bool isFile, const XattrMap& xattrs = {}, bool symlink = false) {
  return isIgnorable(name, isFile, PlatformSpecificData{xattrs, symlink});
}

// With no attributes and no symlink mark, the name rules alone decide here.
TEST(SyncableNames, Ignorable) {
  const NameCase cases[] = {
      // Hidden, system, temporary and link files.
      {".hidden", true, true},
      {"a.BAK", true, true},
      {"Thumbs.db", true, true},
      {"DESKTOP.INI", true, true},
      {".DS_Store", true, true},
      {"Icon\r", true, true},
      {"x.TMP", true, true},
      {"a.partial", true, true},
      {"a.crdownload", true, true},
      {"a.part", true, true},
      {"A1B2C3D4", true, true},
      {"~$doc.docx", true, true},
      {"m.qbi", true, true},
      {"m.nwd~", true, true},
      {"m.nfw~", true, true},
      {"m.~pr", true, true},
      {"m.~neo", true, true},
      {"m.~nlk", true, true},
      {"l.lnk", true, true},
      // Near misses.
      {"a1b2c3d4", true, false},  // the eight hex digits are case-sensitive
      {"A1B2C3D4E", true, false},
      {"a.parts", true, false},
      {"a.part.txt", true, false},
      {"Icon", true, false},
      {"xDS_Store", true, false},
      {"report.pdf", true, false},
      // Folders: every file pattern is files-only; only temporary folders count.
      {".hidden", false, false},
      {"a.tmp", false, false},
      {"A1B2C3D4", false, false},
      {"Report.docx.sb-1a2b3c4d-AbCdEf", false, true},
      {"x.download", false, true},
  };
  // The quotes show where a name ends, which matters for "Icon\r", and the file flag tells apart
  // rows that share a name.
  for (const auto& c : cases) {
    EXPECT_EQ(ignorable(c.name, c.isFile), c.expected) << '"' << c.name << "\" file " << c.isFile;
  }
}

TEST(SyncableNames, AliasesAndSymbolicLinksAreIgnorableWhateverTheirName) {
  // The length is given because building the string from the bare literal would stop at the first
  // null byte. The value has 12 bytes, of which the rule compares the first 8.
  const XattrMap alias{{"com.apple.FinderInfo", std::string("alisMACS\0\0\0\0", 12)}};
  // Exactly 8 bytes, the shortest value that passes the size check.
  const XattrMap folderAlias{{"com.apple.FinderInfo", "fdrpMACS"}};
  // At 7 bytes the size check rejects the value before eight bytes are compared.
  const XattrMap shortValue{{"com.apple.FinderInfo", "alisMAC"}};
  // Long enough to be compared, but equal to neither alias signature, so the verdict falls back to
  // the name.
  const XattrMap document{{"com.apple.FinderInfo", "TEXTttxt"}};
  EXPECT_TRUE(ignorable("Budget", true, alias));
  EXPECT_TRUE(ignorable("Projects", false, folderAlias));
  EXPECT_FALSE(ignorable("Budget", true, shortValue));
  EXPECT_FALSE(ignorable("Budget", true, document));
  EXPECT_TRUE(ignorable("Budget", true, {}, true));
  EXPECT_TRUE(ignorable("Projects", false, {}, true));
}

// In "Report.docx.sb-1a2b3c4d-AbCdEf" the pattern takes ".docx", a dot, two characters, a dash,
// eight characters, a dash and six characters. The extension is optional but both dots are
// required, so "Book.sb-1a2b3c4d-AbCdEf" with its single dot fails. Only this pattern ignores
// case.
TEST(SyncableNames, TemporaryFolders) {
  const struct {
    const char* name;
    bool expected;
  } cases[] = {
      {"x.download", true},
      {"x.downloads", true},  // the patterns are not anchored
      {"x.download.zip", true},
      {"photos.download2", true},
      {"Photos.Download", false},  // ".download" is case-sensitive
      {"Report.docx.sb-1a2b3c4d-AbCdEf", true},
      {"REPORT.DOCX.SB-1A2B3C4D-ABCDEF", true},
      {"Book..sb-1a2b3c4d-AbCdEf", true},  // without an extension the dots are adjacent
      {"Book.sb-1a2b3c4d-AbCdEf", false},
      {"(A Document Being Saved By TextEdit)", true},
      {"(a document being saved by TextEdit)", false},
      {"Documents", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isTemporaryFolder(c.name), c.expected) << c.name;
  }
}

// For "/a/Report.docx.sb-1a2b3c4d-AbCdEf/b/c" the last name is cut off, then "a" and the save
// folder are tested in turn, and the second ends the walk with true. The .TemporaryItems name
// counts only as the first component, which is why "/x/.TemporaryItems/a" is false.
TEST(SyncableNames, FilteredFolders) {
  const struct {
    const char* path;
    bool expected;
  } cases[] = {
      {"/.temporaryitems/a", true},
      {"/.TemporaryItems", true},  // the top-level folder itself
      {"/x/.TemporaryItems/a", false},
      {"/x.download/a", true},
      {"/x.download", false},  // the item itself is not tested
      {"/a/Report.docx.sb-1a2b3c4d-AbCdEf/b/c", true},
      {"/a/b/c", false},
      {"/", false},
      {"/Docs", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isInFilteredFolder(c.path), c.expected) << c.path;
  }
}

// Plain absolute paths are split as text; every path must be judged as the path's own
// component iteration judges it.
TEST(SyncableNames, FilteredFoldersFollowThePathsComponents) {
  // Restates the rule in its simplest form, without the text splitting or the remembered parent,
  // so that it can serve as the reference for both routes through isInFilteredFolder.
  const auto byComponents = [](const boost::filesystem::path& path) {
    std::vector<boost::filesystem::path> components(path.begin(), path.end());
    // The root "/" is a component of its own and must be skipped, or the first real name would
    // never be compared with .TemporaryItems.
    std::size_t first = !components.empty() && components.front() == "/" ? 1 : 0;
    if (first < components.size() &&
        boost::algorithm::iequals(components[first].native(), ".TemporaryItems")) {
      return true;
    }
    // Stops before the last component, the item itself. "/a/x.download" has three components, so
    // only "a" is tested and the result is false. Writing i + 1 < size() also keeps an empty path
    // from wrapping size() - 1 around to a huge number.
    for (std::size_t i = first; i + 1 < components.size(); ++i) {
      if (isTemporaryFolder(components[i])) {
        return true;
      }
    }
    return false;
  };
  // Relative paths, doubled slashes and trailing slashes take the component loop, the others the
  // text route. Keep the sibling rows in order: "/p/x.download/b" reuses the verdict of the row
  // before it, "/p/q/a" replaces it with false, and "/p/x.download/c" must compute true again. A
  // stale verdict would show as a mismatch.
  const char* const paths[] = {
      "/.TemporaryItems/a",
      "/.TEMPORARYITEMS",
      ".TemporaryItems/a",
      "//.TemporaryItems/a",
      "/.TemporaryItems/",
      "/x.download/a",
      "/x.download/",
      "/x.download//a",
      "x.download/a",
      "/a/x.download",
      "/a/b.download/c/d",
      "/a/(A Document Being Saved By x)/b",
      "/a/R.docx.sb-1a2b3c4d-AbCdEf/b",
      "/a/b/c",
      "/",
      "//",
      "",
      "/a/./x.download/b",
      "/a/../b",
      "/x.download\n/a",
      "/a\nb.download/c",
      // Siblings after one another, as a folder's children are judged.
      "/p/x.download/a",
      "/p/x.download/b",
      "/p/q/a",
      "/p/q/b",
      "/p/x.download/c",
      "/p/q",
      "/p/q/c",
      "/.TemporaryItems/x/a",
      "/.TemporaryItems/x/b",
      "/x/.TemporaryItems/a",
  };
  for (const char* path : paths) {
    EXPECT_EQ(isInFilteredFolder(path), byComponents(path)) << path;
  }
}

// The rows fix several limits: "x.pst" is unsupported only as a file and in either case, "x.ndx"
// shows that nothing may follow the "nd" extension, and "co.qbwxtlg" shows that the character
// before "tlg" need not be a dot.
TEST(SyncableNames, UnsupportedItemsAndOnlineFiles) {
  const NameCase unsupported[] = {
      {"folder ", false, true},    {"name\t", true, true},     {"a\\b", false, true},
      {"a\\b", true, true},        {"x.pst", false, false},    {"x.PST", true, true},
      {"x.webdoc", true, true},    {"co.qbw.tlg", true, true}, {"co.qbwxtlg", true, true},
      {"co.qba.tlg", true, true},  {"x.nd", true, true},       {"x.ndx", true, false},
      {"report.pdf", true, false},
  };
  for (const auto& c : unsupported) {
    EXPECT_EQ(isUnsupportedItem(c.name, c.isFile), c.expected) << '"' << c.name << "\" file " << c.isFile;
  }
  // No file flag is needed, since isOnlineFile matches every name as a file's. The extension must
  // end the name and needs its dot, as the last two rows show.
  const struct {
    const char* name;
    bool expected;
  } online[] = {
      {"Plan.gsheet", true}, {"Notes.kivnote", true}, {"Board.KIVCANVAS", true},  {"a.gdoc", true},
      {"a.gslide", true},    {"a.gslides", true},     {"Plan.gsheet.txt", false}, {"gsheet", false},
  };
  for (const auto& c : online) {
    EXPECT_EQ(isOnlineFile(c.name), c.expected) << c.name;
  }
}

TEST(SyncableNames, NodeVerdicts) {
  auto root = std::make_shared<MacFSFolder>(FSFolderPtr(), "", InodeId(2));
  // Each node names its parent in its constructor and is also added to that parent's children, so
  // the tree is linked in both directions.
  auto add = [](const FSFolderPtr& parent, FSNodePtr node) {
    parent->addChild(node);
    return node;
  };
  // The helper returns the base node pointer, and the next node needs this one as a folder to be
  // its parent.
  auto topTemporaryItems = std::dynamic_pointer_cast<MacFSFolder>(
      add(root, std::make_shared<MacFSFolder>(root, ".TemporaryItems", InodeId(3))));
  // Same name one level down: its parent is not the root, so the top-level rule must not apply.
  auto deeperTemporaryItems =
      add(topTemporaryItems, std::make_shared<MacFSFolder>(topTemporaryItems, ".TemporaryItems", InodeId(4)));
  // Differs from the reserved name by one character, so only the ignorable patterns can reject it.
  auto topFileNamedLikeIt = add(root, std::make_shared<MacFSFile>(root, ".temporaryitems2", InodeId(5)));
  auto plain = add(root, std::make_shared<MacFSFile>(root, "report.pdf", InodeId(6)));
  auto link = add(root, std::make_shared<MacFSFile>(root, "shortcut", InodeId(7)));
  // The name "shortcut" matches no pattern, so this mark alone makes the node unsyncable.
  link->setIsSymlinkNode(true);

  EXPECT_TRUE(isTopLevelTemporaryItemsFolder(*topTemporaryItems));
  EXPECT_FALSE(isNodeSyncable(*topTemporaryItems));
  EXPECT_FALSE(isTopLevelTemporaryItemsFolder(*deeperTemporaryItems));
  EXPECT_TRUE(isNodeSyncable(*deeperTemporaryItems));  // ancestors are not looked at
  EXPECT_FALSE(isNodeSyncable(*topFileNamedLikeIt));   // a hidden file
  EXPECT_TRUE(isNodeSyncable(*plain));
  EXPECT_FALSE(isNodeSyncable(*link));
}

// The input order is b, a, c, d, but the result is grouped by flags: a, then c and d joined by "|"
// in their input order, then b. No pattern is both case-sensitive and valid for folders, so that
// fourth combination yields no entry.
TEST(PatternCombiner, JoinsPatternsByFlagsInAFixedOrder) {
  const auto list = buildSearchPatternsFromList({
      makeFileNamePattern("^b$", true, true),
      makeFileNamePattern("^a$", false, false),
      makeFileNamePattern("^c$", true, false),
      makeFileNamePattern("^d$", true, false),
  });
  // ASSERT rather than EXPECT, because the checks below index up to list[2] and must not run on a
  // shorter list.
  ASSERT_EQ(list.size(), 3u);  // no expression for an empty combination
  EXPECT_EQ(list[0].regex.str(), "^a$");
  EXPECT_FALSE(list[0].filesOnly);
  EXPECT_EQ(list[1].regex.str(), "^c$|^d$");
  EXPECT_TRUE(list[1].filesOnly);
  EXPECT_EQ(list[2].regex.str(), "^b$");
  EXPECT_TRUE(matchPatterns("C", true, list));
  EXPECT_FALSE(matchPatterns("C", false, list));  // files only
  EXPECT_FALSE(matchPatterns("B", true, list));   // case-sensitive
  EXPECT_TRUE(matchPatterns("A", false, list));
}

}  // namespace
}  // namespace kiv
