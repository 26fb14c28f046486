// Packages cross the link to the engine as one zipped file: the package manager asks the engine to
// zip a package's folder before its upload and to unzip a downloaded package, and keeps each
// request until the engine's answer comes or the extension resets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "fpenodemetadata_types.h"
#include "platform/dispatch/queue.h"
#include "shared_types.h"
#include "tarnel_types.h"

namespace kiv::extension {

class DomainManager;
class IPCManager;

// The item manager's side of a zip. The framework request that the zip serves (its item, fields,
// progress and completion) stays with the item manager, held by these two continuations; the
// package manager calls exactly one of them, exactly once.
struct ZipContinuation {
  // ItemManager.reportPackageZipFailed: the request completes with -1004.
  std::function<void(const std::shared_ptr<FpeNodeMetadata>& fpeNodeMetadata)> failed;
  // ItemManager.reportPackageZipSucceeded: the metadata's contentPath names the zipped file; the
  // item manager checks it, sets the size and, when `contentHash` is not empty, the checksum, and
  // sends the creation or modification with `completionOperation`.
  std::function<void(OperationType::type completionOperation,
                     const std::shared_ptr<FpeNodeMetadata>& fpeNodeMetadata, const std::string& contentHash)>
      succeeded;
};

// A pending zip request.
struct ZipPackageInfo {
  OperationType::type completionOperation = OperationType::CREATE;
  // The item's metadata to be sent to the engine; its contentPath names the package's folder until
  // the zip is done.
  std::shared_ptr<FpeNodeMetadata> fpeNodeMetadata;
  // Where the engine writes the zipped file.
  std::string zipSysPath;
  // The package's folder as it was when the request went out: the one path the answer removes.
  std::string packageSysPath;
  ZipContinuation continuation;
  // Empty when recorded; the hash that counts is the one in the engine's answer.
  std::string contentHash;
};

// A pending unzip request.
struct UnzipPackageInfo {
  std::uint64_t inodeId = 0;
  std::string destUnzipSysPath;  // the folder the engine unzips into
  std::string srcUnzipSysPath;   // the zipped file that was downloaded
};

// The content fetcher's side of an unzip.
class PackageUnzipReceiver {
 public:
  virtual ~PackageUnzipReceiver() = default;
  // The pending fetch of `inodeId` completes with the unzipped folder, which it now owns.
  virtual void reportPackageUnzipSucceeded(std::uint64_t inodeId,
                                           const std::string& unzippedPackageSysPath) = 0;
  // The pending fetch of `inodeId` fails with -1004.
  virtual void reportPackageUnzipFailed(std::uint64_t inodeId) = 0;
};

// Requests come from any thread; the engine's answers come from the system's global queue.
// queue() serialises the two maps and holds each request's engine call, so that an answer is
// looked up only after its request is recorded.
//
// Every path the package manager removes or hands to the engine lies strictly inside the domain's
// temporary directory and is reached from it without a symbolic link; a removal deletes the exact
// path of its own request, never following a link.
class PackageManager {
 public:
  PackageManager(std::shared_ptr<IPCManager> ipcManager, std::shared_ptr<DomainManager> domainManager);
  PackageManager(const PackageManager&) = delete;
  PackageManager& operator=(const PackageManager&) = delete;

  // Set once, right after creation: the content fetcher refers to the package manager too.
  void setContentFetcher(std::weak_ptr<PackageUnzipReceiver> contentFetcher);

  kp::dispatch::Queue& queue() { return *queue_; }

  // Sends the zip request of the package folder named by the metadata's contentPath and records
  // it; a failure before the engine returns an id calls continuation.failed at once.
  void zipFolderContents(OperationType::type completionOperation,
                         std::shared_ptr<FpeNodeMetadata> fpeNodeMetadata, ZipContinuation continuation);
  void zipFolderContentsResponse(std::uint64_t zipRequestId, ZipUnzipErrorReason::type errorCode,
                                 const std::string& contentHash);

  // Sends the unzip request of the downloaded zipped file and records it; a failure before the
  // engine returns an id fails the fetch at once.
  void unzipPackage(std::uint64_t inodeId, const std::string& srcContentSysPath);
  void unzipPackageResponse(std::uint64_t requestId, ZipUnzipErrorReason::type errorCode);

  // At a reset: fails every pending request once and forgets them all. Later answers for them find
  // nothing and change nothing.
  void cancelAllPendingZipUnzipRequests();

  // A fresh path in the domain's temporary directory (nothing is created), or none without one.
  std::optional<std::filesystem::path> generateUniqueTempDirNameForPackage();

  // The pending requests, for tests and diagnostics.
  std::size_t pendingZipRequests();
  std::size_t pendingUnzipRequests();

 private:
  std::shared_ptr<PackageUnzipReceiver> contentFetcher();
  std::optional<std::filesystem::path> temporaryDirectory();
  // Removes `path`, which must lie strictly inside the domain's temporary directory; logs `what`.
  void cleanUp(const std::string& path, const std::string& what);

  const std::shared_ptr<IPCManager> ipcManager_;
  const std::shared_ptr<DomainManager> domainManager_;
  const std::shared_ptr<kp::dispatch::Queue> queue_;
  // On queue_ only.
  std::map<std::uint64_t, ZipPackageInfo> zipRequests_;
  std::map<std::uint64_t, UnzipPackageInfo> unzipRequests_;
  std::weak_ptr<PackageUnzipReceiver> contentFetcher_;
};

}  // namespace kiv::extension
