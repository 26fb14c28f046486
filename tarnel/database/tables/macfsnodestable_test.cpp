/*
 * Checks that a tree of nodes survives being written to two tables and loaded again, and that rows
 * which cannot form a tree are refused. Some cases write through the table object and compare
 * nodes by a text description; others insert rows by SQL to reach states that normal writes do not
 * produce. Each test starts from its own database, and loading always involves a root with inode
 * id 2, which the table inserts when it is absent. Several expectations depend on the order in
 * which rows are inserted.
 */
#include "tarnel/database/tables/macfsnodestable.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tarnel/database/tables/tablestestsupport.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/model/filetree/maccountermaintainer.h"
#include "tarnel/runtime/exception/databaseexception.h"

namespace kiv {
namespace {

using dbtest::fpefsnodeRow;
using dbtest::fsnodeRow;
using std::chrono::seconds;
using TimePoint = std::chrono::sys_seconds;

// Every attribute the tables keep, as one text, so that a node and its reloaded copy compare
// in one expectation that names what differs.
std::string describe(const MacFSNode& node) {
  std::ostringstream out;
  const auto parent = node.getParent();
  // A missing parent is printed as a default InodeId, so the root can be described like the other
  // nodes.
  out << "inode=" << node.getInodeId() << " parent=" << (parent ? parent->getInodeId() : InodeId())
      << " file=" << node.isFile() << " name=" << node.getName()
      << " perms=" << node.getPermissions().getBits()
      << " times=" << node.getCreatedAtTimestamp().time_since_epoch().count() << "/"
      << node.getModifiedAtTimestamp().time_since_epoch().count() << "/"
      << node.getAccessedAtTimestamp().time_since_epoch().count() << " uid=" << node.getUid()
      << " gid=" << node.getGid() << " flags=" << node.getFlags() << " xattrs=";
  for (const auto& [key, value] : node.getXattrs()) {
    // A value enters by its length and not its bytes: the three-byte FinderInfo below appears as
    // "com.apple.FinderInfo:3,".
    out << key << ":" << value.size() << ",";
  }
  out << " packageRoot=" << node.getLegacyPackageRoot() << " versions=" << node.getSyncAnchor() << "/"
      << node.getContentVersion() << "/" << node.getMetadataVersion()
      << " package=" << node.getIsPackageNode() << " remoteMove=" << node.getIsLastRenameOrMoveRemote()
      << " extHidden=" << node.getIsExtensionHidden() << " symlink=" << node.getIsSymlinkNode()
      << " uploadErr=" << node.getUploadingErrorReason();
  if (node.isFile()) {
    const auto& file = static_cast<const MacFSFile&>(node);
    out << " conflict=" << file.isConflictCopy() << " mfo=" << file.getMarkForOffline()
        << " remoteContent=" << file.getIsLastContentChangeRemote()
        << " flushed=" << file.getModifiedAtTimestampAtFlush().time_since_epoch().count();
  } else {
    const auto& folder = static_cast<const MacFSFolder&>(node);
    // The child count is not a column; printing it makes the comparison also cover the links that
    // the load rebuilds.
    out << " fetch=" << static_cast<int>(folder.getFetchState())
        << " lastUsed=" << folder.getLastUsedTime().time_since_epoch().count()
        << " mfo=" << folder.getMarkForOffline()
        << " fetchedAt=" << folder.getFetchedAtTimestamp().time_since_epoch().count()
        << " children=" << folder.getChildrenCount();
  }
  return out.str();
}

class MacFSNodesTableTest : public ::testing::Test {
 protected:
  // Starts from an empty map each time, so nodes of an earlier load cannot hide a row that is
  // gone.
  InodeIdToFSNodeMap load() {
    InodeIdToFSNodeMap nodes;
    table_.deserialize(nodes);
    return nodes;
  }

  // The single value of a query, as text ("NULL" for NULL).
  std::string value(const std::string& sql) { return dbtest::scalar(database_.db(), sql); }

  // Has to stay above the table, which uses its connection until it is destroyed.
  dbtest::NewestSchemaDatabase database_;
  MacFSNodesTable table_{database_.db()};
};

// Passing the parent to the constructor gives the node its upward link; addChild makes the parent
// list the node as well. Without the second step the child counts would differ from those of the
// reloaded tree.
template <class Node, class... Args>
std::shared_ptr<Node> addTo(const FSFolderPtr& parent, Args&&... args) {
  auto node = std::make_shared<Node>(parent, std::forward<Args>(args)...);
  parent->addChild(node);
  return node;
}

// Builds a folder with a file and a subfolder in it, writes it, and compares each node with its
// reloaded copy. It then changes one node and removes another, to see both operations reach the
// two tables.
TEST_F(MacFSNodesTableTest, TreeRoundTripsWithEveryStoredAttribute) {
  FSFolderPtr root = FileTree::generateRootFolder();
  root->setLastUsedTime(TimePoint(seconds(1700000000)));
  auto docs = addTo<MacFSFolder>(root, "Docs", InodeId(10), FolderFetchState::Prefetched);
  docs->setPermissions(FSPermissions(0x1C0));
  docs->setCreatedAtTimestamp(TimePoint(seconds(1500000000)));
  docs->setModifiedAtTimestamp(TimePoint(seconds(1600000000)));
  docs->setAccessedAtTimestamp(TimePoint(seconds(1650000000)));
  docs->setLastUsedTime(TimePoint(seconds(1690000000)));
  docs->setFetchedAtTimestamp(TimePoint(seconds(1680000000)));
  docs->setMarkForOffline(true);
  docs->setUid(4294967294u);  // above 2^31: the column keeps 32 bits
  docs->setGid(20);
  docs->setFlags(0x80008000u);
  // The smallest value that does not fit a signed 64-bit integer, so it comes back right only if
  // the casts on both sides match.
  docs->setSyncAnchor(std::uint64_t{1} << 63);
  docs->setIsExtensionHidden(false);
  auto pruned = addTo<MacFSFolder>(docs, "Old", InodeId(11), FolderFetchState::Pruned);
  pruned->setIsLastRenameOrMoveRemote(false);

  auto report = addTo<MacFSFile>(docs, "Report.pages", InodeId(12));
  report->setPermissions(FSPermissions(0x180));
  report->setModifiedAtTimestamp(TimePoint(seconds(1610000000)));
  // The flush time has no column of its own. It is set equal to the modification time because that
  // is what the reloaded file must report.
  report->setModifiedAtTimestampAtFlush(TimePoint(seconds(1610000000)));
  // The explicit length is needed because the value begins with a NUL byte; built from the bare
  // literal, the string would be empty.
  report->setXattrs({{"com.apple.FinderInfo", std::string("\0\1\2", 3)}, {"user.tag", "red"}});
  report->setIsPackageNode(true);
  report->setContentVersion(7);
  report->setMetadataVersion(9);
  report->setLegacyPackageRoot(InodeId(12));
  report->setConflictCopy(true);
  report->setMarkForOffline(true);
  // A new file has this flag set, so only false shows that the column is really read back.
  report->setIsLastContentChangeRemote(false);
  report->setUploadingErrorReason(static_cast<UploadingErrorReason::type>(3));
  auto link = addTo<MacFSFile>(pruned, "link", InodeId(13));
  link->setIsSymlinkNode(true);

  std::vector<FSNodePtr> written = {root, docs, pruned, report, link};
  // Children before parents: the load links rows in whatever order they come.
  for (auto it = written.rbegin(); it != written.rend(); ++it) {
    table_.insert(**it);
  }

  InodeIdToFSNodeMap loaded = load();
  ASSERT_EQ(loaded.size(), written.size());
  for (const FSNodePtr& node : written) {
    // Stops the test before the at call below, which would throw for a node that did not load.
    ASSERT_TRUE(loaded.count(node->getInodeId())) << node->getInodeId();
    EXPECT_EQ(describe(*loaded.at(node->getInodeId())), describe(*node));
  }
  auto loadedDocs = std::dynamic_pointer_cast<MacFSFolder>(loaded.at(InodeId(10)));
  // Looks the file up in a different letter case, since children are found by name without regard
  // to case.
  EXPECT_EQ(loadedDocs->getChild("report.PAGES"), loaded.at(InodeId(12)));
  // The path is put together from parent links, so it also shows that link, Old and Docs are
  // joined in the right order.
  EXPECT_EQ(loaded.at(InodeId(13))->getLocalPath(), "/Docs/Old/link");
  EXPECT_EQ(loaded.at(InodeId(2))->getParent(), nullptr);

  // Changes and removals reach both tables; the removal also ends the item's creation record.
  report->setName("Final.pages");
  report->setIsLastContentChangeRemote(true);
  table_.update(*report);
  // Inserted by hand so that there is a record for inode 13 which the removal has to delete.
  database_.exec("INSERT INTO createItemTracker VALUES ('fpe-13', 13, 11, 'link');");
  table_.remove(*link);
  loaded = load();
  EXPECT_EQ(describe(*loaded.at(InodeId(12))), describe(*report));
  EXPECT_FALSE(loaded.count(InodeId(13)));
  EXPECT_EQ(value("SELECT COUNT(*) FROM fpefsnodes WHERE inodeId=13"), "0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM createItemTracker"), "0");
}

// A column that has no meaning for a node's kind must hold NULL rather than a plausible value: the
// root, inode 2, is the folder here and inode 3 is the file.
TEST_F(MacFSNodesTableTest, WritesLeaveTheColumnsOfTheOtherKindNull) {
  FSFolderPtr root = FileTree::generateRootFolder();
  auto file = addTo<MacFSFile>(root, "a", InodeId(3));
  table_.insert(*root);
  table_.insert(*file);
  EXPECT_EQ(value("SELECT isLastContentChangeRemote FROM fpefsnodes WHERE inodeId=2"), "NULL");
  EXPECT_EQ(value("SELECT lastUsedTime FROM fsnodes WHERE inodeId=3"), "NULL");
  // The counterpart of the first check: for a file the same column is filled, with the 1 of a
  // newly made file.
  EXPECT_EQ(value("SELECT isLastContentChangeRemote FROM fpefsnodes WHERE inodeId=3"), "1");
}

TEST_F(MacFSNodesTableTest, EmptyTableLoadsAsTheRootItInserts) {
  // Has to exist before the load, whose messages it collects.
  test::LogCapture log;
  InodeIdToFSNodeMap loaded = load();
  const std::vector<std::string> texts = log.texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "Starting deserializing fsnodes table");
  // The middle message describes the root that the load has just added to the empty table.
  EXPECT_EQ(texts[1], "[FSNode] inodeId: 2, name: \"\", isFile: 0, parentInodeId: 0");
  // The text after the prefix is a measured time, so only the beginning is compared; rfind with
  // position 0 tests exactly that.
  EXPECT_EQ(texts[2].rfind("Finished deserializing fsnodes table in: ", 0), 0u) << texts[2];
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_TRUE(loaded.at(InodeId(2))->isFolder());
  // The root is written to the database and not only placed in the result, with a row in each of
  // the two tables.
  EXPECT_EQ(value("SELECT COUNT(*) FROM fsnodes WHERE inodeId=2 AND isFile=0 AND parentInodeId=0"), "1");
  EXPECT_EQ(value("SELECT COUNT(*) FROM fpefsnodes WHERE inodeId=2"), "1");

  // An existing root row is left as it is.
  database_.exec("UPDATE fsnodes SET name='kept' WHERE inodeId=2;");
  // Had the load replaced the root row, the name would be empty again.
  EXPECT_EQ(load().at(InodeId(2))->getName(), "kept");
}

// Rows that older versions or damage leave behind, read the way the engine reads them.
TEST_F(MacFSNodesTableTest, LenientColumnsLoadWithTheirDefaults) {
  // Each row has one irregularity: 10 has an unknown fetch state, 11 lacks its second row and 12
  // has no offline mark. Row 13 is regular and carries the values opposite to the defaults.
  database_.exec(fsnodeRow(10, false, 2) + "UPDATE fsnodes SET folderFetchState=7 WHERE inodeId=10;" +
                 fsnodeRow(11, false, 2) +                    // no fpefsnodes row, NULL mark
                 fsnodeRow(12, true, 2) + fpefsnodeRow(12) +  // NULL mark for offline
                 fsnodeRow(13, true, 2, ", markForOffline", ", 1") + fpefsnodeRow(13, "0") +
                 fpefsnodeRow(10));
  InodeIdToFSNodeMap loaded = load();
  const auto& unknownState = static_cast<const MacFSFolder&>(*loaded.at(InodeId(10)));
  // The number 7 matches no fetch state and is read as Detached instead of making the row
  // unusable.
  EXPECT_EQ(unknownState.getFetchState(), FolderFetchState::Detached);
  const auto& bare = static_cast<const MacFSFolder&>(*loaded.at(InodeId(11)));
  EXPECT_FALSE(bare.getMarkForOffline());
  // The NULL columns of the absent `fpefsnodes` row read as 0 or false. A file in the same
  // condition would be refused.
  EXPECT_EQ(bare.getSyncAnchor(), 0u);
  EXPECT_FALSE(bare.getIsLastRenameOrMoveRemote());
  EXPECT_FALSE(bare.getIsExtensionHidden());
  EXPECT_TRUE(bare.getXattrs().empty());  // the empty text stands for no attributes
  EXPECT_FALSE(static_cast<const MacFSFile&>(*loaded.at(InodeId(12))).getMarkForOffline());
  const auto& marked = static_cast<const MacFSFile&>(*loaded.at(InodeId(13)));
  EXPECT_TRUE(marked.getMarkForOffline());
  EXPECT_FALSE(marked.getIsLastContentChangeRemote());
}

// Rows that come before their parent's (a folder moved into a newer one) are linked at the end,
// the others as they come; of two children whose names are equal, the later row stays linked.
TEST_F(MacFSNodesTableTest, ChildrenBeforeTheirParentsRowsLinkAsTheRowOrderSays) {
  // Adds the `fpefsnodes` row as well, because a file cannot be loaded without it.
  const auto file = [](int inode, int parent, const std::string& name) {
    return fsnodeRow(inode, true, parent) + fpefsnodeRow(inode) + "UPDATE fsnodes SET name='" + name +
           "' WHERE inodeId=" + std::to_string(inode) + ";";
  };
  // Leaves the `fpefsnodes` row out, which a folder may do.
  const auto folder = [](int inode, int parent, const std::string& name) {
    return fsnodeRow(inode, false, parent) + "UPDATE fsnodes SET name='" + name +
           "' WHERE inodeId=" + std::to_string(inode) + ";";
  };
  // Folder 20 comes after 3, 4, 5 and 9, which name it as their parent, and folder 8 comes before
  // its own parent 9. Rows 10, 30 and 31 find their parents already loaded.
  database_.exec(file(3, 20, "twin") + file(4, 20, "TWIN") + file(5, 20, "dup") + folder(8, 9, "deep") +
                 folder(9, 20, "mid") + file(10, 8, "leaf") + folder(20, 2, "B") + file(30, 20, "DUP") +
                 file(31, 20, "late"));
  InodeIdToFSNodeMap nodes = load();
  // Nine rows were inserted and the load adds the root, inode 2.
  ASSERT_EQ(nodes.size(), 10u);
  const auto b = std::dynamic_pointer_cast<MacFSFolder>(nodes.at(InodeId(20)));
  // Both rows wait for their parent, and among waiting rows the later one, inode 4, must win.
  EXPECT_EQ(b->getChild("twin"), nodes.at(InodeId(4)));
  // The two routes meet here: 5 waits until the end, while 30 is linked as it is read. Simply
  // adding the waiting children last would let 5 displace 30, although 30 is the later row.
  EXPECT_EQ(b->getChild("dup"), nodes.at(InodeId(30)));
  // Six rows name folder 20 as their parent, and two of them, 3 and 5, lose their place to a later
  // row of equal name.
  EXPECT_EQ(b->getChildrenCount(), 4u);  // TWIN, DUP, mid, late
  EXPECT_EQ(nodes.at(InodeId(10))->getLocalPath(), "/B/mid/deep/leaf");
  EXPECT_EQ(nodes.at(InodeId(31))->getLocalPath(), "/B/late");
  // A child whose name a later row took keeps its parent link, as a replaced child does.
  EXPECT_EQ(nodes.at(InodeId(5))->getParent(), b);
  EXPECT_EQ(nodes.at(InodeId(3))->getParent(), b);
}

// One set of damaged rows and the exception it must cause. An inodeDetail of 0 means that either
// member of the circle, 10 or 11, may be reported.
struct RowRefusal {
  const char* what;
  std::string rows;
  bool orphan;  // OrphanedNodeInDBException, else InvalidFSNodeInDBException
  std::uint64_t inodeDetail;
  const char* messagePart;
};

TEST_F(MacFSNodesTableTest, RowsThatCannotFormATreeAreRefusedAsCorrupt) {
  // The reported id is not always that of the row being read: an orphan is reported with its
  // absent parent, 99, and a child of a file with that file, 10. In the case with folders below
  // and beside a circle, 12 and 13 must not be reported, since neither is on it.
  const std::vector<RowRefusal> refusals = {
      {"orphan", fsnodeRow(10, true, 99) + fpefsnodeRow(10), true, 99, ""},
      {"file without fpefsnodes row", fsnodeRow(10, true, 2), false, 10,
       "isLastContentChangeRemote field is NULL for file"},
      {"file with NULL content flag", fsnodeRow(10, true, 2) + fpefsnodeRow(10, "NULL"), false, 10,
       "isLastContentChangeRemote field is NULL for file"},
      {"root row that is a file", fsnodeRow(2, true, 0) + fpefsnodeRow(2), false, 2, "Root"},
      {"parent that is a file",
       fsnodeRow(10, true, 2) + fpefsnodeRow(10) + fsnodeRow(11, true, 10) + fpefsnodeRow(11), false, 10,
       "not a folder"},
      {"circular parents", fsnodeRow(10, false, 11) + fsnodeRow(11, false, 10), false, 0, "Circular"},
      {"folder below a circle",
       fsnodeRow(10, false, 11) + fsnodeRow(11, false, 10) + fsnodeRow(12, false, 11) +
           fsnodeRow(13, false, 2),
       false, 0, "Circular"},
      {"root with a parent", fsnodeRow(10, false, 2) + fsnodeRow(2, false, 10), false, 2, "Root"},
      {"damaged xattrs", fsnodeRow(10, false, 2) + "UPDATE fsnodes SET xattrs='garbage' WHERE inodeId=10;",
       false, 10, "xattrs"},
  };
  for (const RowRefusal& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    // A database per case, since the cases reuse inode ids such as 10 and would collide in the
    // fixture's.
    dbtest::NewestSchemaDatabase database;
    database.exec(refusal.rows);
    MacFSNodesTable table(database.db());
    InodeIdToFSNodeMap nodes;
    try {
      table.deserialize(nodes);
      ADD_FAILURE() << "loaded";
    } catch (const DatabaseCorruptException& e) {
      // The two checks together demand one exception type and exclude the other.
      EXPECT_EQ(dynamic_cast<const OrphanedNodeInDBException*>(&e) != nullptr, refusal.orphan);
      EXPECT_EQ(dynamic_cast<const InvalidFSNodeInDBException*>(&e) != nullptr, !refusal.orphan);
      const std::uint64_t* inode = boost::get_error_info<exceptionInodeIdObject>(e);
      // The lookup gives a null pointer when the exception carries no inode id, so the test must
      // stop before reading it.
      ASSERT_NE(inode, nullptr);
      if (refusal.inodeDetail != 0) {
        EXPECT_EQ(*inode, refusal.inodeDetail);
      } else {
        EXPECT_TRUE(*inode == 10 || *inode == 11) << "not on the circle: " << *inode;
      }
      // The orphan case has an empty expected text, which find locates in any message, so its
      // message is left unchecked.
      EXPECT_NE(exceptionMessage(e).find(refusal.messagePart), std::string::npos) << exceptionMessage(e);
    }
  }
}

// With a limit of 400, only folders 10 and 11 qualify, used at 300 and 100. Folder 14 was used
// later, 12 has no time, and 13 is a file although its time is older than both.
TEST_F(MacFSNodesTableTest, FoldersUnusedSinceATimeComeLeastRecentlyUsedFirst) {
  database_.exec(fsnodeRow(10, false, 2, ", lastUsedTime", ", 300") +
                 fsnodeRow(11, false, 2, ", lastUsedTime", ", 100") +
                 fsnodeRow(12, false, 2) +                           // never used: NULL
                 fsnodeRow(13, true, 2, ", lastUsedTime", ", 50") +  // a file
                 fsnodeRow(14, false, 2, ", lastUsedTime", ", 500"));
  std::vector<InodeId> found;
  // The iterator reads rows as the loop advances and turns false when none are left.
  for (auto it = table_.getFoldersWithOlderLastUsedTime(TimePoint(seconds(400))); it; ++it) {
    found.push_back(*it);
  }
  // Inode 11 comes first because its time is older; ordering by inode id would give the reverse.
  EXPECT_EQ(found, (std::vector<InodeId>{InodeId(11), InodeId(10)}));
}

}  // namespace
}  // namespace kiv
