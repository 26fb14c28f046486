// Thumbnails of the drive's files, asked of the sync application. Not built yet: a request gets
// no image for any of its items and completes without error, and no answer is kept.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FileProviderExt/fperror.h"
#include "platform/dispatch/queue.h"
#include "platform/fileprovider/fileprovider.h"
#include "platform/foundation/progress.h"
#include "shell_types.h"

namespace kiv::extension {

class FileProviderItemFactory;
class IPCManager;

struct ThumbnailSize {
  double width = 0;
  double height = 0;
};

// Thread-safe. Each handler of a request runs exactly once per item (per-thumbnail) or once in
// all (completion).
class ThumbnailManager {
 public:
  // The item, its image data or none, the error or none.
  using PerThumbnailCompletion = std::function<void(const kp::fileprovider::ItemIdentifier&,
                                                    std::optional<std::string>, std::optional<FpeError>)>;
  using ThumbnailsCompletion = std::function<void(std::optional<FpeError>)>;

  ThumbnailManager(std::shared_ptr<IPCManager> ipcManager,
                   std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory);
  ThumbnailManager(const ThumbnailManager&) = delete;
  ThumbnailManager& operator=(const ThumbnailManager&) = delete;

  std::shared_ptr<kp::Progress> fetchThumbnails(
      const std::vector<kp::fileprovider::ItemIdentifier>& itemIdentifiers, ThumbnailSize requestedSize,
      const PerThumbnailCompletion& perThumbnailCompletionHandler,
      const ThumbnailsCompletion& completionHandler);
  // The answer last stored for an inode; read on the response queue.
  std::optional<ThumbnailResponse> thumbnailResponse(std::uint64_t inodeId);
  // A returnThumbnail answer of the sync application for a waiting request.
  void thumbnailResponseHandler(const std::string& requestID, const FileInfo& fileInfo, std::int64_t size,
                                const ThumbnailResponse& thumbnail);

 private:
  const std::shared_ptr<IPCManager> ipcManager_;
  const std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory_;
  const std::shared_ptr<kp::dispatch::Queue> requestQueue_;
  const std::shared_ptr<kp::dispatch::Queue> responseQueue_;
};

}  // namespace kiv::extension
