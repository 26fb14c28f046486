/*
 * Pins the exact bytes of archives by building each expected one by hand with ArchiveBytes and
 * comparing it with what serialize() writes. The same bytes then go through deserialize(), so a
 * change that alters writing and reading alike still fails here, which a plain round trip would
 * miss. Other cases feed in archives that are joined, damaged, cut short or stamped with another
 * version, and check either how they are read or that they raise boost's archive_exception. Each
 * test builds its own data, so their order does not matter.
 */
#include "tarnel/runtime/serialization.h"

#include <gtest/gtest.h>

#include <boost/archive/archive_exception.hpp>

#include "fpe_tarnel_types.h"
#include "nodemetadata_types.h"
#include "tarnel/runtime/serializationintervalset.h"
#include "tarnel/runtime/serializationtesting.h"
#include "tarnel/wire/serializationnodemetadata.h"
#include "tarnel/wire/serializationthumbnailerrors.h"

namespace kiv::util::serialization {
namespace {

using test::ArchiveBytes;
using IntervalSet = boost::icl::interval_set<std::uint64_t>;
using Interval = boost::icl::discrete_interval<std::uint64_t>;
using StringMap = std::map<std::string, std::string>;

TEST(Serialization, XattrMapKeepsZeroBytesInItsPinnedForm) {
  // The explicit lengths are needed: built from the literal alone, "a\0b" would end at its zero
  // byte and become "a".
  const StringMap xattrs{{std::string("a\0b", 3), std::string("\0\xff", 2)}};
  const std::string expected = ArchiveBytes()
                                   .header()
                                   .classInfo(0)  // the map
                                   .collection(1)
                                   .classInfo(0)  // its pairs
                                   .str(std::string("a\0b", 3))
                                   .str(std::string("\0\xff", 2))
                                   .bytes();
  EXPECT_EQ(serialize(xattrs), expected);
  EXPECT_EQ(deserialize<StringMap>(expected), xattrs);
}

TEST(Serialization, AncestorIdsAreAPlainVectorWithoutClassInformation) {
  // A negative id and one beyond 32 bits show that each element keeps its sign and all eight
  // bytes.
  const std::vector<long long> ids{2, -1, 1LL << 40};
  // The count of 3 follows the header directly, whereas the map above has class information before
  // its count.
  const std::string expected = ArchiveBytes().header().u64(3).i64(2).i64(-1).i64(1LL << 40).bytes();
  EXPECT_EQ(serialize(ids), expected);
  EXPECT_EQ(deserialize<std::vector<long long>>(expected), ids);
  EXPECT_TRUE(deserialize<std::vector<long long>>(serialize(std::vector<long long>())).empty());
}

TEST(Serialization, IntervalSetForm) {
  IntervalSet ranges;
  ranges.add(Interval::right_open(0, 100));
  // The closed interval must keep its own form, kind 3 with bounds 300 and 400. Rewriting it as
  // right-open up to 401 would cover the same integers but change the bytes.
  ranges.add(Interval::closed(300, 400));
  // The class information of the interval type stands once, ahead of the first interval, although
  // two intervals follow.
  const std::string expected = ArchiveBytes()
                                   .header()
                                   .classInfo(0)  // the set
                                   .collection(2)
                                   .classInfo(0)  // its intervals
                                   .u8(2)         // right-open
                                   .u64(0)
                                   .u64(100)
                                   .u8(3)  // closed
                                   .u64(300)
                                   .u64(400)
                                   .bytes();
  EXPECT_EQ(serialize(ranges), expected);
  EXPECT_EQ(deserialize<IntervalSet>(expected), ranges);
  EXPECT_TRUE(deserialize<IntervalSet>(serialize(IntervalSet())).empty());

  // A bounds byte outside the four kinds is damage, not a fifth kind.
  const std::string damaged =
      ArchiveBytes().header().classInfo(0).collection(1).classInfo(0).u8(4).u64(0).u64(100).bytes();
  // Everything else in this archive is well formed, one interval from 0 to 100, so the bounds byte
  // 4 alone has to cause the exception.
  EXPECT_THROW(deserialize<IntervalSet>(damaged), boost::archive::archive_exception);
}

// An interval_set joins neighbours as they are added, so the stored [0, 100) and [100, 200) come
// back as the single [0, 200). The count in an archive may therefore be larger than the number of
// intervals in the set read from it.
TEST(Serialization, TouchingIntervalsOfAnArchiveJoin) {
  const std::string archive = ArchiveBytes()
                                  .header()
                                  .classInfo(0)
                                  .collection(2)
                                  .classInfo(0)
                                  .u8(2)
                                  .u64(0)
                                  .u64(100)
                                  .u8(2)
                                  .u64(100)
                                  .u64(200)
                                  .bytes();
  IntervalSet ranges;
  ranges.add(Interval::right_open(500, 600));  // replaced, not merged with
  deserialize(archive, ranges);
  // An ASSERT, since the next line dereferences begin() and must not run on an empty set.
  ASSERT_EQ(boost::icl::interval_count(ranges), 1u);
  EXPECT_EQ(*ranges.begin(), Interval::right_open(0, 200));
}

TEST(Serialization, NodeMetadataKeepsOnlyItsArchivedFields) {
  NodeMetadata metadata;
  metadata.name = "a.txt";
  metadata.vpath = "/x/a.txt";
  metadata.type = ItemType::MAC_PACKAGE;
  metadata.inodeId = 12;
  metadata.parentId = 2;
  metadata.size = -1;
  metadata.createdAtTimestamp = 1700000000;
  metadata.modifiedAtTimestamp = 1700000001;
  // Set so that the comparison below proves the field is left out of the bytes.
  metadata.__set_checksum("not archived");
  // The order of these eight values is the format. Two fields of one type swapped in serialize()
  // would still survive a round trip, but would not match these bytes.
  const std::string expected = ArchiveBytes()
                                   .header()
                                   .classInfo(0)
                                   .str("a.txt")
                                   .str("/x/a.txt")
                                   .i32(3)
                                   .i64(12)
                                   .i64(2)
                                   .i64(-1)
                                   .i64(1700000000)
                                   .i64(1700000001)
                                   .bytes();
  EXPECT_EQ(serialize(metadata), expected);

  const auto read = deserialize_shared<NodeMetadata>(expected);
  EXPECT_EQ(read->name, "a.txt");
  EXPECT_EQ(read->vpath, "/x/a.txt");
  EXPECT_EQ(read->type, ItemType::MAC_PACKAGE);
  EXPECT_EQ(read->inodeId, 12);
  EXPECT_EQ(read->parentId, 2);
  EXPECT_EQ(read->size, -1);
  EXPECT_EQ(read->createdAtTimestamp, 1700000000);
  EXPECT_EQ(read->modifiedAtTimestamp, 1700000001);
  EXPECT_FALSE(read->__isset.checksum);

  // Read into an existing record, fields the archive does not hold keep their values.
  NodeMetadata existing;
  existing.__set_checksum("kept");
  deserialize(expected, existing);
  EXPECT_EQ(existing.name, "a.txt");
  EXPECT_EQ(existing.checksum, "kept");
}

TEST(Serialization, ThumbnailErrorRecordKeepsItsIdsAsAPlainVector) {
  InodeIDsForErroredThumbnails record;
  record.__set_inodeIDs({3, 1LL << 40});
  // The count 2 comes straight after the record's own class information; the list adds none of its
  // own.
  const std::string expected = ArchiveBytes().header().classInfo(0).u64(2).i64(3).i64(1LL << 40).bytes();
  EXPECT_EQ(serialize(record), expected);
  const auto read = deserialize<InodeIDsForErroredThumbnails>(expected);
  EXPECT_EQ(read, record);
  EXPECT_TRUE(read.__isset.inodeIDs);

  // An empty list is stored and comes back present, not missing.
  const auto empty = deserialize<InodeIDsForErroredThumbnails>(serialize(InodeIDsForErroredThumbnails()));
  EXPECT_TRUE(empty.inodeIDs.empty());
  // The archive carries no flag, so reading has to raise it even for a list of length zero.
  EXPECT_TRUE(empty.__isset.inodeIDs);
  // An empty list is valid, as just shown, so only the class version 1 can be the reason for the
  // refusal.
  EXPECT_THROW(deserialize<InodeIDsForErroredThumbnails>(ArchiveBytes().header().classInfo(1).u64(0).bytes()),
               boost::archive::archive_exception);
}

TEST(Serialization, NewerClassVersionsAreRefused) {
  // Complete and well formed apart from its class version, which is 1 where the writer stamps 0.
  const std::string metadata = ArchiveBytes()
                                   .header()
                                   .classInfo(1)
                                   .str("a")
                                   .str("/a")
                                   .i32(0)
                                   .i64(3)
                                   .i64(2)
                                   .i64(0)
                                   .i64(0)
                                   .i64(0)
                                   .bytes();
  const std::string ranges = ArchiveBytes().header().classInfo(1).collection(0).bytes();
  // Caught by hand because EXPECT_THROW checks the type alone, and archive_exception also stands
  // for other kinds of damage; the code tells them apart.
  try {
    deserialize<IntervalSet>(ranges);
    ADD_FAILURE() << "an interval set of version 1 is newer than this build";
  } catch (const boost::archive::archive_exception& e) {
    EXPECT_EQ(e.code, boost::archive::archive_exception::unsupported_class_version);
  }
  // Event records are the exception: their one layout is read whatever version is stored.
  EXPECT_EQ(deserialize<NodeMetadata>(metadata).vpath, "/a");
}

TEST(Serialization, TextsThatAreNoArchiveThrowTheArchiveException) {
  // Each id takes eight bytes at the end of the archive, so cutting three bytes off below leaves
  // the last id with five.
  const std::string valid = serialize(std::vector<long long>{1, 2, 3});
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"not an archive", "hello, world: this is not an archive at all"},
      {"truncated", valid.substr(0, valid.size() - 3)},
      {"header only", ArchiveBytes().header().bytes()},
      {"damaged count", ArchiveBytes().header().u64(1ULL << 62).i64(1).bytes()},
      {"newer library version", ArchiveBytes().header(ArchiveBytes::kLibraryVersion + 1).u64(0).bytes()},
  };
  // Every case must end in archive_exception itself. The damaged count announces 2^62 ids but
  // holds one, so a reader that reserved memory for it first would fail with a different
  // exception.
  for (const auto& c : cases) {
    EXPECT_THROW(deserialize<std::vector<long long>>(c.text), boost::archive::archive_exception) << c.what;
  }
}

}  // namespace
}  // namespace kiv::util::serialization
