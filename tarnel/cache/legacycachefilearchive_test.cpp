#include "tarnel/cache/legacycachefilearchive.h"

#include <gtest/gtest.h>

#include <boost/archive/archive_exception.hpp>

#include "tarnel/cache/cachetestsupport.h"
#include "tarnel/cache/fpecachefile.h"
#include "tarnel/runtime/serialization.h"
#include "tarnel/runtime/serializationintervalset.h"
#include "tarnel/runtime/serializationtesting.h"

namespace kiv {
namespace {

using util::serialization::test::ArchiveBytes;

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

  test::CacheFixture fixture;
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

// Old databases in tests are built by the writer and read by the record, as schema step 7 reads
// them: the two agree on every byte and every field.
TEST_F(LegacyArchiveTest, TheRecordAndTheWriterAgree) {
  const std::string pinned = ArchiveBytes()
                                 .header()
                                 .classInfo(0)  // the record
                                 .u64(1234)
                                 .classInfo(0)  // its intervals
                                 .collection(1)
                                 .classInfo(0)
                                 .u8(2)
                                 .u64(0)
                                 .u64(4096)
                                 .u64(10000)
                                 .u64(8192)
                                 .boolean(true)
                                 .bytes();
  auto record = emptyRecord();
  util::serialization::deserialize(pinned, *record);
  EXPECT_EQ(record->getInodeId(), InodeId(1234));
  EXPECT_EQ(record->getIntervals(), IntervalSet(Interval::right_open(0, 4096)));
  EXPECT_EQ(record->getSize(), 10000u);
  EXPECT_EQ(record->getSizeAtLastConsistentState(), 8192u);
  EXPECT_TRUE(record->hasDirtyData());
  EXPECT_EQ(record->getCacheDataId(), "1234");
  EXPECT_EQ(cachefilearchive::writeLegacyCacheFileArchive({1234, record->getIntervals(), record->getSize(),
                                                           record->getSizeAtLastConsistentState(),
                                                           record->hasDirtyData(), std::nullopt}),
            pinned);

  cachefilearchive::LegacyCacheFileRecord fields{77, IntervalSet(), 30, 25, true, std::nullopt};
  fields.intervals.add(Interval::right_open(0, 10));
  fields.intervals.add(Interval::right_open(20, 30));
  auto back = emptyRecord();
  util::serialization::deserialize(cachefilearchive::writeLegacyCacheFileArchive(fields), *back);
  EXPECT_EQ(back->getInodeId(), InodeId(77));
  EXPECT_EQ(back->getCacheDataId(), "77");
  EXPECT_EQ(back->getIntervals(), fields.intervals);
  EXPECT_EQ(back->getSize(), fields.size);
  EXPECT_EQ(back->getSizeAtLastConsistentState(), fields.sizeAtLastConsistentState);
  EXPECT_EQ(back->hasDirtyData(), fields.dirtyData);
}

TEST_F(LegacyArchiveTest, Version1CarriesItsOwnCacheDataId) {
  const std::string archive = recordBytes(1).classInfo(0).str("abc").bytes();
  auto record = emptyRecord();
  util::serialization::deserialize(archive, *record);
  EXPECT_EQ(record->getInodeId(), InodeId(1234));
  EXPECT_EQ(record->getCacheDataId(), "abc");
  EXPECT_EQ(record->getIntervals(), IntervalSet(Interval::right_open(0, 200)));
  EXPECT_EQ(record->getSize(), 300u);
  EXPECT_TRUE(record->hasDirtyData());
}

// A class version above 1 has a layout this reader does not know: it is refused, not read
// with the version-1 layout it would otherwise seem to match.
TEST_F(LegacyArchiveTest, NewerClassVersionsAreRefused) {
  for (const std::uint32_t version : {2u, 3u, 255u}) {
    const std::string archive = recordBytes(version).classInfo(0).str("abc").bytes();
    auto record = emptyRecord();
    try {
      util::serialization::deserialize(archive, *record);
      ADD_FAILURE() << "version " << version << " was read";
    } catch (const boost::archive::archive_exception& e) {
      EXPECT_EQ(e.code, boost::archive::archive_exception::unsupported_class_version) << version;
    }
    EXPECT_EQ(record->getCacheDataId(), "") << version;
  }
}

// A damaged archive is refused and the record is left for the caller to drop.
TEST_F(LegacyArchiveTest, DamagedArchivesAreRefused) {
  // Version 1 without the cache data object it promises.
  const std::string version1Bare = ArchiveBytes()
                                       .header()
                                       .classInfo(1)
                                       .u64(1)
                                       .classInfo(0)
                                       .collection(0)
                                       .u64(0)
                                       .u64(0)
                                       .boolean(false)
                                       .bytes();
  const std::string valid = recordBytes(0).bytes();
  const struct {
    const char* what;
    std::string archive;
  } cases[] = {
      {"version 1 without its cache data", version1Bare},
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
