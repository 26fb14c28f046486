/*
 * Maps the cache-file record to and from a Boost archive; reading and writing share one serialize
 * function, so they cannot drift apart in member order.
 */
#include "tarnel/util/serializationcachefile.h"

#include "tarnel/util/serialization.h"
#include "tarnel/util/serializationintervalset.h"

namespace boost::serialization {

template <class Archive>
void serialize(Archive& archive, kiv::util::serialization::CacheFileArchive& record, unsigned int version) {
  kiv::util::serialization::requireKnownClassVersion<kiv::util::serialization::CacheFileArchive>(version);
  // The archive stores no member names, so reordering these lines would misread existing archives.
  archive& record.inodeId;
  archive& record.intervals;
  archive& record.size;
  archive& record.sizeAtLastConsistentState;
  archive& record.dirtyData;
  // Derived, not archived: inode id 42 gives "42".
  record.cacheDataId = std::to_string(record.inodeId);
}

}  // namespace boost::serialization

namespace kiv::util::serialization {

CacheFileArchive readCacheFileArchive(const std::string& archive) {
  return deserialize<CacheFileArchive>(archive);
}

std::string writeCacheFileArchive(const CacheFileArchive& record) {
  return serialize(record);
}

}  // namespace kiv::util::serialization
