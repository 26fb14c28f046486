// The bookkeeping between the framework's enumerators and the engine's answers: which observer
// waits for which page or change request, and what the framework gets when the engine answers.
//
// The engine answers every request once, later and on another channel, and its page answers do
// not say which page they answer. So each enumerator has at most one page request and one change
// request of a folder at the engine at a time, and the working set one of each in all: a request
// that would overlap a pending one is refused at registration (its observer ends with -1004, or
// -1002 for a change request, and nothing is sent), so that every answer finds its own observer;
// only a pending request sent on an engine link since replaced gives way to the new one.
// Every observer that is registered is ended exactly once: by the engine's answer, by a failed
// send, or by cancelAllPendingEnumerations().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "FileProviderExt/fperror.h"
#include "fpe_enumeration_types.h"
#include "platform/dispatch/queue.h"
#include "platform/fileprovider/extension.h"
#include "tarnel_fpe_types.h"

namespace kiv::extension {

class BaseFileProviderEnumerator;
class FileProviderItemFactory;
class IPCManager;
class IWorkItems;

// One pending page request.
struct EnumeratorInfo {
  std::shared_ptr<BaseFileProviderEnumerator> baseEnumerator;
  std::shared_ptr<kp::fileprovider::EnumerationObserver> enumerationObserver;
  std::int64_t pageMarker = 0;
  std::string enumeratorIdentifier;
  // The engine link the request went out on.
  std::weak_ptr<void> link;
};

// One pending change request.
struct ChangeEnumeratorInfo {
  std::shared_ptr<BaseFileProviderEnumerator> baseEnumerator;
  std::shared_ptr<kp::fileprovider::ChangeObserver> changeObserver;
  std::int64_t syncAnchor = 0;
  std::string enumeratorIdentifier;
  std::weak_ptr<void> link;
};

class EnumeratorManager : public std::enable_shared_from_this<EnumeratorManager> {
 public:
  // Monotonic seconds; the duration metrics read it.
  using Clock = std::function<double()>;

  // Without a clock, the steady clock.
  EnumeratorManager(std::shared_ptr<IPCManager> ipcManager, std::shared_ptr<IWorkItems> iWorkItems,
                    std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory,
                    kp::fileprovider::Domain domain, Clock clock = nullptr);
  EnumeratorManager(const EnumeratorManager&) = delete;
  EnumeratorManager& operator=(const EnumeratorManager&) = delete;

  // The serial queue "enumerator_manager": everything below but the enumerator factory and
  // cancelAllPendingEnumerations() runs on it, and so do the observers' calls made here.
  kp::dispatch::Queue& queue() { return *queue_; }
  // Runs `f` on queue() and returns its result; at once when already there (an observer that
  // asks for the next page from inside its callback).
  template <class F>
  auto onQueue(F&& f) -> decltype(f()) {
    if (queue_->isCurrent()) {
      return f();
    }
    return queue_->syncValue(std::forward<F>(f));
  }

  // The enumerator of a container, on the framework's thread. Throws FpeError: 3328 in
  // NSCocoaErrorDomain for the trash, the enumerator's construction error otherwise.
  std::shared_ptr<kp::fileprovider::Enumerator> enumeratorForContainerItemIdentifier(
      const std::string& containerItemIdentifier, const kp::fileprovider::Request& request);

  // Registration, right before the request is sent on `link` (the engine client). False when the
  // same enumerator (any enumerator, for the working set) has a request of that kind pending on
  // the same link: send nothing and end the observer with overlappingRequestError(). A pending
  // request that went out on a link since replaced will not be answered by the engine that took
  // it: it is ended with that error and the new one takes its place.
  bool addFolderEnumerationInfo(std::int64_t folderInodeId, const std::string& enumeratorIdentifier,
                                std::shared_ptr<BaseFileProviderEnumerator> baseEnumerator,
                                std::shared_ptr<kp::fileprovider::EnumerationObserver> observer,
                                std::int64_t pageMarker, std::weak_ptr<void> link = {});
  bool addFolderChangeEnumerationInfo(std::int64_t folderInodeId, const std::string& enumeratorIdentifier,
                                      std::shared_ptr<BaseFileProviderEnumerator> baseEnumerator,
                                      std::shared_ptr<kp::fileprovider::ChangeObserver> observer,
                                      std::int64_t syncAnchor, std::weak_ptr<void> link = {});
  bool addWorkingSetEnumerationInfo(const std::string& enumeratorIdentifier,
                                    std::shared_ptr<BaseFileProviderEnumerator> baseEnumerator,
                                    std::shared_ptr<kp::fileprovider::EnumerationObserver> observer,
                                    std::int64_t pageMarker, std::weak_ptr<void> link = {});
  bool addWorkingSetChangesEnumerationInfo(const std::string& enumeratorIdentifier,
                                           std::shared_ptr<BaseFileProviderEnumerator> baseEnumerator,
                                           std::shared_ptr<kp::fileprovider::ChangeObserver> observer,
                                           std::int64_t syncAnchor, std::weak_ptr<void> link = {});
  static FpeError overlappingRequestError(bool changeRequest);

  // Removal after a failed send. True when the request's own entry was still pending and is gone:
  // the caller ends the observer. False when an answer took it first (and ended the observer).
  bool removeFolderEnumeratorInfo(const EnumerationRequest& enumerationRequest,
                                  const std::shared_ptr<kp::fileprovider::EnumerationObserver>& observer);
  bool removeFolderChangeEnumeratorInfo(const ChangeEnumerationRequest& enumerationRequest,
                                        const std::shared_ptr<kp::fileprovider::ChangeObserver>& observer);
  bool removeActiveWorkingSetEnumeratorInfo(
      const std::shared_ptr<kp::fileprovider::EnumerationObserver>& observer);
  bool removeActiveWorkingSetChangesEnumeratorInfo(
      const std::shared_ptr<kp::fileprovider::ChangeObserver>& observer);

  // The engine's answers. An answer without its record, with a negative folder, or for no
  // pending request of its own is dropped with a log line.
  void reportFolderEnumerationResponse(const EnumerationResponse& enumerationResponse);
  void reportWorkingSetEnumerationResponse(const EnumerationResponse& enumerationResponse);
  void reportFolderChangeEnumerationResponse(const ChangeEnumerationResponse& enumerationResponse);
  void reportWorkingSetChangeEnumerationResponse(const ChangeEnumerationResponse& enumerationResponse);
  void reportFolderEnumerationError(const EnumerationRequest& enumerationRequest,
                                    EnumerationError::type errorCode);
  void reportWorkingSetEnumerationError(const EnumerationRequest& enumerationRequest,
                                        EnumerationError::type errorCode);
  void reportFolderChangeEnumerationError(const ChangeEnumerationRequest& enumerationRequest);
  void reportWorkingSetChangeEnumerationError(const ChangeEnumerationRequest& enumerationRequest);

  // Ends every pending observer with `error` and forgets them all (a reset: the engine will not
  // answer them). From any thread but queue()'s tasks, or on queue().
  void cancelAllPendingEnumerations(const FpeError& error);

  // The bookkeeping of one folder, for tests; on queue().
  std::optional<std::int64_t> folderEnumerationCount(std::int64_t folderInodeId) const;
  std::size_t pendingFolderEnumerations(std::int64_t folderInodeId) const;
  bool hasWorkingSetEnumeration() const { return workingSetEnumeration_.has_value(); }
  bool hasWorkingSetChangesEnumeration() const { return workingSetChangesEnumeration_.has_value(); }

 private:
  bool skipWhileDisconnected(const char* call) const;
  // Whether a pending request sent on `pending` must give way to one sent on `link`.
  static bool linkReplaced(const std::weak_ptr<void>& pending, const std::weak_ptr<void>& link);
  std::optional<EnumeratorInfo> getFolderEnumeratorInfo(std::int64_t folderInodeId,
                                                        const std::string& enumeratorIdentifier,
                                                        bool shouldRemove);
  std::optional<ChangeEnumeratorInfo> getFolderChangeEnumeratorInfo(std::int64_t folderInodeId,
                                                                    const std::string& enumeratorIdentifier);
  std::optional<EnumeratorInfo> getWorkingSetEnumeratorInfo(const std::string& enumeratorIdentifier);
  std::optional<ChangeEnumeratorInfo> getWorkingSetChangeEnumeratorInfo(
      const std::string& enumeratorIdentifier);
  void endFolderRun(std::int64_t folderInodeId);
  void processEnumeratedItems(const EnumerationResponse& enumerationResponse, bool workingSet,
                              const EnumeratorInfo& info);
  void processChangeEnumeratedItems(const ChangeEnumerationResponse& enumerationResponse, bool workingSet,
                                    const ChangeEnumeratorInfo& info);
  std::int64_t enumerationDurationMetric(bool workingSet, std::int64_t folderInodeId) const;
  std::int64_t changeEnumerationDurationMetric(bool workingSet, std::int64_t folderInodeId) const;
  std::int64_t minutesSince(std::optional<double> start) const;
  void sendMetrics(std::int64_t folderInodeId, std::int64_t minutes, const char* metricName,
                   std::optional<std::int64_t> pageCount);
  static void finishEnumeratingWithIPCError(kp::fileprovider::EnumerationObserver& observer,
                                            EnumerationError::type errorCode);

  const std::shared_ptr<IPCManager> ipcManager_;
  const std::shared_ptr<IWorkItems> iWorkItems_;
  const std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory_;
  const kp::fileprovider::Domain domain_;
  const std::shared_ptr<kp::dispatch::Queue> queue_;
  const Clock clock_;

  // On queue_ only, below.
  std::optional<EnumeratorInfo> workingSetEnumeration_;
  std::optional<ChangeEnumeratorInfo> workingSetChangesEnumeration_;
  // Folder inode -> enumerator identifier -> its pending request.
  std::unordered_map<std::int64_t, std::unordered_map<std::string, EnumeratorInfo>> folderEnumerations_;
  std::unordered_map<std::int64_t, std::unordered_map<std::string, ChangeEnumeratorInfo>>
      folderChangeEnumerations_;
  // Runs of a folder's listing in progress; the map of a folder lives as long as its count.
  std::unordered_map<std::int64_t, std::int64_t> folderEnumerationCount_;
  std::unordered_map<std::int64_t, double> folderEnumerationsTime_;
  std::unordered_map<std::int64_t, double> folderChangeEnumerationsTime_;
  double workingSetEnumerationTime_ = 0;
  double workingSetChangeEnumerationTime_ = 0;
};

}  // namespace kiv::extension
