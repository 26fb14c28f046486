// The sender to the main sync application: queues one-way calls and metrics on the "IpcSender"
// executor and makes the calls whose answer the caller needs on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "shared/threads/mutex.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/exception/baseexception.h"
#include "tarnel/runtime/noncopyable.h"
#include "tarnel/runtime/taskexecutor.h"

namespace kiv {

class ExitSignal;

// A direct call was made before any sync application client was set.
KIV_DECLARE_EXCEPTION(NoSyncClientException, BaseException);

// Queued calls run one at a time in push order; those still queued when the exit signal fires are
// not sent. A queued call that fails is logged and dropped, and the queue goes on; only a lost
// connection (a transport failure, after which nothing more can reach the sync application) stops
// the engine, through the exit signal with the failure as its error. A sync application that quits
// closes its sockets before its process ends, and the engine learns of that end from its process
// watcher, which fires the exit signal: so a lost connection first waits up to `quitGrace` for the
// exit signal, and only a sync application that outlives it counts as lost. Direct calls throw
// what the client throws, and NoSyncClientException while no client is set. `exitSignal` must
// outlive the sender.
class IpcSenderImpl final : public IpcSender, private NonCopyable {
 public:
  // Time enough for a quitting sync application to end its process after closing its sockets.
  static constexpr std::chrono::milliseconds kQuitGrace{10'000};

  explicit IpcSenderImpl(ExitSignal& exitSignal, std::chrono::milliseconds quitGrace = kQuitGrace);
  // Stops the executor; queued calls are dropped.
  ~IpcSenderImpl() override;

  void sendMetric(const MetricData& data) override;
  void sendMetricForItemType(ItemType::type itemType, const MetricData& data) override;
  void sendMetricForInode(InodeId inodeId, ItemType::type itemType, const MetricData& data) override;

  void addSyncClient(std::shared_ptr<TarnelToSyncIf> client) override;

  void tarnelReady(const TarnelInfo& tarnelInfo) override;
  void initFileSystemInfo(const NodeMetadata& rootNode, const std::vector<std::int64_t>& msyncCollection,
                          const std::vector<MfoTreeItem>& mfoItemCollection,
                          const std::vector<MfoTreeItem>& partialMfoCollection,
                          const std::vector<std::int64_t>& detachedCollection) override;
  void newEvent(const FileLevelEvent& event) override;
  void fetchFolder(const FolderFetchParams& folderFetchParams) override;
  std::int32_t getSyncPid() override;
  void requestFileDownload(std::int64_t requestId, std::int64_t itemInodeId, std::int64_t size,
                           ItemType::type type, DownloadReason::type downloadReason,
                           const std::string& processName, bool isDescendantOfRedirectedFolder,
                           const std::optional<std::string>& cookie) override;
  void cancelFileDownload(std::int64_t requestId, bool cancelMFODownloadsOnly) override;
  void getThumbnailAsync(std::int64_t fileInodeId, std::int64_t size, ThumbnailFormat::type format) override;
  void removeCachedThumbnail(std::int64_t fileInodeId, std::int64_t size,
                             ThumbnailFormat::type format) override;
  void pruneFolder(std::int64_t folderInodeId, std::int64_t pruneMarker,
                   PruneFolderReason::type pruneReason) override;
  void notifyMarkForOffline(std::int64_t itemInodeId, ItemType::type itemType, bool state) override;
  void retryFailedDownloads(const std::vector<DownloadErrorReason::type>& downloadReasons) override;
  void promptUserBlockedProcess(const std::string& processName) override;
  void notifyExclusiveFileHandleClosed(std::uint64_t inodeId) override;
  void notifyFileOpenCloseStateChanged(InodeId inodeId, const boost::filesystem::path& path,
                                       FileOpenCloseState::type state) override;
  void notifyCoAuthFileStateChanged(const std::string& url, CoAuthFileAction::type action) override;
  std::int64_t zipFolderContents(const std::string& contentPath, const std::string& pathToZip) override;
  std::int64_t unzipPackage(const std::string& contentPath, const std::string& pathToUnzip) override;
  CloudProviderIconAndMenu iconAndMenuForNodeMetadata(const NodeMetadata& nodeMetadata, bool isMfo) override;
  void getContextMenuForNodeMetadataAsync(const std::vector<NodeMetadata>& nodeMetadataList,
                                          std::int64_t requestId, bool isMfo) override;
  void getItemStateForNodeMetadataAsync(const NodeMetadata& nodeMetadata) override;
  void sendConflictFsChangeNotification(const ConflictFsNotification& notification) override;
  void sendStaleOfficeFileNotification(InodeId inodeId,
                                       const StaleOfficeFileNotification& notification) override;
  void performAction(const std::vector<NodeMetadata>& nodesMetadata,
                     CloudProviderContextMenuItem::type menuItem, const std::string& sourceType) override;
  void notifyRenameBlocked(RenameBlockedReason::type reason, const std::string& filename) override;
  std::optional<std::string> getKivItemChecksum(InodeId inodeId, ItemType::type itemType) override;
  void getNormalizedPackageChecksumAsync(InodeId inodeId, std::int64_t requestId) override;
  void reportSendFileDataAsyncStatus(std::int64_t requestId, const SendFileDataAsyncStatus& status) override;
  // The statuses released together are written in one go, as one task of the executor.
  void holdFileDataStatuses() override;
  void releaseFileDataStatuses() override;
  void cfMigrationStarting() override;
  void cfMigrationFinished() override;
  void requestApprovalToDeleteFolderAsync(std::int64_t inodeId, const std::string& folderPath) override;
  void cancelDeleteApprovalRequest(std::int64_t inodeId, const std::string& folderPath) override;
  void openWebApp(const std::string& urlPath) override;
  void showAboutDialog() override;
  void showSearchUI() override;
  void showKivDriveProblemItems() override;
  void showTransfers() override;
  void knownFolderRedirectionResult(KnownFolderRedirectionResultCode::type resultCode,
                                    const std::string& preservedContentPath) override;
  void knownFolderRedirectionParentEvent(KnownFolderRedirectionParentEvent::type event) override;

  // "source", "item_name", ... "item_type"; EnumException for a value outside the enumeration.
  std::string metricFieldToString(MetricField field) const;

 private:
  using Call = std::function<void(TarnelToSyncIf&)>;

  // The client and a share of clientMutex_ for as long as a call uses it.
  struct ClientUse {
    std::shared_lock<std::shared_mutex> lock;
    std::shared_ptr<TarnelToSyncIf> client;
    TarnelToSyncIf* operator->() const { return client.get(); }
    explicit operator bool() const { return client != nullptr; }
  };

  ClientUse client() const;
  // The client of a direct call; NoSyncClientException when none is set.
  ClientUse requireClient(const char* operation) const;
  // Pushes the call; when it runs it gets the client current at that moment.
  void queue(const char* operation, Call&& call);
  void runQueued(const char* operation, const Call& call);
  // True once the exit signal has fired, waiting up to quitGrace_ for it.
  bool exitFollows() const;
  void sendMetricTask(TarnelToSyncIf& client, InodeId inodeId, ItemType::type itemType,
                      const MetricData& data) const;
  using FileDataStatuses = std::vector<std::pair<std::int64_t, SendFileDataAsyncStatus>>;
  void queueFileDataStatuses(FileDataStatuses statuses);

  ExitSignal& exitSignal_;
  const std::chrono::milliseconds quitGrace_;
  // Guards client_, and is held shared by every call while it uses the client, so that replacing
  // the client waits until no call uses the old one (its owner may close the channel then).
  mutable SharedMutex clientMutex_;
  std::shared_ptr<TarnelToSyncIf> client_ KIV_GUARDED_BY(clientMutex_);
  Mutex heldStatusesMutex_;
  // Whether chunk statuses are held back, and those held.
  bool holdingStatuses_ KIV_GUARDED_BY(heldStatusesMutex_) = false;
  FileDataStatuses heldStatuses_ KIV_GUARDED_BY(heldStatusesMutex_);
  // Last: its worker is stopped before the members that tasks use go away.
  TaskExecutor executor_;
};

}  // namespace kiv
