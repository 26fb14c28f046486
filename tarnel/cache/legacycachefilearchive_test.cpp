#include "tarnel/cache/legacycachefilearchive.h"

#include <gtest/gtest.h>

#include <boost/archive/archive_exception.hpp>

#include "tarnel/cache/cachetestsupport.h"
#include "tarnel/cache/fpe/fpecachefile.h"
#include "tarnel/util/serialization.h"
#include "tarnel/util/serializationcachefile.h"
#include "tarnel/util/serializationintervalset.h"
#include "tarnel/util/serializationtesting.h"

namespace kiv {
namespace {

using util::serialization::testing::ArchiveBytes;

// The record form of the oldest schemas: inode, intervals (an object), size, size at last
// consistent state, dirty flag.
ArchiveBytes recordBytes(std::uint32_t classVersion) {
  return ArchiveBytes()
      .header()
      .classInfo(classVersion)  // the record
      .u64(1234)
      .classInfo(0)  // the interval set
      .collection(2)
      .classInfo(0)  // its intervals
      .u8(2)
      .u64(0)
      .u64(100)
      .u8(2)
      .u64(100)  // touches the first: read back joined
      .u64(200)
      .u64(300)
      .u64(250)
      .boolean(true);
}

struct LegacyArchiveTest : ::testing::Test {
  // As the schema migration makes it: empty id, size 0, no intervals.
  std::shared_ptr<FpeCacheFile> emptyRecord() {
    return std::make_shared<FpeCacheFile>(fixture.dependencies, InodeId(1234), "", 0, IntervalSet());
  }

  testing::CacheFixture fixture;
};

TEST_F(LegacyArchiveTest, Version0ReadsWithTheInodeAsItsCacheDataId) {
  const std::string archive = recordBytes(0).bytes();
  auto record = emptyRecord();
  util::serialization::deserialize(archive, *record);
  EXPECT_EQ(record->getInodeId(), InodeId(1234));
  EXPECT_EQ(record->getCacheDataId(), "1234");
  EXPECT_EQ(record->getIntervals(), IntervalSet(Interval::right_open(0, 200)));
  EXPECT_EQ(record->getSize(), 300u);
  EXPECT_EQ(record->getSizeAtLastConsistentState(), 250u);
  EXPECT_TRUE(record->hasDirtyData());
  EXPECT_EQ(record->getAge(), 0);  // not in the archive

  // The intervals column the migration writes from it.
  EXPECT_EQ(util::serialization::serialize(record->getIntervals()),
            ArchiveBytes().header().classInfo(0).collection(1).classInfo(0).u8(2).u64(0).u64(200).bytes());
}

TEST_F(LegacyArchiveTest, TheWriterProducesThePinnedBytes) {
  IntervalSet ranges;
  ranges.add(Interval::right_open(0, 100));
  ranges.add(Interval::right_open(150, 200));
  cachefilearchive::LegacyCacheFileRecord fields{1234, ranges, 300, 250, false, std::nullopt};
  const auto expected = [](std::uint32_t version) {
    return ArchiveBytes()
        .header()
        .classInfo(version)
        .u64(1234)
        .classInfo(0)
        .collection(2)
        .classInfo(0)
        .u8(2)
        .u64(0)
        .u64(100)
        .u8(2)
        .u64(150)
        .u64(200)
        .u64(300)
        .u64(250)
        .boolean(false);
  };
  EXPECT_EQ(cachefilearchive::writeLegacyCacheFileArchive(fields), expected(0).bytes());
  fields.cacheDataId = "abc";
  EXPECT_EQ(cachefilearchive::writeLegacyCacheFileArchive(fields),
            expected(1).classInfo(0).str("abc").bytes());  // then the cache data object
}

// The migrations may read these rows through the record or through the plain archive form of
// the serialization helpers: both must agree on every byte.
TEST_F(LegacyArchiveTest, AgreesWithThePlainArchiveForm) {
  util::serialization::CacheFileArchive plain;
  plain.inodeId = 77;
  plain.intervals.add(Interval::right_open(0, 10));
  plain.intervals.add(Interval::right_open(20, 30));
  plain.size = 30;
  plain.sizeAtLastConsistentState = 25;
  plain.dirtyData = true;
  const std::string archive = util::serialization::writeCacheFileArchive(plain);
  EXPECT_EQ(archive,
            cachefilearchive::writeLegacyCacheFileArchive({77, plain.intervals, 30, 25, true, std::nullopt}));

  auto record = emptyRecord();
  util::serialization::deserialize(archive, *record);
  const auto back = util::serialization::readCacheFileArchive(archive);
  EXPECT_EQ(record->getCacheDataId(), back.cacheDataId);
  EXPECT_EQ(record->getIntervals(), back.intervals);
  EXPECT_EQ(record->getSize(), back.size);
  EXPECT_EQ(record->getSizeAtLastConsistentState(), back.sizeAtLastConsistentState);
  EXPECT_EQ(record->hasDirtyData(), back.dirtyData);
}

// This build's record version is 0: the layout with a cache data object is newer and refused,
// like any damaged archive, and the record is left for the caller to drop.
TEST_F(LegacyArchiveTest, NewerAndDamagedArchivesAreRefused) {
  const std::string version1 = recordBytes(1).classInfo(0).str("abc").bytes();
  const std::string valid = recordBytes(0).bytes();
  const struct {
    const char* what;
    std::string archive;
  } cases[] = {
      {"version 1", version1},
      {"truncated", valid.substr(0, valid.size() - 5)},
      {"no archive", "1234"},
  };
  for (const auto& c : cases) {
    auto record = emptyRecord();
    EXPECT_THROW(util::serialization::deserialize(c.archive, *record), boost::archive::archive_exception)
        << c.what;
  }
}

}  // namespace
}  // namespace kiv
