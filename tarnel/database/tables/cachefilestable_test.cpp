/*
 * Exercises the cache record table on a real database, with extra rows written in raw SQL where a
 * test needs exact or damaged values. Records go in through the fixture's own accessor and come
 * back through a second one, so what is checked is what the database holds and not what the first
 * accessor remembers. The cases cover load order, numbering after a restart, the comparison with
 * data files, corrupt rows and the query by age. The last case covers the separate table of
 * background files.
 */
#include "tarnel/database/tables/cachefilestable.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tarnel/cache/backgroundcachefileinfo.h"
#include "tarnel/cache/cacheondisksizeprovider.h"
#include "tarnel/cache/cachetestsupport.h"
#include "tarnel/cache/fpecachefile.h"
#include "tarnel/database/tables/backgroundcachefilestable.h"
#include "tarnel/database/tables/tablestestsupport.h"
#include "tarnel/runtime/exception/databaseexception.h"

namespace kiv {
namespace {

using CacheFiles = std::vector<std::shared_ptr<FpeCacheFile>>;

class CacheFilesTableTest : public ::testing::Test {
 protected:
  // The data id is derived from the inode, so record(11, 40) belongs to the file "data-11". No
  // file is created: a test that needs one writes it itself.
  std::shared_ptr<FpeCacheFile> record(std::uint64_t inode, std::uint64_t size, IntervalSet intervals = {}) {
    return std::make_shared<FpeCacheFile>(cache_.dependencies, InodeId(inode),
                                          "data-" + std::to_string(inode), size, std::move(intervals));
  }

  struct Loaded {
    InodeIdToCacheFileMap map;
    CacheFiles changed;
    CacheFiles deleted;
  };
  // A fresh accessor, as after a restart.
  Loaded load(bool fixMetadata) {
    Loaded loaded;
    CacheFilesTable(database_.db())
        .deserialize(cache_.dependencies, loaded.map, loaded.changed, loaded.deleted, fixMetadata);
    return loaded;
  }

  // Returns only the first column of each row, as text, which is why numbers are compared as
  // strings.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> values;
    for (const auto& row : dbtest::query(database_.db(), sql)) {
      values.push_back(row[0]);
    }
    return values;
  }

  kiv::test::CacheFixture cache_;
  dbtest::NewestSchemaDatabase database_;
  // Declared last because it is built from database_. It reads the still empty table at that
  // moment, so its counter starts at 1 whatever a test inserts by raw SQL afterwards.
  CacheFilesTable table_{database_.db()};
};

TEST_F(CacheFilesTableTest, RecordsRoundTripInOrderOfFirstInsertion) {
  IntervalSet intervals;
  // These two intervals cover 110 bytes, yet the log line below expects a cached size of 200,
  // which is the upper end of the last interval.
  intervals.add(Interval::right_open(0, 10));
  intervals.add(Interval::right_open(100, 200));
  auto sparse = record(30, 500, intervals);
  sparse->markCacheFileDirty();
  sparse->setSizeAtLastConsistentState(400);
  sparse->setAge(1700000123);
  auto empty = record(20, 0);
  table_.insert(*sparse);
  table_.insert(*empty);
  // Two inserts took numbers 1 and 2.
  EXPECT_EQ(table_.getNextTouchSequence(), 3u);

  sparse->unmarkCacheFileDirty();
  table_.update(*sparse);  // keeps its place in the load order
  // Inode 30 went in first, so the order 30, 20 also shows that rows are not sorted by inode.
  table_.update(*sparse);
  EXPECT_EQ(column("SELECT inodeId FROM cachefiles ORDER BY touchSequence"),
            (std::vector<std::string>{"30", "20"}));

  test::LogCapture log;
  // Without the metadata check no data files are needed on disk, so the stored sizes must come
  // back unchanged.
  Loaded loaded = load(false);
  EXPECT_EQ(log.find("Starting deserializing cachefiles table"), 0);
  EXPECT_EQ(log.matching("[CacheFile] "),
            (std::vector<std::string>{"[CacheFile] inodeId: 30, size: 500, cachedSizeFromIntervals: 200, "
                                      "dirtyData: 0, cacheFileName: \"data-30\"",
                                      "[CacheFile] inodeId: 20, size: 0, cachedSizeFromIntervals: 0, "
                                      "dirtyData: 0, cacheFileName: \"data-20\""}));
  EXPECT_GE(log.find("Finished deserializing cachefiles table in: "), 0);
  ASSERT_EQ(loaded.map.size(), 2u);
  const FpeCacheFile& back = *loaded.map.at(InodeId(30));
  EXPECT_EQ(back.getCacheDataId(), "data-30");
  EXPECT_EQ(back.getSize(), 500u);
  EXPECT_EQ(back.getSizeAtLastConsistentState(), 400u);
  EXPECT_EQ(back.getIntervals(), intervals);
  EXPECT_FALSE(back.hasDirtyData());
  EXPECT_EQ(back.getAge(), 1700000123);
  EXPECT_TRUE(loaded.map.at(InodeId(20))->getIntervals().empty());
  EXPECT_TRUE(loaded.changed.empty());
  EXPECT_TRUE(loaded.deleted.empty());

  table_.remove(InodeId(30));
  EXPECT_EQ(column("SELECT inodeId FROM cachefiles"), (std::vector<std::string>{"20"}));
}

TEST_F(CacheFilesTableTest, TouchSequenceContinuesAfterTheHighestStored) {
  EXPECT_EQ(table_.getNextTouchSequence(), 1u);
  // The first value is the touch sequence and the seventh the inode. The highest sequence, 7, is
  // in the first row, so taking the last row's number would give the wrong result.
  database_.exec(
      "INSERT INTO cachefiles VALUES (7, 'a', 0, 0, 0, '', 1, NULL);"
      "INSERT INTO cachefiles VALUES (2, 'b', 0, 0, 0, '', 2, NULL);");
  // A new accessor is needed because table_ read its counter before these rows existed. This one
  // starts at 7 + 1 = 8.
  CacheFilesTable restarted(database_.db());
  restarted.insert(*record(3, 0));
  EXPECT_EQ(column("SELECT touchSequence FROM cachefiles WHERE inodeId=3"), (std::vector<std::string>{"8"}));
}

TEST_F(CacheFilesTableTest, StartUpCheckSortsRecordsByWhatTheirDataFilesSay) {
  auto missing = record(10, 40);  // dirty, data file gone: to be deleted
  missing->markCacheFileDirty();
  auto grown = record(11, 40);  // dirty, data file larger: size taken from the file
  grown->markCacheFileDirty();
  cache_.writeFile("data-11", std::string(60, 'x'));
  // Neither dirty nor backed by a file. It must end up in the map and in neither list.
  auto clean = record(12, 0);
  for (const auto& file : {missing, grown, clean}) {
    table_.insert(*file);
  }

  Loaded loaded = load(true);
  ASSERT_EQ(loaded.deleted.size(), 1u);
  EXPECT_EQ(loaded.deleted[0]->getInodeId(), InodeId(10));
  EXPECT_FALSE(loaded.map.count(InodeId(10)));
  ASSERT_EQ(loaded.changed.size(), 1u);
  // Compares pointers: the list and the map must share one record, not hold two copies.
  EXPECT_EQ(loaded.changed[0], loaded.map.at(InodeId(11)));
  EXPECT_EQ(loaded.map.at(InodeId(11))->getSize(), 60u);
  EXPECT_TRUE(loaded.map.count(InodeId(12)));
}

// The load that overlaps the folder's listing with other work asks the provider it is given,
// not the disk, for every record.
TEST_F(CacheFilesTableTest, StartUpCheckAsksTheGivenSizeProvider) {
  struct Answers : CacheOnDiskSizeProvider {
    // Mutable because the overridden method is const but has to record its calls.
    mutable std::vector<std::string> asked;
    std::optional<std::uint64_t> getSizeIfExists(const boost::filesystem::path& path) const override {
      asked.push_back(path.filename().string());
      return path.filename() == "data-11" ? std::optional<std::uint64_t>(25) : std::nullopt;
    }
  } answers;
  auto gone = record(10, 40);  // dirty, and the provider knows no data file
  gone->markCacheFileDirty();
  auto shrunk = record(11, 40);  // dirty, with no data file on disk but one of 25 bytes to the provider
  shrunk->markCacheFileDirty();
  table_.insert(*gone);
  table_.insert(*shrunk);

  Loaded loaded;
  table_.deserialize(cache_.dependencies, loaded.map, loaded.changed, loaded.deleted, answers);
  // Comparing the whole list proves one question per record, in insertion order.
  EXPECT_EQ(answers.asked, (std::vector<std::string>{"data-10", "data-11"}));
  ASSERT_EQ(loaded.deleted.size(), 1u);
  EXPECT_EQ(loaded.deleted[0]->getInodeId(), InodeId(10));
  ASSERT_EQ(loaded.changed.size(), 1u);
  // The provider's 25 bytes replace the stored 40, so a size is corrected downwards as well as
  // upwards.
  EXPECT_EQ(loaded.changed[0]->getSize(), 25u);
  EXPECT_EQ(loaded.map.count(InodeId(10)), 0u);
  EXPECT_EQ(loaded.map.count(InodeId(11)), 1u);
}

TEST_F(CacheFilesTableTest, UnreadableRowsStopTheLoadAsCorrupt) {
  // Gets sequence 1, while the damaged rows use 9, so this good record is read before the load
  // fails.
  table_.insert(*record(10, 0));
  const std::vector<std::pair<std::string, std::string>> damages = {
      {"Empty cache id", "INSERT INTO cachefiles VALUES (9, '', 0, 0, 0, '', 11, NULL);"},
      {"intervals", "INSERT INTO cachefiles VALUES (9, 'x', 0, 0, 0, 'garbage', 11, NULL);"},
      // An id that leads out of the cache folder would let eviction remove other files.
      {"not a file name", "INSERT INTO cachefiles VALUES (9, '../outside', 0, 0, 0, '', 11, NULL);"},
      {"not a file name", "INSERT INTO cachefiles VALUES (9, '..', 0, 0, 0, '', 11, NULL);"},
  };
  for (const auto& [message, row] : damages) {
    SCOPED_TRACE(message);
    // Removes the damaged row of the previous round, leaving exactly one bad row for inode 11
    // beside the good one.
    database_.exec("DELETE FROM cachefiles WHERE inodeId=11;" + row);
    InodeIdToCacheFileMap map;
    CacheFiles changed;
    CacheFiles deleted;
    try {
      // The check against data files is off, so these errors must come from reading the row
      // itself.
      CacheFilesTable(database_.db()).deserialize(cache_.dependencies, map, changed, deleted, false);
      ADD_FAILURE() << "loaded";
    } catch (const InvalidCacheEntryInDBException& e) {
      EXPECT_EQ(*boost::get_error_info<exceptionInodeIdObject>(e), 11u);
      EXPECT_NE(exceptionMessage(e).find(message), std::string::npos) << exceptionMessage(e);
    }
    EXPECT_TRUE(map.count(InodeId(10)));  // what was read before stays
  }
}

TEST_F(CacheFilesTableTest, OldContentsComeOldestFirstAndNeverWithoutAnAge) {
  database_.exec(
      "INSERT INTO cachefiles VALUES (1, 'a', 0, 0, 0, '', 1, 300);"
      "INSERT INTO cachefiles VALUES (2, 'b', 0, 0, 0, '', 2, NULL);"
      "INSERT INTO cachefiles VALUES (3, 'c', 0, 0, 0, '', 3, 100);"
      "INSERT INTO cachefiles VALUES (4, 'd', 0, 0, 0, '', 4, 900);");
  std::vector<InodeId> found;
  // With a limit of 400, ages 100 and 300 qualify and come back as inodes 3 and 1. Age 900 is too
  // recent and the NULL age matches nothing.
  for (auto it = table_.getCacheFileWithNoSizeConstraintOlderThan(
           std::chrono::sys_seconds(std::chrono::seconds(400)));
       it; ++it) {
    found.push_back(*it);
  }
  EXPECT_EQ(found, (std::vector<InodeId>{InodeId(3), InodeId(1)}));
}

TEST_F(CacheFilesTableTest, BackgroundRowsRoundTripInRowOrder) {
  BackgroundCacheFilesTable background(database_.db());
  background.insert(InodeId(5), "bg-5");
  background.insert(InodeId(3), "bg-3");
  background.update(InodeId(5), "bg-5b");
  std::vector<std::pair<InodeId, std::string>> rows;
  for (const auto& info : background.getBackgroundCacheFiles()) {
    rows.emplace_back(info->getInodeId(), info->getCacheDataId());
  }
  // Inode 5 was inserted first but comes back second, so the order follows the inode and not the
  // insertion.
  EXPECT_EQ(rows,
            (std::vector<std::pair<InodeId, std::string>>{{InodeId(3), "bg-3"}, {InodeId(5), "bg-5b"}}));
  background.remove(InodeId(3));
  EXPECT_EQ(background.getBackgroundCacheFiles().size(), 1u);
  // A second insert for a stored inode is an error and does not overwrite: replacing an id takes
  // update().
  EXPECT_THROW(background.insert(InodeId(5), "again"), io::sqlite::error);
}

}  // namespace
}  // namespace kiv
