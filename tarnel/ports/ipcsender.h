// The engine's only caller of the main sync application: every TarnelToSync call and every
// metric goes through this interface.
#pragma once

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloudprovidercontextmenuitem_types.h"
#include "download_error_reason_types.h"
#include "nodemetadata_types.h"
#include "shared_types.h"
#include "sync_types.h"
#include "tarnel/runtime/inodeid.h"
#include "tarnel/wire/metricsender.h"

namespace kiv {

class TarnelToSyncIf;

// Most calls are queued and return at once; they reach the sync application in queue order.
// The calls that return a value, and the readiness calls tarnelReady and initFileSystemInfo, run
// on the caller's thread and let their failures reach the caller.
class IpcSender : public MetricSender {
 public:
  ~IpcSender() override = default;

  // Sets (or replaces) the client that every later call uses, queued ones included. Returns once
  // no call uses the old client any more, so that the owner of a channel can take its client back
  // with an empty pointer and then close the channel.
  virtual void addSyncClient(std::shared_ptr<TarnelToSyncIf> client) = 0;

  // Direct; does nothing while no client is set.
  virtual void tarnelReady(const TarnelInfo& tarnelInfo) = 0;
  // Direct; the first call of every run.
  virtual void initFileSystemInfo(const NodeMetadata& rootNode,
                                  const std::vector<std::int64_t>& msyncCollection,
                                  const std::vector<MfoTreeItem>& mfoItemCollection,
                                  const std::vector<MfoTreeItem>& partialMfoCollection,
                                  const std::vector<std::int64_t>& detachedCollection) = 0;
  virtual void newEvent(const FileLevelEvent& event) = 0;
  virtual void fetchFolder(const FolderFetchParams& folderFetchParams) = 0;
  // Direct: the sync application's process id.
  virtual std::int32_t getSyncPid() = 0;
  // Sent as requestFileDownloadWithCookie when a cookie is given.
  virtual void requestFileDownload(std::int64_t requestId, std::int64_t itemInodeId, std::int64_t size,
                                   ItemType::type type, DownloadReason::type downloadReason,
                                   const std::string& processName, bool isDescendantOfRedirectedFolder,
                                   const std::optional<std::string>& cookie) = 0;
  virtual void cancelFileDownload(std::int64_t requestId, bool cancelMFODownloadsOnly) = 0;
  virtual void getThumbnailAsync(std::int64_t fileInodeId, std::int64_t size,
                                 ThumbnailFormat::type format) = 0;
  virtual void removeCachedThumbnail(std::int64_t fileInodeId, std::int64_t size,
                                     ThumbnailFormat::type format) = 0;
  virtual void pruneFolder(std::int64_t folderInodeId, std::int64_t pruneMarker,
                           PruneFolderReason::type pruneReason) = 0;
  virtual void notifyMarkForOffline(std::int64_t itemInodeId, ItemType::type itemType, bool state) = 0;
  virtual void retryFailedDownloads(const std::vector<DownloadErrorReason::type>& downloadReasons) = 0;
  virtual void promptUserBlockedProcess(const std::string& processName) = 0;
  virtual void notifyExclusiveFileHandleClosed(std::uint64_t inodeId) = 0;
  virtual void notifyFileOpenCloseStateChanged(InodeId inodeId, const boost::filesystem::path& path,
                                               FileOpenCloseState::type state) = 0;
  virtual void notifyCoAuthFileStateChanged(const std::string& url, CoAuthFileAction::type action) = 0;
  // Direct.
  virtual std::int64_t zipFolderContents(const std::string& contentPath, const std::string& pathToZip) = 0;
  // Direct.
  virtual std::int64_t unzipPackage(const std::string& contentPath, const std::string& pathToUnzip) = 0;
  // Direct.
  virtual CloudProviderIconAndMenu iconAndMenuForNodeMetadata(const NodeMetadata& nodeMetadata,
                                                              bool isMfo) = 0;
  virtual void getContextMenuForNodeMetadataAsync(const std::vector<NodeMetadata>& nodeMetadataList,
                                                  std::int64_t requestId, bool isMfo) = 0;
  virtual void getItemStateForNodeMetadataAsync(const NodeMetadata& nodeMetadata) = 0;
  virtual void sendConflictFsChangeNotification(const ConflictFsNotification& notification) = 0;
  // The inode is only logged; the notification alone is sent.
  virtual void sendStaleOfficeFileNotification(InodeId inodeId,
                                               const StaleOfficeFileNotification& notification) = 0;
  // Queued; the executor waits for the (empty) reply.
  virtual void performAction(const std::vector<NodeMetadata>& nodesMetadata,
                             CloudProviderContextMenuItem::type menuItem, const std::string& sourceType) = 0;
  virtual void notifyRenameBlocked(RenameBlockedReason::type reason, const std::string& filename) = 0;
  // Direct; no value when the sync application answers with an empty checksum.
  virtual std::optional<std::string> getKivItemChecksum(InodeId inodeId, ItemType::type itemType) = 0;
  virtual void getNormalizedPackageChecksumAsync(InodeId inodeId, std::int64_t requestId) = 0;
  virtual void reportSendFileDataAsyncStatus(std::int64_t requestId,
                                             const SendFileDataAsyncStatus& status) = 0;
  // The sync application's channel groups the statuses of chunks that arrive back to back: from
  // holdFileDataStatuses() until releaseFileDataStatuses(), reportSendFileDataAsyncStatus calls
  // are kept and then queued together, in their order, each still its own call. A sender that does
  // not group them queues each at once.
  virtual void holdFileDataStatuses() {}
  virtual void releaseFileDataStatuses() {}
  virtual void cfMigrationStarting() = 0;
  virtual void cfMigrationFinished() = 0;
  virtual void requestApprovalToDeleteFolderAsync(std::int64_t inodeId, const std::string& folderPath) = 0;
  virtual void cancelDeleteApprovalRequest(std::int64_t inodeId, const std::string& folderPath) = 0;
  virtual void openWebApp(const std::string& urlPath) = 0;
  virtual void showAboutDialog() = 0;
  virtual void showSearchUI() = 0;
  virtual void showKivDriveProblemItems() = 0;
  virtual void showTransfers() = 0;
  virtual void knownFolderRedirectionResult(KnownFolderRedirectionResultCode::type resultCode,
                                            const std::string& preservedContentPath) = 0;
  virtual void knownFolderRedirectionParentEvent(KnownFolderRedirectionParentEvent::type event) = 0;
};

}  // namespace kiv
