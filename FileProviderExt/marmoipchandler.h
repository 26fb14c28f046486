// The notification channel of the outside test client Marmo, opened only while config.plist sets
// "EnableMarmoIPC": Marmo posts a distributed notification asking whether the extension's
// thumbnails, an item's uploading state or an item's problem overlay are what it expects, and the
// handler answers with a notification whose name alone is the verdict. Requests are taken from,
// and answers sent to, processes of our own user only. A build configured without the channel
// (KIV_MARMO_IPC off) keeps the class but never observes nor posts anything.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FileProviderExt/fperror.h"
#include "fpenodemetadata_types.h"
#include "platform/dispatch/queue.h"
#include "platform/fileprovider/extension.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/progress.h"
#include "shared/threads/mutex.h"
#include "shell_types.h"

namespace kiv::platform::distnotify {
class Center;
}

namespace kiv::extension {

// The extension's side of the Marmo requests; the principal class implements it.
class MarmoToFpeDelegate {
 public:
  using LookupCompletion = kp::fileprovider::ReplicatedExtension::LookupCompletion;
  // The item, its image data or none, the error or none.
  using PerThumbnailCompletion = std::function<void(const kp::fileprovider::ItemIdentifier&,
                                                    std::optional<std::string>, std::optional<FpeError>)>;
  using ThumbnailsCompletion = std::function<void(std::optional<FpeError>)>;

  virtual ~MarmoToFpeDelegate() = default;
  // The framework's item lookup.
  virtual std::shared_ptr<kp::Progress> getFileProviderItem(
      const kp::fileprovider::ItemIdentifier& identifier, const kp::fileprovider::Request& request,
      LookupCompletion completion) = 0;
  // The engine's record of an inode; none when the engine cannot give it.
  virtual std::optional<TarnelToFpeNodeMetadata> getTarnelToFpeNodeMetadata(std::uint64_t inodeId) = 0;
  // The last thumbnail answer kept for an inode, or none.
  virtual std::optional<ThumbnailResponse> thumbnailResponse(std::int64_t inodeId) = 0;
  // The extension's own thumbnail fetch, whatever size would be asked.
  virtual std::shared_ptr<kp::Progress> fetchThumbnails(
      const std::vector<kp::fileprovider::ItemIdentifier>& itemIdentifiers,
      const PerThumbnailCompletion& perThumbnailCompletionHandler,
      const ThumbnailsCompletion& completionHandler) = 0;
};

// Made through std::make_shared only (its steps hold it weakly). Requests are first checked on the
// notification center's receiving thread; each step then runs on the global queue and every call
// into the delegate, every comparison and every answer after it on one serial queue of the
// handler's own, in request order. The slots are guarded by a mutex.
class MarmoIPCHandler : public std::enable_shared_from_this<MarmoIPCHandler> {
 public:
  static constexpr const char* kFetchThumbnail = "com.kiv.drive.fpe.fetchthumbnail";
  static constexpr const char* kGetItemUploadingStatus = "com.kiv.drive.fpe.getitemuploadingstatus";
  static constexpr const char* kGetItemHasProblemIconOverlay =
      "com.kiv.drive.fpe.getitemhasproblemiconoverlay";

  static constexpr const char* kThumbnailsMatched = "com.kiv.drive.fpe.checkthumbnails.matched";
  static constexpr const char* kThumbnailsDidNotMatch = "com.kiv.drive.fpe.checkthumbnails.didnotmatch";
  static constexpr const char* kThumbnailFailed = "com.kiv.drive.fpe.fetchthumbnail.failed";
  static constexpr const char* kUploadingStatusMatched = "com.kiv.drive.fpe.getitemuploadingstatus.matched";
  static constexpr const char* kUploadingStatusDidNotMatch =
      "com.kiv.drive.fpe.getitemuploadingstatus.didnotmatch";
  static constexpr const char* kUploadingStatusFailed = "com.kiv.drive.fpe.getitemuploadingstatus.failed";
  static constexpr const char* kProblemOverlayMatched =
      "com.kiv.drive.fpe.getitemhasproblemiconoverlay.matched";
  static constexpr const char* kProblemOverlayDidNotMatch =
      "com.kiv.drive.fpe.getitemhasproblemiconoverlay.didnotmatch";
  static constexpr const char* kProblemOverlayFailed =
      "com.kiv.drive.fpe.getitemhasproblemiconoverlay.failed";

  // Observes and posts on `center`, or on the process's default center when none is given; a given
  // center must outlive the handler.
  explicit MarmoIPCHandler(std::weak_ptr<MarmoToFpeDelegate> delegate,
                           kp::distnotify::Center* center = nullptr);
  MarmoIPCHandler(const MarmoIPCHandler&) = delete;
  MarmoIPCHandler& operator=(const MarmoIPCHandler&) = delete;

  // Registers the three observers, removing any registered before.
  void startListening();
  // Removes those that are registered.
  void stopListening();
  bool isListening() const;

  // The three requests, with the user info they came with (none when they had none).
  void receiveFetchThumbnail(const std::optional<kp::Dict>& userInfo);
  void receiveGetFileProviderItemUploadingStatus(const std::optional<kp::Dict>& userInfo);
  void receiveGetItemHasProblemIconOverlay(const std::optional<kp::Dict>& userInfo);

  // Whether the item's uploading error and flag are those expected: the trimmed description
  // contains the trimmed expected one (never an empty one) and the flags are equal.
  static bool checkIfUploadingStatusMatch(const FpeError& actualUploadingError,
                                          const std::string& expectedUploadingErrorDescription,
                                          bool actualIsUploaded, bool expectedIsUploaded);

 private:
  using Step = std::function<void(MarmoIPCHandler&, const std::shared_ptr<MarmoToFpeDelegate>&)>;

  // Runs `step` on the global queue unless the handler or its delegate is gone by then.
  void notifyDelegate(const char* name, Step step);
  void post(const char* name);

  void fetchThumbnailsTest(const std::vector<kp::fileprovider::ItemIdentifier>& inodeIDs,
                           const std::shared_ptr<kp::dispatch::Group>& dispatchGroup);
  void getThumbnailResponse(const std::vector<std::string>& inodeIDs, const kp::Dict& kivThumbnails,
                            const std::shared_ptr<MarmoToFpeDelegate>& delegate);
  void returnThumbnailResponse(bool thumbnailMatchesExpected, const std::string& inodeID,
                               bool thumbnailFetchNotSuccessful);
  void getFileProviderItemAndValidateUploadingStatus(const std::string& inodeID,
                                                     const std::string& expectedUploadingErrorDescription,
                                                     bool expectedIsUploaded,
                                                     const std::shared_ptr<MarmoToFpeDelegate>& delegate);
  void returnFileProviderItemUploadingStatus(const kp::fileprovider::ItemPtr& fileProviderItem,
                                             const std::string& expectedUploadingErrorDescription,
                                             bool expectedIsUploaded);
  void getItemAndValidateProblemIconOverlay(const std::string& inodeID, bool expectedHasProblemIconOverlay,
                                            const std::shared_ptr<MarmoToFpeDelegate>& delegate);

  const std::weak_ptr<MarmoToFpeDelegate> delegate_;
  kp::distnotify::Center* const center_;
  // Where the delegate is called and the answers are decided, one at a time.
  const std::shared_ptr<kp::dispatch::Queue> queue_;
  mutable Mutex mutex_;
  // Each observer's registration while it is registered.
  std::optional<std::uint64_t> marmoThumbnailObserver_ KIV_GUARDED_BY(mutex_);
  std::optional<std::uint64_t> marmoUploadingStatusObserver_ KIV_GUARDED_BY(mutex_);
  std::optional<std::uint64_t> marmoItemHasProblemIconOverlayObserver_ KIV_GUARDED_BY(mutex_);
};

}  // namespace kiv::extension
