// Thumbnails of the drive's files, asked of the sync application: one scheduleThumbnailRequest per
// item, answered later item by item with returnThumbnail. The manager keeps the framework's
// handlers of each request until every item is answered, asks for one inode at most once a minute,
// skips the items known only from search, and lets search drop all outstanding work.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "FileProviderExt/fperror.h"
#include "platform/dispatch/queue.h"
#include "platform/fileprovider/fileprovider.h"
#include "platform/foundation/progress.h"
#include "shared/threads/mutex.h"
#include "shell_types.h"

namespace kiv::extension {

class FileProviderItemFactory;
class IPCManager;

struct ThumbnailSize {
  double width = 0;
  double height = 0;
};

// When each inode was last asked for, so that a request is not repeated within the time-out.
// Bounded: past the limit the entry used longest ago goes, and an inode without an entry counts as
// not requested. Thread-safe.
class FPEThumbnailRequestTracker {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr std::int64_t requestsTrackerLimit = 1000;
  static constexpr double requestsTrackerTimeout = 60.0;

  explicit FPEThumbnailRequestTracker(Clock clock);
  bool recentlyRequested(std::int64_t inodeId);
  // Keeps the date of an entry that is still recent.
  void markRequested(std::int64_t inodeId);
  void forget(std::int64_t inodeId);
  void clear();
  void setClock(Clock clock);

 private:
  bool recentLocked(std::int64_t inodeId) KIV_REQUIRES(mutex_);

  Mutex mutex_;
  Clock clock_ KIV_GUARDED_BY(mutex_);
  std::list<std::int64_t> use_ KIV_GUARDED_BY(mutex_);  // most recently used first
  struct Entry {
    std::chrono::system_clock::time_point requestedAt;
    std::list<std::int64_t>::iterator use;
  };
  std::unordered_map<std::int64_t, Entry> requestsTrackerByInodeId_ KIV_GUARDED_BY(mutex_);
};

// Thread-safe. Every handler of a request runs exactly once per item (per-thumbnail) or once in
// all (completion), never on the manager's queues; the completion runs after the last per-item
// handler has returned.
class ThumbnailManager {
 public:
  // The item, its image data or none, the error or none.
  using PerThumbnailCompletion = std::function<void(const kp::fileprovider::ItemIdentifier&,
                                                    std::optional<std::string>, std::optional<FpeError>)>;
  using ThumbnailsCompletion = std::function<void(std::optional<FpeError>)>;

  static constexpr std::int64_t thumbnailSize = 320;
  static constexpr std::int32_t thumbnailFormat = 0;

  // Test mode (the "EnableMarmoIPC" override) is read here, once.
  ThumbnailManager(std::shared_ptr<IPCManager> ipcManager,
                   std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory);
  ThumbnailManager(const ThumbnailManager&) = delete;
  ThumbnailManager& operator=(const ThumbnailManager&) = delete;

  // Blocks while it looks each item up and sends it; the progress is complete when it returns.
  // Answers may arrive, on other threads, before it returns.
  std::shared_ptr<kp::Progress> fetchThumbnails(
      const std::vector<kp::fileprovider::ItemIdentifier>& itemIdentifiers, ThumbnailSize requestedSize,
      const PerThumbnailCompletion& perThumbnailCompletionHandler,
      const ThumbnailsCompletion& completionHandler);
  // The answer last stored for an inode (test mode only); read on the response queue.
  std::optional<ThumbnailResponse> thumbnailResponse(std::uint64_t inodeId);
  // A returnThumbnail answer of the sync application.
  void thumbnailResponseHandler(const std::string& requestID, const FileInfo& fileInfo, std::int64_t size,
                                const ThumbnailResponse& thumbnail);
  // Ends every waiting request (its waiting items get no image), then drops the sync
  // application's queued work.
  void cancelAllThumbnailWork();
  // Forgets what was asked for and asks the sync application to drop its queued work; the
  // waiting requests stay.
  void cancelEngineOnlyThumbnailWork();

  bool isThumbnailTestMode() const { return isThumbnailTestMode_; }
  // For tests: the clock of the once-a-minute rule.
  void setClock(FPEThumbnailRequestTracker::Clock clock) {
    thumbnailRequestTracker_.setClock(std::move(clock));
  }

 private:
  struct ThumbnailRequestInfo {
    std::vector<kp::fileprovider::ItemIdentifier> itemIdentifiers;
    std::int64_t outstandingCallbacks = 0;
    PerThumbnailCompletion perThumbnailCompletionHandler;
    ThumbnailsCompletion overallThumbnailCompletionHandler;
    // The first failed send, reported by the completion.
    std::optional<FpeError> sendError;
  };
  enum class Claim { claimed, notPending, unmapped };

  std::optional<FileInfo> resolveThumbnailFileInfo(std::int64_t inodeId);
  // True when sent.
  bool thumbnailRequestScheduler(const FileInfo& fileInfo, std::int64_t size, std::int32_t format,
                                 const std::string& requestID, const kp::fileprovider::ItemIdentifier& item);
  // On requestQueue_.
  Claim claimPendingItem(const std::string& requestID, const kp::fileprovider::ItemIdentifier& itemIdentifier,
                         std::int32_t status, ThumbnailRequestInfo& claimed);
  // The request's completion and its outcome when this release ended it.
  std::optional<std::pair<ThumbnailsCompletion, std::optional<FpeError>>> releaseOutstandingCallback(
      const std::string& requestID);
  void sendUnmappedMetric(const std::string& requestID, const FileInfo& fileInfo,
                          const kp::fileprovider::ItemIdentifier& itemIdentifier);

  const std::shared_ptr<IPCManager> ipcManager_;
  const std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory_;
  FPEThumbnailRequestTracker thumbnailRequestTracker_;
  const std::shared_ptr<kp::dispatch::Queue> requestQueue_;
  const std::shared_ptr<kp::dispatch::Queue> responseQueue_;
  bool isThumbnailTestMode_ = false;
  // On responseQueue_ only.
  std::map<std::int64_t, ThumbnailResponse> thumbnailResponseMap_;
  // On requestQueue_ only.
  std::map<std::string, ThumbnailRequestInfo> thumbnailRequestMap_;
};

}  // namespace kiv::extension
