/*
 * Extracts plain values from archived nodes and cache records by deserializing them into the model
 * and cache classes and copying out what the columns keep. A file row in the plain node form has
 * to pass through rewriteNodeAsFile before readNode can take it as a file. Cache records go
 * through a reader that keeps the services their class demands. Because the live classes do the
 * parsing, a change to their serialization also affects which old databases can be migrated.
 */
#include "tarnel/database/migrations/oldarchives.h"

#include <boost/filesystem/path.hpp>
#include <unordered_set>

#include "tarnel/cache/cachefiledependencies.h"
#include "tarnel/cache/cachefreespacechecker.h"
#include "tarnel/cache/downloader.h"
#include "tarnel/cache/fpecachefile.h"
#include "tarnel/model/filetree/fsfolder/basefsfolder.h"
#include "tarnel/model/filetree/fsnode/fsnodeserialization.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/serialization.h"
#include "tarnel/runtime/serializationintervalset.h"
#include "tarnel/runtime/systemclock.h"

namespace kiv::oldarchives {

namespace {

// Takes the part that files and folders have in common. Times are copied as the raw count of the
// node's time point, and the caller adds the field that belongs to its kind.
template <class Node>
void copyNodeValues(const Node& node, OldNodeValues& values) {
  values.permissionBits = node.getPermissions().getBits();
  values.name = node.getName().string();
  values.createdAtTimestamp =
      static_cast<std::uint64_t>(node.getCreatedAtTimestamp().time_since_epoch().count());
  values.modifiedAtTimestamp =
      static_cast<std::uint64_t>(node.getModifiedAtTimestamp().time_since_epoch().count());
  values.accessedAtTimestamp =
      static_cast<std::uint64_t>(node.getAccessedAtTimestamp().time_since_epoch().count());
  values.uid = node.getUid();
  values.gid = node.getGid();
  values.xattrs = node.getXattrs();
}

}  // namespace

OldNodeValues readNode(const std::string& archive, bool isFile) {
  OldNodeValues values;
  if (isFile) {
    auto file = util::serialization::deserialize_shared<MacFSFile>(archive);
    copyNodeValues(*file, values);
    values.conflictCopy = file->isConflictCopy();
  } else {
    auto folder = util::serialization::deserialize_shared<BaseFSFolder>(archive);
    copyNodeValues(*folder, values);
    // Stored as the number of the enum value, for example 1 for Fetched and 4 for Prefetched, so
    // renumbering the enum would change what migrated rows mean.
    values.folderFetchState = static_cast<std::int32_t>(folder->getFetchState());
  }
  return values;
}

std::string rewriteNodeAsFile(const std::string& nodeArchive) {
  MacFSFile file;
  // The cast selects the serialization of the base class, because the archive holds just that
  // part. The conflict-copy mark is not in it and keeps its default in the rewritten file.
  util::serialization::deserialize(nodeArchive, static_cast<MacFSNode&>(file));
  return nodearchive::writeMacFSFileArchive(file);
}

namespace {

// Refuses or ignores each request and reports no download in progress.
class InertDownloader : public Downloader {
 public:
  std::uint64_t scheduleDownload(const ScheduleDownloadParams&) override { return 0; }
  bool cancelDownload(InodeId, bool) override { return false; }
  InodeId getInodeIdFromRequestId(std::uint64_t) const override { return InodeId(); }
  std::size_t removeRequest(std::uint64_t) override { return 0; }
  bool clearOnDemandDownload(std::uint64_t) override { return false; }
  bool isNonMfoUpdateDownloadInProgress(InodeId) const override { return false; }
  bool isMfoUpdateDownloadInProgress(InodeId) const override { return false; }
  std::unordered_set<DownloadReason::type> getDownloadType(std::uint64_t) const override { return {}; }
};

class UnlimitedFreeSpaceChecker : public CacheFreeSpaceChecker {
 public:
  bool canWriteToCache(std::uint64_t) override { return true; }
};

}  // namespace

// Members are built in the order of declaration, so the dependencies must stay last: their
// initializer passes the four services above.
struct CacheRecordReader::Services {
  ExitSignal exitSignal;
  InertDownloader downloader;
  UnlimitedFreeSpaceChecker freeSpaceChecker;
  DefaultSystemClock clock;
  std::shared_ptr<CacheFileDependencies> dependencies = std::make_shared<CacheFileDependencies>(
      boost::filesystem::path(), downloader, freeSpaceChecker, exitSignal, clock);
};

CacheRecordReader::CacheRecordReader() : services_(std::make_unique<Services>()) {}

// Defined here because the unique_ptr needs the complete Services type to delete it, and the
// header just declares that type.
CacheRecordReader::~CacheRecordReader() = default;

OldCacheRecordValues CacheRecordReader::read(const std::string& archive, std::uint64_t inodeId) const {
  // A new record for each call, so no values of one archive carry over into the next. The id comes
  // from the row.
  FpeCacheFile record(services_->dependencies, InodeId(inodeId), "", 0, IntervalSet());
  util::serialization::deserialize(archive, record);
  OldCacheRecordValues values;
  values.cacheDataId = record.getCacheDataId();
  values.dirtyData = record.hasDirtyData();
  values.size = record.getSize();
  values.sizeAtLastConsistentState = record.getSizeAtLastConsistentState();
  // The ranges are archived again on their own, which is the form the intervals column holds.
  values.intervalsArchive = util::serialization::serialize(record.getIntervals());
  return values;
}

}  // namespace kiv::oldarchives
