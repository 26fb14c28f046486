// Readers of the whole-object archives that databases before schema version 7 kept per row:
// nodes and cache records.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace kiv::oldarchives {

// Event sides (`fles.oldNode`, `fles.newNode`) are NodeMetadata archives, read through
// util::serialization with tarnel/util/serializationnodemetadata.h.

// The values of a node archive that the column layout keeps.
struct OldNodeValues {
  std::uint16_t permissionBits = 0;
  std::string name;
  std::uint64_t createdAtTimestamp = 0;
  std::uint64_t modifiedAtTimestamp = 0;
  std::uint64_t accessedAtTimestamp = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::map<std::string, std::string> xattrs;
  std::int32_t folderFetchState = 0;  // folders only
  bool conflictCopy = false;          // files only
};

// Reads a file row's archive (the file form) or a folder row's archive (the folder form).
// Throws when the text is not such an archive.
OldNodeValues readNode(const std::string& archive, bool isFile);

// Reads a file row archived in the plain node form and writes it again in the file form.
std::string rewriteNodeAsFile(const std::string& nodeArchive);

// The values of a cache-record archive that the column layout keeps.
struct OldCacheRecordValues {
  std::string cacheDataId;
  bool dirtyData = false;
  std::uint64_t size = 0;
  std::uint64_t sizeAtLastConsistentState = 0;
  std::string intervalsArchive;  // the downloaded byte ranges, archived as an interval set
};

// Reads cache-record archives. A record needs the cache's services to exist, so the reader
// holds inert ones for its life: nothing is downloaded, sent or written while reading.
class CacheRecordReader {
 public:
  CacheRecordReader();
  ~CacheRecordReader();
  CacheRecordReader(const CacheRecordReader&) = delete;
  CacheRecordReader& operator=(const CacheRecordReader&) = delete;

  // Throws when the text is not such an archive.
  OldCacheRecordValues read(const std::string& archive, std::uint64_t inodeId) const;

 private:
  struct Services;
  std::unique_ptr<Services> services_;
};

}  // namespace kiv::oldarchives
