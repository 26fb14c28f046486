// Fetches the contents of the drive's files for the framework: records each request under the
// item's inode, asks the engine to download it, follows the engine's progress, and answers with
// the downloaded file (a package unzipped first) or an error. While downloads are pending it
// lists them to the sync application once a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FileProviderExt/Services/activetransferreporter.h"
#include "FileProviderExt/fperror.h"
#include "FileProviderExt/packagemanager.h"
#include "fpenodemetadata_types.h"
#include "platform/dispatch/queue.h"
#include "platform/fileprovider/extension.h"
#include "platform/foundation/progress.h"
#include "shared/threads/mutex.h"
#include "tarnel_fpe_types.h"

namespace kiv::extension {

class FileProviderItemFactory;
class IPCManager;
class TarnelIPC;

// One row of the active-download list.
struct ActiveDownloadRecord {
  std::uint64_t inodeId = 0;
  std::string name;                 // the display name, or the placeholder
  std::int64_t size = 0;            // bytes; 0 while unknown
  std::int64_t bytesCompleted = 0;  // 0 while the size is unknown
  bool operator==(const ActiveDownloadRecord&) const = default;
};

// The localized "Downloading…" of a row whose name is not known yet; looked up once.
const std::string& downloadPlaceholderName();

// Must be owned by a std::shared_ptr (late work holds it weakly). Thread-safe: the table of
// pending fetches lives on queue(), which never calls out; completions, engine calls and the
// drained handler run outside it. Every request is answered exactly once.
//
// Requests for an inode already being fetched join that fetch: one engine download answers them
// all, each with a file of its own. A cancellation answers only its own request, and only while
// it waits; the engine is asked to cancel when the last waiter of the download is gone.
class ContentFetcher : public PackageUnzipReceiver, public std::enable_shared_from_this<ContentFetcher> {
 public:
  // The contents' file, the item, the error.
  using FetchCompletion = std::function<void(std::optional<std::filesystem::path>, kp::fileprovider::ItemPtr,
                                             std::optional<FpeError>)>;

  static constexpr std::int64_t kInitialDownloadProgressTotal = 100;
  static constexpr std::chrono::milliseconds kSearchFetchRetryDelay{300};
  static constexpr int kSearchFetchRetryCount = 3;
  static constexpr int kMaxNameLookups = 2;
  static constexpr std::chrono::milliseconds kReportInterval{1000};

  ContentFetcher(std::shared_ptr<IPCManager> ipcManager,
                 std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory);
  // Stops the active-download reports.
  ~ContentFetcher() override;
  ContentFetcher(const ContentFetcher&) = delete;
  ContentFetcher& operator=(const ContentFetcher&) = delete;

  // Set by the extension after creation: the package manager unzips downloaded packages and names
  // the domain's temporary folder; the handler runs each time the last pending fetch has gone.
  void setPackageManager(std::shared_ptr<PackageManager> packageManager);
  std::shared_ptr<PackageManager> packageManager() const;
  void setDownloadsDrainedHandler(std::function<void()> handler);
  bool hasDownloadsDrainedHandler() const;

  // Returns the request's progress at once; the completion runs later (or already has, for a
  // request that cannot start).
  std::shared_ptr<kp::Progress> fetchItemContentsAsync(
      const kp::fileprovider::ItemIdentifier& itemIdentifier,
      const std::optional<kp::fileprovider::ItemVersion>& requestedVersion,
      const kp::fileprovider::Request& request, FetchCompletion completionHandler);
  // Fails every waiting request with `error`; then, when there was any, runs the drained handler
  // once. The engine is not asked to cancel anything.
  void cancelAllPendingDownloads(const FpeError& error);

  // The engine's reports on a fetch of `inodeId`.
  void reportFetchItemContentsError(std::uint64_t inodeId, FetchItemContentsError::type error);
  // `sysPath` is the engine's file, which it no longer owns: it is moved into the domain's
  // temporary folder before it is handed on.
  void reportFetchItemContentsComplete(const TarnelToFpeNodeMetadata& tarnelToFpeNodeMetadata,
                                       const std::string& sysPath);
  void reportFetchItemContentsProgress(std::uint64_t inodeId, std::uint64_t bytesCompleted,
                                       std::uint64_t totalBytes);

  void reportPackageUnzipSucceeded(std::uint64_t inodeId, const std::string& unzippedPackageSysPath) override;
  void reportPackageUnzipFailed(std::uint64_t inodeId) override;

  // Names this fetcher as the source of its active-download reports.
  const std::string& downloadReportSourceId() const { return downloadReportSourceId_; }
  // The inodes with a pending fetch, and the requests waiting on one; for tests and diagnostics.
  std::vector<std::uint64_t> pendingInodes();
  std::size_t waitersOf(std::uint64_t inodeId);

  // The rows of the active-download list, built on queue().
  std::vector<ActiveDownloadRecord> activeDownloads();

 private:
  struct Waiter {
    std::uint64_t requestId = 0;
    kp::fileprovider::ItemIdentifier itemIdentifier;
    FetchCompletion completionHandler;
    std::shared_ptr<kp::Progress> progress;
  };
  // One pending download and the requests waiting for it, the first being the one that started it.
  struct ContentFetchInfo {
    std::vector<Waiter> waiters;
    std::optional<std::string> name;
    bool hasRealByteTotal = false;
    int nameLookupAttempts = 0;
    std::int64_t totalUnitCount = kInitialDownloadProgressTotal;
    std::int64_t completedUnitCount = 0;
    // Tells a download started after a cancellation from the cancelled one.
    std::uint64_t generation = 0;
    // The engine has been asked for this download.
    bool requested = false;
  };
  struct FetchRemoval {
    std::optional<ContentFetchInfo> info;
    bool downloadsDrained = false;
  };
  // The table and its queue, shared weakly with the reporter's actions.
  struct Fetches {
    std::shared_ptr<kp::dispatch::Queue> queue;
    // On queue only.
    std::map<std::uint64_t, ContentFetchInfo> contentFetches;
    std::uint64_t lastRequestId = 0;
    std::uint64_t lastGeneration = 0;
  };

  // Removal of `inodeId` on the queue; tells the reporter when an entry went.
  FetchRemoval remove(std::uint64_t inodeId);
  void runDrainedHandler(const FetchRemoval& removal);
  // Removal, then every waiter answered with `error`, then the drained handler.
  void answerWithError(std::uint64_t inodeId, const FpeError& error);
  bool hasEntry(std::uint64_t inodeId);

  void ensureItemThenFetch(const std::shared_ptr<TarnelIPC>& tarnelIpc, std::uint64_t inodeId);
  void fetchItemContentsAsyncDirect(const std::shared_ptr<TarnelIPC>& tarnelIpc, std::uint64_t inodeId,
                                    int remainingRetries);
  void cancelRequest(const std::shared_ptr<TarnelIPC>& tarnelIpc, std::uint64_t inodeId,
                     std::uint64_t requestId);

  // The completion step: `sysPath` is the downloaded file or the unzipped package folder.
  void reportFetchItemContentsCompleteImpl(
      std::uint64_t inodeId, const std::string& sysPath,
      const std::optional<TarnelToFpeNodeMetadata>& tarnelToFpeNodeMetadata);
  // Moves the engine's file into the domain's temporary folder; the original path when it cannot.
  std::filesystem::path takeHandedOverFile(const std::filesystem::path& sysPath);
  // A fresh path beside `handedOver` with the same contents, for a request that joined a download.
  std::optional<std::filesystem::path> duplicateForWaiter(const std::filesystem::path& handedOver);

  // Active downloads.
  static void sendActiveDownloads(IPCManager& ipcManager, const std::string& sourceId,
                                  const std::vector<ActiveDownloadRecord>& rows);
  void startNameLookup(std::uint64_t inodeId, const std::shared_ptr<TarnelIPC>& tarnelIpc);
  void resolveFetchNameAfterProgress(std::uint64_t inodeId);
  void resolveFetchName(std::uint64_t inodeId, const std::shared_ptr<TarnelIPC>& tarnelIpc);
  static std::vector<ActiveDownloadRecord> snapshot(const Fetches& fetches);

  std::shared_ptr<TarnelIPC> tarnelClient();

  const std::shared_ptr<IPCManager> ipcManager_;
  const std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory_;
  const std::shared_ptr<Fetches> fetches_;
  const std::shared_ptr<kp::dispatch::Queue> nameLookupQueue_;
  const std::string downloadReportSourceId_;
  std::shared_ptr<ActiveTransferReporter<ActiveDownloadRecord>> activeDownloadReporter_;
  mutable Mutex mutex_;
  std::shared_ptr<PackageManager> packageManager_ KIV_GUARDED_BY(mutex_);
  std::function<void()> downloadsDrainedHandler_ KIV_GUARDED_BY(mutex_);
};

}  // namespace kiv::extension
