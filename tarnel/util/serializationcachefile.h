// Archive form of cache-file records, which the cache-file rows of databases older than
// schema version 7 kept whole: the record's archived members, readable without the cache's
// classes. An archive names no types, so these bytes are those of the record class.
#pragma once

#include <boost/icl/interval_set.hpp>
#include <cstdint>
#include <string>

namespace kiv::util::serialization {

struct CacheFileArchive {
  std::uint64_t inodeId = 0;
  boost::icl::interval_set<std::uint64_t> intervals;  // downloaded byte ranges
  std::uint64_t size = 0;
  std::uint64_t sizeAtLastConsistentState = 0;
  bool dirtyData = false;
  // Not in archives of class version 0: the reader sets it to the inode id in decimal digits.
  std::string cacheDataId;
};

// Only class version 0 exists in this build; an archive of a newer version throws
// boost::archive::archive_exception (unsupported class version), like any damaged archive.
CacheFileArchive readCacheFileArchive(const std::string& archive);
// For building databases of old schema versions in tests.
std::string writeCacheFileArchive(const CacheFileArchive& record);

}  // namespace kiv::util::serialization
