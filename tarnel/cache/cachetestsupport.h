// For the cache tests: a downloader that records requests, a free-space checker that answers
// as told, and the services a cache file record needs over a temporary cache folder.
#pragma once

#include <boost/filesystem/path.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tarnel/cache/cachefiledependencies.h"
#include "tarnel/cache/cachefreespacechecker.h"
#include "tarnel/cache/cachetypes.h"
#include "tarnel/cache/downloader.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/systemclock.h"
#include "testing/support/testsupport.h"

namespace kiv::test {

// The set of the given [lower, upper) ranges.
inline IntervalSet setOf(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> ranges) {
  IntervalSet set;
  for (const auto& [lower, upper] : ranges) {
    set.add(Interval::right_open(lower, upper));
  }
  return set;
}

class RecordingDownloader : public Downloader {
 public:
  std::uint64_t scheduleDownload(const ScheduleDownloadParams& params) override {
    scheduled.push_back(params);
    if (onSchedule) {
      onSchedule(params);
    }
    requests[nextRequestId] = params;
    return nextRequestId++;
  }
  bool cancelDownload(InodeId inodeId, bool cancelMFODownloadsOnly) override {
    cancelled.emplace_back(inodeId, cancelMFODownloadsOnly);
    return true;
  }
  // An id it never handed out (or removed) gives the zero inode.
  InodeId getInodeIdFromRequestId(std::uint64_t requestId) const override {
    const auto found = requests.find(requestId);
    return found != requests.end() ? found->second.inodeId : InodeId();
  }
  std::size_t removeRequest(std::uint64_t requestId) override {
    removed.push_back(requestId);
    return requests.erase(requestId);
  }
  bool clearOnDemandDownload(std::uint64_t requestId) override {
    clearedOnDemand.push_back(requestId);
    return false;
  }
  bool isNonMfoUpdateDownloadInProgress(InodeId inodeId) const override {
    return nonMfoInProgress.count(inodeId);
  }
  bool isMfoUpdateDownloadInProgress(InodeId inodeId) const override {
    return mfoUpdateInProgress.count(inodeId);
  }
  std::unordered_set<DownloadReason::type> getDownloadType(std::uint64_t requestId) const override {
    const auto found = requests.find(requestId);
    return found != requests.end() ? std::unordered_set<DownloadReason::type>{found->second.reason}
                                   : std::unordered_set<DownloadReason::type>{};
  }

  std::vector<ScheduleDownloadParams> scheduled;
  std::map<std::uint64_t, ScheduleDownloadParams> requests;  // the ids handed out, until removed
  std::vector<std::uint64_t> removed;
  std::vector<std::uint64_t> clearedOnDemand;
  std::function<void(const ScheduleDownloadParams&)> onSchedule;  // runs inside scheduleDownload
  std::vector<std::pair<InodeId, bool>> cancelled;
  std::set<InodeId> nonMfoInProgress;
  std::set<InodeId> mfoUpdateInProgress;
  std::uint64_t nextRequestId = 0;
};

// Allows a write while it is at most `limit` bytes; records what it was asked.
class FixedFreeSpaceChecker : public CacheFreeSpaceChecker {
 public:
  bool canWriteToCache(std::uint64_t bytes) override {
    asked.push_back(bytes);
    return !limit || bytes <= *limit;
  }

  std::optional<std::uint64_t> limit;  // none: anything goes
  std::vector<std::uint64_t> asked;
};

// The services of cache file records over a fresh cache folder.
struct CacheFixture {
  explicit CacheFixture(std::chrono::milliseconds downloadWait = CacheFileDependencies::kDefaultDownloadWait)
      : dependencies(std::make_shared<CacheFileDependencies>(cacheDir(), downloader, checker, exitSignal,
                                                             clock, downloadWait)) {}

  boost::filesystem::path cacheDir() const { return boost::filesystem::path(dir.path().string()); }

  void writeFile(const std::string& name, const std::string& contents) const {
    std::ofstream(dir.path() / name, std::ios::binary) << contents;
  }
  std::optional<std::string> readFile(const std::string& name) const {
    std::ifstream in(dir.path() / name, std::ios::binary);
    if (!in) {
      return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir dir;
  RecordingDownloader downloader;
  FixedFreeSpaceChecker checker;
  ExitSignal exitSignal;
  ManualSystemClock clock;
  std::shared_ptr<CacheFileDependencies> dependencies;
};

}  // namespace kiv::test
