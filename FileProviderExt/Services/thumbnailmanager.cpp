#include "FileProviderExt/Services/thumbnailmanager.h"

#include <utility>

#include "FileProviderExt/fpelog.h"

namespace kiv::extension {

ThumbnailManager::ThumbnailManager(std::shared_ptr<IPCManager> ipcManager,
                                   std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory)
    : ipcManager_(std::move(ipcManager)),
      fileProviderItemFactory_(std::move(fileProviderItemFactory)),
      requestQueue_(kp::dispatch::Queue::serial("thumbnail_request_manager")),
      responseQueue_(kp::dispatch::Queue::serial("thumbnail_response_manager")) {}

std::shared_ptr<kp::Progress> ThumbnailManager::fetchThumbnails(
    const std::vector<kp::fileprovider::ItemIdentifier>& itemIdentifiers, ThumbnailSize,
    const PerThumbnailCompletion& perThumbnailCompletionHandler,
    const ThumbnailsCompletion& completionHandler) {
  auto progress = std::make_shared<kp::Progress>(static_cast<std::int64_t>(itemIdentifiers.size()));
  KIVFP_LOG_INFO << "Thumbnails are not available; answering " << itemIdentifiers.size()
                 << " items without an image";
  std::int64_t done = 0;
  for (const auto& identifier : itemIdentifiers) {
    perThumbnailCompletionHandler(identifier, std::nullopt, std::nullopt);
    progress->setCompletedUnitCount(++done);
  }
  completionHandler(std::nullopt);
  return progress;
}

std::optional<ThumbnailResponse> ThumbnailManager::thumbnailResponse(std::uint64_t) {
  return responseQueue_->syncValue([] { return std::optional<ThumbnailResponse>(); });
}

void ThumbnailManager::thumbnailResponseHandler(const std::string& requestID, const FileInfo&, std::int64_t,
                                                const ThumbnailResponse&) {
  KIVFP_LOG_WARNING << "No thumbnail request waits for " << requestID;
}

}  // namespace kiv::extension
