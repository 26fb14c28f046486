/*
 * Checks the event table against a real database of the newest schema, through inserting, loading
 * and removing. Most cases write events, load them and compare them with what the columns can
 * hold; others damage rows or store malformed text and check which events survive. The helpers
 * build the written records and derive the form expected after a load, so a change in what is
 * stored has to be followed there.
 */
#include "tarnel/database/tables/macflestable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/logging/logcapture.h"
#include "sync_types.h"
#include "tarnel/database/tables/tablestestsupport.h"
#include "tarnel/runtime/exception/databaseexception.h"

namespace kiv {
namespace {

// Derives the varying fields from the inode id, so that records of different inodes differ in
// several columns. Inode 12 gets size 12000, modification time 1600000012 and is unlocked; inode
// 13 is locked because it is odd.
NodeMetadata metadata(const std::string& name, ItemType::type type, std::int64_t inode) {
  NodeMetadata record;
  record.__set_name(name);
  record.__set_vpath("/Docs/" + name);
  record.__set_type(type);
  record.__set_inodeId(inode);
  record.__set_parentId(10);
  record.__set_size(inode * 1000);
  record.__set_createdAtTimestamp(1500000000);
  record.__set_modifiedAtTimestamp(1600000000 + inode);
  record.__set_isLocked(inode % 2 == 1);
  return record;
}

FileLevelEvent event(std::int64_t id, const NodeMetadata& oldNode, const NodeMetadata& newNode) {
  FileLevelEvent fle;
  fle.__set_eventId(id);
  fle.__set_oldNode(oldNode);
  fle.__set_newNode(newNode);
  return fle;
}

// What an event looks like after the table: both records present with package root and sync
// anchor 0, the fields without a column unset.
NodeMetadata stored(NodeMetadata record) {
  // Loading tells only files from everything else, so MAC_PACKAGE and LEGACY_FUSE_PACKAGE are both
  // expected back as FOLDER.
  record.__set_type(record.type == ItemType::FILE ? ItemType::FILE : ItemType::FOLDER);
  record.__set_packageRoot(0);
  record.__set_syncAnchor(0);
  // Flags and values are both reset, so the expected record matches whether a comparison looks at
  // the flag, the value or both.
  record.__isset.checksum = record.__isset.sendsFLE = record.__isset.isHidden = false;
  record.__isset.isMarkedForOffline = record.__isset.kivId = false;
  record.checksum.clear();
  record.kivId.clear();
  record.sendsFLE = record.isHidden = record.isMarkedForOffline = false;
  return record;
}

class MacFlesTableTest : public ::testing::Test {
 protected:
  // Discards the ids of dropped events that deserialize returns; the test of malformed text calls
  // the table itself to check them.
  std::vector<FileLevelEvent> load() {
    std::vector<FileLevelEvent> events;
    table_.deserialize(events);
    return events;
  }

  // Has to stay above the table, which is built from its connection and must be destroyed before
  // it.
  dbtest::NewestSchemaDatabase database_;
  MacFlesTable table_{database_.db()};
};

TEST_F(MacFlesTableTest, EventsRoundTripAsTheSyncApplicationMustSeeThemAgain) {
  std::vector<FileLevelEvent> written;
  // A package on both sides, with ancestors and a process, and fields that are not stored.
  NodeMetadata package = metadata("Deck.key", ItemType::MAC_PACKAGE, 12);
  package.__set_ancestorIds({10, 2});
  package.__set_packageRoot(12);
  package.__set_syncAnchor(77);
  package.__set_checksum("abc");
  package.__set_kivId("cloud-12");
  NodeMetadata moved = metadata("Deck 2.key", ItemType::LEGACY_FUSE_PACKAGE, 12);
  moved.__set_ancestorIds({});  // an empty list is kept as an empty list
  FileLevelEvent move = event(8, package, moved);
  move.__set_processName("finder");
  move.__set_isTopDownDelete(true);
  written.push_back(move);
  // A creation: the old side was never set.
  FileLevelEvent create;
  create.__set_eventId(9);
  create.__set_newNode(metadata("new.txt", ItemType::FILE, 13));
  written.push_back(create);

  // The ids ascend in insertion order, so the index checks below expect event 8 first and event 9
  // second.
  for (const auto& fle : written) {
    table_.insert(fle);
  }
  std::vector<FileLevelEvent> loaded = load();
  ASSERT_EQ(loaded.size(), 2u);

  FileLevelEvent expectedMove = event(8, stored(package), stored(moved));
  expectedMove.__set_processName("finder");
  EXPECT_EQ(loaded[0], expectedMove);
  EXPECT_EQ(loaded[0].oldNode.type, ItemType::FOLDER);
  // The flag separates an empty list from one that was never set; the old side of event 9 below is
  // the unset counterpart.
  EXPECT_TRUE(loaded[0].newNode.__isset.ancestorIds);
  EXPECT_TRUE(loaded[0].newNode.ancestorIds.empty());
  // Written as true above but not restored, which is why the expected event leaves it out.
  EXPECT_FALSE(loaded[0].__isset.isTopDownDelete);

  EXPECT_EQ(loaded[1], event(9, stored(NodeMetadata()), stored(create.newNode)));
  EXPECT_FALSE(loaded[1].oldNode.__isset.ancestorIds);
  EXPECT_FALSE(loaded[1].__isset.processName);
  // In SQLite, joining text with a NULL gives NULL, so the expected result also shows that unset
  // ancestor ids are stored as empty text. The quote call turns the NULL process name into the
  // word NULL.
  EXPECT_EQ(dbtest::scalar(database_.db(),
                           "SELECT oldAncestorIds || '|' || quote(processName) FROM fles WHERE "
                           "eventId=9"),
            "|NULL");
}

TEST_F(MacFlesTableTest, RemoveDropsTheConfirmedEventAndEveryOlderOne) {
  for (std::int64_t id : {8, 9, 10, 11}) {
    table_.insert(event(id, NodeMetadata(), metadata("f", ItemType::FILE, id)));
  }
  // The id is an inclusive upper bound: 8, 9 and 10 go, and 11 stays.
  table_.remove(10);
  std::vector<FileLevelEvent> loaded = load();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].eventId, 11);
}

TEST_F(MacFlesTableTest, UnreadableRowsStopTheLoadAsCorruptKeepingEarlierEvents) {
  const std::vector<std::pair<std::string, std::string>> damages = {
      {"Invalid ItemType value", "UPDATE fles SET newType='2' WHERE eventId=6;"},
      {"Invalid ItemType value", "UPDATE fles SET oldType='-1' WHERE eventId=6;"},
      {"ancestor ids", "UPDATE fles SET oldAncestorIds='garbage' WHERE eventId=6;"},
  };
  for (const auto& [message, damage] : damages) {
    SCOPED_TRACE(damage);
    // Clears the previous round, so that events 5 and 6 can be inserted again and only one kind of
    // damage is present.
    database_.exec("DELETE FROM fles;");
    table_.insert(event(5, NodeMetadata(), metadata("a", ItemType::FILE, 5)));
    table_.insert(event(6, metadata("b", ItemType::FILE, 6), metadata("b", ItemType::FILE, 6)));
    database_.exec(damage);
    std::vector<FileLevelEvent> events;
    try {
      table_.deserialize(events);
      ADD_FAILURE() << "loaded";
    } catch (const InvalidFleInDBException& e) {
      // Position 0 means that the message starts with the expected text.
      EXPECT_EQ(exceptionMessage(e).find(message), 0u) << exceptionMessage(e);
      EXPECT_EQ(*boost::get_error_info<exceptionInodeIdObject>(e), 6u);
    }
    // Event 5 was appended before the damaged row was reached, and the exception must not take it
    // back.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].eventId, 5);
  }
}

// Sent again, such an event would end the sync application's channel at every start.
TEST_F(MacFlesTableTest, EventsWithTextThatIsNotUtf8AreDeletedUnsentAndTheOthersKept) {
  // The byte E9 announces a three-byte UTF-8 sequence, but a full stop follows instead of a
  // continuation byte.
  const std::string bad = "caf\xe9.txt";
  table_.insert(event(5, NodeMetadata(), metadata("a.txt", ItemType::FILE, 5)));
  table_.insert(event(6, NodeMetadata(), metadata(bad, ItemType::FILE, 6)));
  NodeMetadata badPath = metadata("b.txt", ItemType::FILE, 7);
  // Two literals are needed because a hex escape takes every hex digit that follows, so the c of
  // "cs" would otherwise become part of it.
  badPath.__set_vpath(std::string("/D\xff") + "cs/b.txt");
  table_.insert(event(7, badPath, metadata("b.txt", ItemType::FILE, 7)));
  table_.insert(event(8, metadata(bad, ItemType::FILE, 8), NodeMetadata()));
  FileLevelEvent byProcess = event(9, NodeMetadata(), metadata("c.txt", ItemType::FILE, 9));
  // Ends in the first byte of a two-byte sequence whose second byte is absent.
  byProcess.__set_processName("Fin\xc3");
  table_.insert(byProcess);
  // The same name in proper UTF-8: text outside ASCII alone must not cost an event.
  table_.insert(event(10, NodeMetadata(), metadata("caf\xc3\xa9.txt", ItemType::FILE, 10)));

  test::LogCapture logs(logging::Level::warning);
  std::vector<FileLevelEvent> events;
  EXPECT_EQ(table_.deserialize(events), (std::vector<std::int64_t>{6, 7, 8, 9}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].eventId, 5);
  EXPECT_EQ(events[1].eventId, 10);
  EXPECT_EQ(logs.count("Dropping stored FLE "), 4);
  EXPECT_EQ(logs.count("Dropping stored FLE 6 of inodeId 6: "), 1);
  // The rows themselves are gone, not merely skipped in the result.
  EXPECT_EQ(dbtest::scalar(database_.db(), "SELECT group_concat(eventId) FROM fles"), "5,10");
  EXPECT_EQ(load().size(), 2u) << "the next load has nothing to drop";
}

}  // namespace
}  // namespace kiv
