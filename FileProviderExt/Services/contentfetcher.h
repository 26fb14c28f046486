// Fetches the contents of the drive's files for the framework. Not built yet: every fetch is
// answered "server unreachable" (-1004), so that the system tries again later, and reports of
// the engine about fetches find none waiting.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FileProviderExt/fperror.h"
#include "FileProviderExt/packagemanager.h"
#include "fpenodemetadata_types.h"
#include "platform/dispatch/queue.h"
#include "platform/fileprovider/extension.h"
#include "platform/foundation/progress.h"
#include "tarnel_fpe_types.h"

namespace kiv::extension {

class FileProviderItemFactory;
class IPCManager;

// Thread-safe. Every completion runs exactly once.
class ContentFetcher : public PackageUnzipReceiver, public std::enable_shared_from_this<ContentFetcher> {
 public:
  // The contents' file, the item, the error.
  using FetchCompletion = std::function<void(std::optional<std::filesystem::path>, kp::fileprovider::ItemPtr,
                                             std::optional<FpeError>)>;

  ContentFetcher(std::shared_ptr<IPCManager> ipcManager,
                 std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory);
  ContentFetcher(const ContentFetcher&) = delete;
  ContentFetcher& operator=(const ContentFetcher&) = delete;

  // Set by the extension after creation: the package manager unzips downloaded packages; the
  // handler runs whenever a cancellation has failed any fetch.
  void setPackageManager(std::shared_ptr<PackageManager> packageManager);
  std::shared_ptr<PackageManager> packageManager() const;
  void setDownloadsDrainedHandler(std::function<void()> handler);
  bool hasDownloadsDrainedHandler() const;

  std::shared_ptr<kp::Progress> fetchItemContentsAsync(
      const kp::fileprovider::ItemIdentifier& itemIdentifier,
      const std::optional<kp::fileprovider::ItemVersion>& requestedVersion,
      const kp::fileprovider::Request& request, FetchCompletion completionHandler);
  // Fails every waiting fetch with `error`; then, when there was any, runs the drained handler.
  void cancelAllPendingDownloads(const FpeError& error);

  // The engine's reports on a fetch of `inodeId`.
  void reportFetchItemContentsError(std::uint64_t inodeId, FetchItemContentsError::type error);
  void reportFetchItemContentsComplete(const TarnelToFpeNodeMetadata& tarnelToFpeNodeMetadata,
                                       const std::string& sysPath);
  void reportFetchItemContentsProgress(std::uint64_t inodeId, std::uint64_t bytesCompleted,
                                       std::uint64_t totalBytes);

  void reportPackageUnzipSucceeded(std::uint64_t inodeId, const std::string& unzippedPackageSysPath) override;
  void reportPackageUnzipFailed(std::uint64_t inodeId) override;

 private:
  const std::shared_ptr<IPCManager> ipcManager_;
  const std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory_;
  const std::shared_ptr<kp::dispatch::Queue> queue_;
  const std::shared_ptr<kp::dispatch::Queue> namesQueue_;
  mutable std::mutex mutex_;  // guards the two fields below
  std::shared_ptr<PackageManager> packageManager_;
  std::function<void()> downloadsDrainedHandler_;
};

}  // namespace kiv::extension
