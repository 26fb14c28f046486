// System search through the sync application. KivSearchEnumerator sends a string search after a
// short debounce, waits for the late answer with a time-out, drops searches that a newer one has
// overtaken and hands the results to the framework's observer; UnsupportedSearchEnumerator answers
// every request with an empty, final page.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "FileProviderExt/answermatching.h"
#include "FileProviderExt/fperror.h"
#include "platform/fileprovider/extension.h"
#include "shared/threads/mutex.h"

namespace kiv::extension {

class FileProviderItemFactory;
class IPCManager;
class ThumbnailManager;

// The one process-wide counter of first-page searches: a search is overtaken as soon as the
// counter no longer holds the value its own first page raised it to.
class SearchDebounceCoordinator {
 public:
  static SearchDebounceCoordinator& shared();
  std::int64_t raise();
  std::int64_t current();

 private:
  Mutex lock_;
  std::int64_t generation_ KIV_GUARDED_BY(lock_) = 0;
};

// The page that the framework hands back for more results.
struct SearchPageToken {
  std::int32_t requestId = 0;
  std::int64_t pageIndex = 0;
};

// What a search waits for: a page, a failure, or its own cancellation.
struct SearchCancelled {};
using SearchOutcome = std::variant<SearchPageResponse, FpeError, SearchCancelled>;

// Hands one outcome to one waiter, whichever of the two comes first; the waiter is called exactly
// once, with the first outcome that meets it, never under the lock.
template <class Result>
class ContinuationBox {
 public:
  using Continuation = std::function<void(Result)>;
  void setContinuation(Continuation continuation) {
    MutexLock lock(lock_);
    if (done_) {
      return;
    }
    if (pendingResult_) {
      Result result = std::move(*pendingResult_);
      pendingResult_.reset();
      done_ = true;
      lock.unlock();
      continuation(std::move(result));
      return;
    }
    continuation_ = std::move(continuation);
  }
  // False when the outcome came too late to be used.
  bool resume(Result result) {
    MutexLock lock(lock_);
    if (done_) {
      return false;
    }
    if (!continuation_) {
      pendingResult_ = std::move(result);
      return true;
    }
    Continuation continuation = std::move(continuation_);
    continuation_ = nullptr;
    done_ = true;
    lock.unlock();
    continuation(std::move(result));
    return true;
  }

 private:
  Mutex lock_;
  Continuation continuation_ KIV_GUARDED_BY(lock_);
  std::optional<Result> pendingResult_ KIV_GUARDED_BY(lock_);
  bool done_ KIV_GUARDED_BY(lock_) = false;
};

class UnsupportedSearchEnumerator final : public kp::fileprovider::SearchEnumerator {
 public:
  void enumerateSearchResults(std::shared_ptr<kp::fileprovider::SearchObserver> observer,
                              const kp::fileprovider::Page& page) override;
  void invalidate() override {}
};

// Called on the framework's threads; starts, replaces or cancels its one page task and never
// waits. Each observer handed in is finished exactly once: a page replaced by a newer one, or
// cancelled by invalidate(), finishes with an empty, final page.
class KivSearchEnumerator final : public kp::fileprovider::SearchEnumerator,
                                  public std::enable_shared_from_this<KivSearchEnumerator> {
 public:
  static constexpr std::uint64_t kInitialSearchTimeoutNanoseconds = 30'000'000'000;
  static constexpr std::uint64_t kDebounceIntervalNanoseconds = 300'000'000;
  static constexpr std::size_t kMinimumQueryLength = 2;
  static constexpr std::int64_t kMaximumPageSize = 50;

  KivSearchEnumerator(kp::fileprovider::StringSearchRequest request, std::shared_ptr<IPCManager> ipcManager,
                      std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory,
                      std::shared_ptr<ThumbnailManager> thumbnailManager,
                      std::uint64_t initialSearchTimeoutNanoseconds = kInitialSearchTimeoutNanoseconds,
                      std::uint64_t debounceIntervalNanoseconds = kDebounceIntervalNanoseconds);
  ~KivSearchEnumerator() override;

  void enumerateSearchResults(std::shared_ptr<kp::fileprovider::SearchObserver> observer,
                              const kp::fileprovider::Page& page) override;
  void invalidate() override;

  static kp::fileprovider::Page encodePage(const SearchPageToken& token);
  // Empty page: the first page. Throws the -1004 error for a page that is not a token.
  static SearchPageToken decodePage(const kp::fileprovider::Page& page);
  // The items that can be shown as results (non-null), in order.
  static std::vector<kp::fileprovider::ItemPtr> fileProviderSearchResults(
      const std::vector<std::shared_ptr<FileProviderItem>>& items, bool hasMore);

  class SearchTask;

 private:
  void runFirstPage(const std::shared_ptr<SearchTask>& task);
  void deliver(const std::shared_ptr<SearchTask>& task, const SearchPageResponse& response);

  const kp::fileprovider::StringSearchRequest request_;
  const std::shared_ptr<IPCManager> ipcManager_;
  const std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory_;
  const std::shared_ptr<ThumbnailManager> thumbnailManager_;
  const std::uint64_t initialSearchTimeoutNanoseconds_;
  const std::uint64_t debounceIntervalNanoseconds_;
  Mutex mutex_;
  std::shared_ptr<SearchTask> searchTask_ KIV_GUARDED_BY(mutex_);
};

}  // namespace kiv::extension
