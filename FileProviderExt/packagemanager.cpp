/*
 * Has the engine zip package folders and unpack downloaded archives, and matches its later answers
 * to the requests. A request sends the call, stores an entry under the id the engine returns, and
 * comes back; the matching response method looks the id up, reports the result and cleans up the
 * source. Zip results go to the continuation stored with the request, unzip results to the content
 * fetcher, which is held weakly. Both maps and the fetcher pointer are touched only on the serial
 * queue_, while the IPC client and the temporary folder are read on the queues of their own
 * managers.
 */
#include "FileProviderExt/packagemanager.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>
#include <vector>

#include "FileProviderExt/domainmanager.h"
#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/fperror.h"
#include "FileProviderExt/ipcmanager.h"
#include "FileProviderExt/temporarypaths.h"

namespace kiv::extension {

namespace fs = std::filesystem;

namespace {

// The canonical text of a fresh random UUID, upper-case as the system writes it.
std::string freshUuid() {
  std::string text = boost::uuids::to_string(boost::uuids::random_generator()());
  // The lambda takes unsigned char because std::toupper is undefined for negative values other
  // than EOF, which a plain char could hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

}  // namespace

PackageManager::PackageManager(std::shared_ptr<IPCManager> ipcManager,
                               std::shared_ptr<DomainManager> domainManager)
    : ipcManager_(std::move(ipcManager)),
      domainManager_(std::move(domainManager)),
      queue_(kp::dispatch::Queue::serial("com.kiv.desktop.package_manager")) {}

void PackageManager::setContentFetcher(std::weak_ptr<PackageUnzipReceiver> contentFetcher) {
  // Capturing the argument by reference works because sync returns only after the block has run.
  queue_->sync([&] { contentFetcher_ = std::move(contentFetcher); });
}

// Gives null once the receiver is gone, so callers test the result. Don't call it from a block
// already on queue_: a nested sync on a serial dispatch queue deadlocks.
std::shared_ptr<PackageUnzipReceiver> PackageManager::contentFetcher() {
  return queue_->syncValue([this] { return contentFetcher_.lock(); });
}

std::optional<fs::path> PackageManager::temporaryDirectory() {
  return domainManager_->queue().syncValue([this] { return domainManager_->domainTempDir(); });
}

// Only makes up a path, the temporary folder plus a UUID; nothing is created on disk here.
// unzipPackage relies on this shape when it takes parent_path() to get the folder back.
std::optional<fs::path> PackageManager::generateUniqueTempDirNameForPackage() {
  const std::optional<fs::path> folder = temporaryDirectory();
  if (!folder) {
    KIVFP_LOG_ERROR << "Could not get the temporary folder";
    return std::nullopt;
  }
  return *folder / freshUuid();
}

// Failure is logged and not returned, so a leftover file doesn't change the outcome of the zip or
// unzip. Without a temporary folder nothing is removed.
void PackageManager::cleanUp(const std::string& path, const std::string& what) {
  const std::optional<fs::path> folder = temporaryDirectory();
  const std::optional<std::string> error =
      folder ? removeInside(*folder, path) : std::optional<std::string>("no temporary folder");
  if (error) {
    KIVFP_LOG_WARNING << "Failed to clean up the original " << what << ": " << path << " Error " << *error;
  } else {
    KIVFP_LOG_DEBUG << "Cleaned up the original " << what << ": " << path;
  }
}

// A failure before the request is registered is answered through continuation.failed at once.
// Otherwise the continuation waits in zipRequests_ for the response, a reused id or a
// cancellation.
void PackageManager::zipFolderContents(OperationType::type completionOperation,
                                       std::shared_ptr<FpeNodeMetadata> fpeNodeMetadata,
                                       ZipContinuation continuation) {
  const bool hasContentPath = fpeNodeMetadata && fpeNodeMetadata->__isset.contentPath;
  const std::string contentPath = hasContentPath ? fpeNodeMetadata->contentPath : std::string();
  KIVFP_LOG_INFO << "Request to zip " << (hasContentPath ? contentPath : "<empty>")
                 << " (inode: " << (fpeNodeMetadata ? fpeNodeMetadata->inodeId : 0) << ")";
  std::shared_ptr<TarnelIPC> client;
  try {
    client = ipcManager_->queue().syncValue([this] { return ipcManager_->getFpeToTarnelClient(); });
  } catch (...) {
    KIVFP_LOG_ERROR << "Could not get tarnel IPC: Error " << errorText(std::current_exception());
    continuation.failed(fpeNodeMetadata);
    return;
  }
  const std::optional<fs::path> zipSysPath = generateUniqueTempDirNameForPackage();
  if (!zipSysPath) {
    KIVFP_LOG_ERROR << "Could not generate temporary package name";
    continuation.failed(fpeNodeMetadata);
    return;
  }
  std::exception_ptr failure;
  std::optional<ZipPackageInfo> replaced;
  // The engine call and the insertion share one block on queue_. A response that arrives on
  // another thread at once has to wait for the block to end, and then finds its id; with the
  // insertion in a later block it could be dropped as unknown.
  queue_->sync([&] {
    try {
      const auto requestId =
          static_cast<std::uint64_t>(client->zipFolderContents(contentPath, zipSysPath->string()));
      ZipPackageInfo info;
      info.completionOperation = completionOperation;
      info.fpeNodeMetadata = fpeNodeMetadata;
      info.zipSysPath = zipSysPath->string();
      info.packageSysPath = contentPath;
      // Moved only after the engine call has returned, so if that call throws, the continuation is
      // still whole for the failed() below.
      info.continuation = std::move(continuation);
      if (const auto it = zipRequests_.find(requestId); it != zipRequests_.end()) {
        // The old entry is only moved out here; its continuation runs after the block, off queue_.
        replaced = std::move(it->second);
        it->second = std::move(info);
      } else {
        zipRequests_.emplace(requestId, std::move(info));
      }
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) {
    KIVFP_LOG_ERROR << "Failed to send zipFolder request to tarnel: Error " << errorText(failure);
    continuation.failed(fpeNodeMetadata);
  }
  // An id the engine gave twice: the request it replaced is answered now, so that it is answered.
  if (replaced) {
    KIVFP_LOG_ERROR << "The engine reused a pending zip request id; failing the earlier request";
    replaced->continuation.failed(replaced->fpeNodeMetadata);
  }
}

// The entry leaves the map in the same block that finds it, so a second response with the same id
// finds nothing and the continuation isn't run twice.
void PackageManager::zipFolderContentsResponse(std::uint64_t zipRequestId,
                                               ZipUnzipErrorReason::type errorCode,
                                               const std::string& contentHash) {
  std::optional<ZipPackageInfo> info;
  queue_->sync([&] {
    if (const auto it = zipRequests_.find(zipRequestId); it != zipRequests_.end()) {
      info = std::move(it->second);
      zipRequests_.erase(it);
    }
  });
  if (!info) {
    KIVFP_LOG_ERROR << "zipRequestId: " << zipRequestId << " isn't included in zipRequests map";
    return;
  }
  KIVFP_LOG_INFO << "Package zip request " << zipRequestId
                 << " completed with error code: " << static_cast<int>(errorCode);
  // The package's folder as the request named it, whatever the metadata says by now.
  if (!info->packageSysPath.empty()) {
    cleanUp(info->packageSysPath, "package folder");
  }
  if (errorCode != ZipUnzipErrorReason::NONE) {
    KIVFP_LOG_ERROR << "Zip request with requestId: " << zipRequestId
                    << " returned errorCode: " << static_cast<int>(errorCode);
    info->continuation.failed(info->fpeNodeMetadata);
    return;
  }
  info->contentHash = contentHash;
  // The metadata now names the archive instead of the folder, and must do so before succeeded()
  // receives it. The object is shared, so other holders see the new path too.
  info->fpeNodeMetadata->__set_contentPath(info->zipSysPath);
  info->continuation.succeeded(info->completionOperation, info->fpeNodeMetadata, info->contentHash);
}

// The caller gets no return value: failures before or during the send reach the content fetcher
// under the inode id, and so does the later answer from unzipPackageResponse.
void PackageManager::unzipPackage(std::uint64_t inodeId, const std::string& srcContentSysPath) {
  KIVFP_LOG_INFO << "Request to extract " << srcContentSysPath << " (inode: " << inodeId << ") as a package";
  // With the fetcher gone there is nobody to tell, and the failure is just dropped.
  const auto fail = [&] {
    if (const auto fetcher = contentFetcher()) {
      fetcher->reportPackageUnzipFailed(inodeId);
    }
  };
  std::shared_ptr<TarnelIPC> client;
  try {
    client = ipcManager_->queue().syncValue([this] { return ipcManager_->getFpeToTarnelClient(); });
  } catch (...) {
    KIVFP_LOG_ERROR << "Could not get tarnel IPC Error " << errorText(std::current_exception());
    fail();
    return;
  }
  const std::optional<fs::path> destination = generateUniqueTempDirNameForPackage();
  if (!destination) {
    KIVFP_LOG_ERROR << "Could not generate temporary package name";
    fail();
    return;
  }
  // The engine named the downloaded file; it is unpacked and later removed only when it is a file
  // of the domain's temporary folder.
  if (!isRegularFileInside(destination->parent_path(), srcContentSysPath)) {
    KIVFP_LOG_ERROR << "Refusing to extract " << srcContentSysPath
                    << ": not a file inside the temporary folder reached without a link";
    fail();
    return;
  }
  std::exception_ptr failure;
  std::optional<UnzipPackageInfo> replaced;
  queue_->sync([&] {
    try {
      KIVFP_LOG_INFO << "Sending request to unzip " << srcContentSysPath << " to " << destination->string();
      const int64_t requestId = client->unzipPackage(srcContentSysPath, destination->string());
      KIVFP_LOG_INFO << "Package unzip request for inode " << inodeId << " returned request ID " << requestId;
      // The destination is kept for the success report and the source for the cleanup, since the
      // response brings only the id and an error code.
      UnzipPackageInfo info{inodeId, destination->string(), srcContentSysPath};
      // The engine returns a signed id, but responses look it up unsigned, so the key is converted
      // the same way.
      if (const auto it = unzipRequests_.find(static_cast<std::uint64_t>(requestId));
          it != unzipRequests_.end()) {
        // Stores the new request and hands back the old one in one step; emplace would have left
        // the old entry in place.
        replaced = std::exchange(it->second, std::move(info));
      } else {
        unzipRequests_.emplace(static_cast<std::uint64_t>(requestId), std::move(info));
      }
      KIVFP_LOG_DEBUG << "Began tracking unzip request " << requestId << " for item identifier " << inodeId;
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) {
    KIVFP_LOG_ERROR << "Could not send package unzip request to tarnel Error " << errorText(failure);
    // Called after the block, because fail() goes through contentFetcher(), which itself syncs
    // onto queue_.
    fail();
  }
  if (replaced) {
    KIVFP_LOG_ERROR << "The engine reused a pending unzip request id; failing the earlier fetch";
    if (const auto fetcher = contentFetcher()) {
      // Reports the inode of the earlier request, not the one passed to this call, which is now
      // tracked under the id.
      fetcher->reportPackageUnzipFailed(replaced->inodeId);
    }
  }
}

void PackageManager::unzipPackageResponse(std::uint64_t requestId, ZipUnzipErrorReason::type errorCode) {
  std::optional<UnzipPackageInfo> info;
  queue_->sync([&] {
    if (const auto it = unzipRequests_.find(requestId); it != unzipRequests_.end()) {
      // Copied, not moved: the entry stays in the map while the fetcher is told, and
      // pendingUnzipRequests() still counts it until the erase below.
      info = it->second;
    }
  });
  if (!info) {
    KIVFP_LOG_WARNING << "Unknown unzip request for request ID " << requestId << ", ignoring";
    return;
  }
  KIVFP_LOG_INFO << "Package unzip request " << requestId
                 << " completed with error code: " << static_cast<int>(errorCode);
  // Without a fetcher the report is skipped, but the entry is still erased and the archive cleaned
  // up.
  if (const auto fetcher = contentFetcher()) {
    if (errorCode != ZipUnzipErrorReason::NONE) {
      fetcher->reportPackageUnzipFailed(info->inodeId);
    } else {
      fetcher->reportPackageUnzipSucceeded(info->inodeId, info->destUnzipSysPath);
    }
  }
  queue_->sync([&] { unzipRequests_.erase(requestId); });
  KIVFP_LOG_DEBUG << "Stopped tracking unzip request for request ID: " << requestId;
  // The archive is cleaned up after a failed unzip as well. The unpacked copy has its own path,
  // which was handed to the fetcher.
  cleanUp(info->srcUnzipSysPath, "zipped package");
}

// Fails what is pending on this side and empties both maps; no call goes to the engine. An answer
// that still comes for one of these ids is then unknown, so it is logged and ignored.
void PackageManager::cancelAllPendingZipUnzipRequests() {
  KIVFP_LOG_DEBUG << "Cancelling all pending zip/unzip requests";
  queue_->sync([&] {
    for (auto& [id, info] : zipRequests_) {
      info.continuation.failed(info.fpeNodeMetadata);
    }
    zipRequests_.clear();
  });
  queue_->sync([&] {
    // Locks the weak pointer directly, since this block already runs on queue_ and
    // contentFetcher() would sync onto it again. One lock keeps the fetcher alive through the
    // loop.
    const auto fetcher = contentFetcher_.lock();
    for (const auto& [id, info] : unzipRequests_) {
      if (fetcher) {
        fetcher->reportPackageUnzipFailed(info.inodeId);
      }
    }
    unzipRequests_.clear();
  });
}

// A snapshot taken on queue_; the number may have changed by the time the caller reads it.
std::size_t PackageManager::pendingZipRequests() {
  return queue_->syncValue([this] { return zipRequests_.size(); });
}

std::size_t PackageManager::pendingUnzipRequests() {
  return queue_->syncValue([this] { return unzipRequests_.size(); });
}

}  // namespace kiv::extension
