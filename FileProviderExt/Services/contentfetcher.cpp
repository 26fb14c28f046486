#include "FileProviderExt/Services/contentfetcher.h"

#include <utility>

#include "FileProviderExt/fpelog.h"

namespace kiv::extension {

ContentFetcher::ContentFetcher(std::shared_ptr<IPCManager> ipcManager,
                               std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory)
    : ipcManager_(std::move(ipcManager)),
      fileProviderItemFactory_(std::move(fileProviderItemFactory)),
      queue_(kp::dispatch::Queue::serial("com.kiv.desktop.content_fetcher")),
      namesQueue_(kp::dispatch::Queue::serial("com.kiv.desktop.content_fetcher_names")) {}

void ContentFetcher::setPackageManager(std::shared_ptr<PackageManager> packageManager) {
  std::lock_guard<std::mutex> lock(mutex_);
  packageManager_ = std::move(packageManager);
}

std::shared_ptr<PackageManager> ContentFetcher::packageManager() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packageManager_;
}

void ContentFetcher::setDownloadsDrainedHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  downloadsDrainedHandler_ = std::move(handler);
}

bool ContentFetcher::hasDownloadsDrainedHandler() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<bool>(downloadsDrainedHandler_);
}

std::shared_ptr<kp::Progress> ContentFetcher::fetchItemContentsAsync(
    const kp::fileprovider::ItemIdentifier& itemIdentifier,
    const std::optional<kp::fileprovider::ItemVersion>&, const kp::fileprovider::Request&,
    FetchCompletion completionHandler) {
  auto progress = std::make_shared<kp::Progress>(100);
  KIVFP_LOG_WARNING << "Fetching contents is not available; " << itemIdentifier
                    << " is answered as server unreachable";
  completionHandler(std::nullopt, nullptr, FpeError::serverUnreachable());
  return progress;
}

void ContentFetcher::cancelAllPendingDownloads(const FpeError&) {
  KIVFP_LOG_INFO << "Canceling pending downloads";
  // No fetch ever waits here yet, so there is nothing to fail and nothing drained.
}

void ContentFetcher::reportFetchItemContentsError(std::uint64_t inodeId, FetchItemContentsError::type) {
  KIVFP_LOG_ERROR << "Unknown inode ID: " << inodeId;
}

void ContentFetcher::reportFetchItemContentsComplete(const TarnelToFpeNodeMetadata& tarnelToFpeNodeMetadata,
                                                     const std::string&) {
  KIVFP_LOG_ERROR << "Unknown inode ID: " << tarnelToFpeNodeMetadata.tarnelNodeMetadata.inodeId;
}

void ContentFetcher::reportFetchItemContentsProgress(std::uint64_t inodeId, std::uint64_t, std::uint64_t) {
  KIVFP_LOG_ERROR << "Unknown inode ID: " << inodeId;
}

void ContentFetcher::reportPackageUnzipSucceeded(std::uint64_t inodeId, const std::string&) {
  KIVFP_LOG_ERROR << "Unknown inode ID: " << inodeId;
}

void ContentFetcher::reportPackageUnzipFailed(std::uint64_t inodeId) {
  KIVFP_LOG_ERROR << "Package unzip failed, calling completion handler with offline error";
  KIVFP_LOG_ERROR << "Unknown inode ID: " << inodeId;
}

}  // namespace kiv::extension
