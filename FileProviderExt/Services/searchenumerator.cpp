/*
 * Answers the framework's search requests page by page. A first page waits out a debounce
 * interval, checks that no newer search has begun, and then asks the sync application; answer,
 * timeout, failure and cancellation all meet in the task's box. A process-wide generation number
 * tells overtaken searches, also those of other enumerators, while each enumerator keeps one
 * current SearchTask and cancels the one before. The task's finish claim ensures that an observer
 * is finished once, although several threads may try.
 */
#include "FileProviderExt/Services/searchenumerator.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "FileProviderExt/Services/thumbnailmanager.h"
#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/ipcmanager.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/text.h"
#include "shared/threads/mutex.h"

namespace kiv::extension {

namespace fp = kiv::platform::fileprovider;
namespace dispatch = kiv::platform::dispatch;

namespace {

// The outer error says the server is unreachable, with the given description; the actual cause
// travels as the description of an underlying Cocoa error.
FpeError tokenError(const std::string& description, const std::string& cause) {
  auto error = makeServerUnreachableError(description);
  error.setUnderlying(
      std::make_shared<FpeError>(fp::kCocoaErrorDomain, 4864,
                                 std::map<std::string, std::string>{{fp::kLocalizedDescriptionKey, cause}}));
  return error;
}

}  // namespace

// --- the coordinator ---

SearchDebounceCoordinator& SearchDebounceCoordinator::shared() {
  static SearchDebounceCoordinator coordinator;
  return coordinator;
}

// The returned number identifies the caller's search for as long as nobody raises again. If search
// A gets 5 and B then gets 6, A later finds current() at 6 and knows that it was overtaken.
std::int64_t SearchDebounceCoordinator::raise() {
  MutexLock lock(lock_);
  return ++generation_;
}

std::int64_t SearchDebounceCoordinator::current() {
  MutexLock lock(lock_);
  return generation_;
}

// --- one page's work ---

// The observer of one page request and the state of its work. Whoever claims the finish first
// (the answer, an overtaking search, a cancellation) finishes the observer; nobody else does.
class KivSearchEnumerator::SearchTask {
 public:
  SearchTask(std::string query, SearchPageToken token, bool firstPage, std::int64_t pageSize,
             std::int64_t generation, std::shared_ptr<fp::SearchObserver> observer)
      : query(std::move(query)),
        token(token),
        firstPage(firstPage),
        pageSize(pageSize),
        generation(generation),
        observer(std::move(observer)) {}

  const std::string query;
  const SearchPageToken token;
  const bool firstPage;
  const std::int64_t pageSize;
  const std::int64_t generation;
  const std::shared_ptr<fp::SearchObserver> observer;
  // Shared because the answer callback of performSearch keeps the box without keeping the task.
  const std::shared_ptr<ContinuationBox<SearchOutcome>> box =
      std::make_shared<ContinuationBox<SearchOutcome>>();

  bool isCancelled() {
    MutexLock lock(mutex_);
    return cancelled_;
  }
  // True for the one caller that may finish the observer.
  bool claimFinish() {
    MutexLock lock(mutex_);
    // exchange returns the old value, so the first caller sees false and wins; later callers see
    // true and must leave the observer alone.
    return !std::exchange(finished_, true);
  }
  // Ends the page: the observer gets an empty, final page, the waiting search its cancellation.
  void cancel() {
    bool finish = false;
    {
      MutexLock lock(mutex_);
      cancelled_ = true;
      finish = !std::exchange(finished_, true);
    }
    // Called after the lock is released: the continuation runs giveUp(), which locks mutex_
    // itself. It is resumed even when the finish was already claimed, so a search still waiting is
    // let go.
    box->resume(SearchCancelled{});
    if (finish) {
      KIVFP_LOG_INFO << "Search cancelled for query: '" << query << "'";
      dispatch::Queue::global().async(
          [observer = observer] { observer->finishEnumeratingUpToPage(std::nullopt); });
    }
  }
  // The sync application's request id once performSearch has returned; whether the caller should
  // withdraw it because the search ended without its answer.
  bool setRequestId(std::int32_t id) {
    MutexLock lock(mutex_);
    requestId_ = id;
    return gaveUp_;
  }
  std::optional<std::int32_t> giveUp() {
    MutexLock lock(mutex_);
    gaveUp_ = true;
    return requestId_;
  }

 private:
  Mutex mutex_;
  bool cancelled_ KIV_GUARDED_BY(mutex_) = false;
  bool finished_ KIV_GUARDED_BY(mutex_) = false;
  bool gaveUp_ KIV_GUARDED_BY(mutex_) = false;
  std::optional<std::int32_t> requestId_ KIV_GUARDED_BY(mutex_);
};

// --- the unsupported enumerator ---

void UnsupportedSearchEnumerator::enumerateSearchResults(std::shared_ptr<fp::SearchObserver> observer,
                                                         const fp::Page&) {
  observer->didEnumerateSearchResults({});
  observer->finishEnumeratingUpToPage(std::nullopt);
}

// --- the enumerator ---

KivSearchEnumerator::KivSearchEnumerator(fp::StringSearchRequest request,
                                         std::shared_ptr<IPCManager> ipcManager,
                                         std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory,
                                         std::shared_ptr<ThumbnailManager> thumbnailManager,
                                         std::uint64_t initialSearchTimeoutNanoseconds,
                                         std::uint64_t debounceIntervalNanoseconds)
    : request_(std::move(request)),
      ipcManager_(std::move(ipcManager)),
      fileProviderItemFactory_(std::move(fileProviderItemFactory)),
      thumbnailManager_(std::move(thumbnailManager)),
      initialSearchTimeoutNanoseconds_(initialSearchTimeoutNanoseconds),
      debounceIntervalNanoseconds_(debounceIntervalNanoseconds) {}

KivSearchEnumerator::~KivSearchEnumerator() {
  // Released without invalidate(): the page still running is ended all the same.
  if (searchTask_) {
    searchTask_->cancel();
  }
}

// Every path finishes the observer or hands it to a SearchTask that will. A page token that cannot
// be decoded and a query that is too short are answered at once, without touching the task that is
// running.
void KivSearchEnumerator::enumerateSearchResults(std::shared_ptr<fp::SearchObserver> observer,
                                                 const fp::Page& page) {
  KIVFP_LOG_DEBUG << "enumerateSearchResults - query: '" << request_.query << "'";
  const std::string query = kp::text::trimWhitespaceAndNewlines(request_.query);
  SearchPageToken token;
  try {
    token = decodePage(page);
  } catch (const FpeError& e) {
    observer->finishEnumeratingWithError(frameworkError(e));
    return;
  }
  const bool firstPage = page.empty();
  auto& coordinator = SearchDebounceCoordinator::shared();
  // Raised before the length check, so shortening the text below the minimum also makes earlier
  // searches obsolete. Later pages carry 0, which is never compared.
  const std::int64_t generation = firstPage ? coordinator.raise() : 0;
  const auto length = kp::text::characterCount(query);
  if (length < kMinimumQueryLength) {
    KIVFP_LOG_DEBUG << "Query length " << length << " below minimum " << kMinimumQueryLength
                    << ", returning empty results";
    observer->didEnumerateSearchResults({});
    observer->finishEnumeratingUpToPage(std::nullopt);
    return;
  }
  // Has to be asked before the observer is moved into the task below.
  const std::int64_t wished = observer->maximumNumberOfResultsPerPage();
  // A wish of zero, a negative one, or one at or above the maximum becomes kMaximumPageSize;
  // anything between is taken as it is.
  const std::int64_t pageSize = wished >= 1 && wished < kMaximumPageSize ? wished : kMaximumPageSize;

  auto task =
      std::make_shared<SearchTask>(query, token, firstPage, pageSize, generation, std::move(observer));
  std::shared_ptr<SearchTask> previous;
  {
    MutexLock lock(mutex_);
    // Only the swap happens under the lock. The old task is cancelled afterwards, because cancel()
    // runs its continuation, which calls the IPC manager.
    previous = std::exchange(searchTask_, task);
  }
  if (previous) {
    previous->cancel();
  }
  std::weak_ptr<KivSearchEnumerator> weak = weak_from_this();
  if (!firstPage) {
    // Later pages never reach the sync application: the first page's hasMore only makes the
    // framework ask once more, and it gets this empty, final page.
    dispatch::Queue::global().async([weak, task] {
      if (auto self = weak.lock(); self && !task->isCancelled()) {
        self->deliver(task, SearchPageResponse{task->token.requestId, {}, false});
      }
    });
    return;
  }
  // The timer holds the enumerator weakly, so waiting does not prolong its life. If it has gone by
  // then, its destructor has cancelled the task and the observer is already taken care of.
  dispatch::Queue::global().asyncAfter(std::chrono::nanoseconds(debounceIntervalNanoseconds_), [weak, task] {
    if (auto self = weak.lock(); self && !task->isCancelled()) {
      self->runFirstPage(task);
    }
  });
}

// The continuation is installed first, then the timeout is armed and only then the request is
// sent, since both of these resume the box.
void KivSearchEnumerator::runFirstPage(const std::shared_ptr<SearchTask>& task) {
  auto& coordinator = SearchDebounceCoordinator::shared();
  if (coordinator.current() != task->generation) {
    KIVFP_LOG_INFO << "Search debounced (superseded) for query: '" << task->query << "'";
    if (task->claimFinish()) {
      task->observer->finishEnumeratingUpToPage(std::nullopt);
    }
    return;
  }

  std::weak_ptr<KivSearchEnumerator> weak = weak_from_this();
  // Captured separately from the enumerator, because a cancellation from the destructor still has
  // to withdraw the request when the weak reference can no longer be locked.
  const std::shared_ptr<IPCManager> ipcManager = ipcManager_;
  task->box->setContinuation([weak, task, ipcManager](SearchOutcome outcome) {
    // Any outcome but an answer ends the wait, so the request is withdrawn if its id is known;
    // otherwise setRequestId() below tells this function to do it.
    if (!std::holds_alternative<SearchPageResponse>(outcome)) {
      if (auto requestId = task->giveUp()) {
        ipcManager->abandonSearch(*requestId);
      }
    }
    if (std::holds_alternative<SearchCancelled>(outcome)) {
      return;  // the cancellation finished the observer
    }
    // Off the thread that delivered the answer: the steps below call the sync application.
    dispatch::Queue::global().async([weak, task, outcome = std::move(outcome)] {
      if (task->isCancelled()) {
        return;
      }
      if (const auto* error = std::get_if<FpeError>(&outcome)) {
        if (task->claimFinish()) {
          task->observer->finishEnumeratingWithError(frameworkError(*error));
        }
        return;
      }
      const auto& response = std::get<SearchPageResponse>(outcome);
      // Compared a second time because a newer search may have begun while the sync application
      // was working; the check at the start covers only the debounce interval.
      if (SearchDebounceCoordinator::shared().current() != task->generation) {
        KIVFP_LOG_INFO << "Search results discarded (superseded) for query: '" << task->query << "'";
        if (task->claimFinish()) {
          task->observer->finishEnumeratingUpToPage(std::nullopt);
        }
        return;
      }
      auto self = weak.lock();
      if (!self) {
        return;  // its destruction cancelled the page
      }
      if (self->thumbnailManager_) {
        // Thumbnail work for the items of an earlier search goes before new results are shown.
        self->thumbnailManager_->cancelAllThumbnailWork();
      }
      self->deliver(task, response);
    });
  });

  std::weak_ptr<ContinuationBox<SearchOutcome>> box = task->box;
  // The weak reference lets the box go as soon as the search is over instead of keeping it until
  // the timeout.
  dispatch::Queue::global().asyncAfter(std::chrono::nanoseconds(initialSearchTimeoutNanoseconds_), [box] {
    if (auto b = box.lock()) {
      b->resume(makeServerUnreachableError("Search request timed out"));
    }
  });
  try {
    const auto requestId = ipcManager_->performSearch(
        task->query, task->pageSize, [box = task->box](const auto& page, const auto& error) {
          // A reply with neither page nor error still resumes the box with an error, so the search
          // does not have to wait for its timeout.
          if (page) {
            box->resume(*page);
          } else {
            box->resume(error.value_or(makeServerUnreachableError("Search task group returned no result")));
          }
        });
    // True when a cancellation or the timeout came before the id was known; the continuation could
    // not withdraw the request then.
    if (task->setRequestId(requestId)) {
      ipcManager_->abandonSearch(requestId);
    }
  } catch (const FpeError& e) {
    // A request that fails to start takes the same way as a failed answer, so the continuation
    // remains the one place that reports errors of a first page.
    task->box->resume(e);
  } catch (const std::exception& e) {
    task->box->resume(makeServerUnreachableError(e.what()));
  }
}

// Results go out only after the finish is claimed, so a page cancelled a moment earlier shows
// nothing. With more to come, the next page's token keeps the request id and counts up: request 7
// at pageIndex 0 gives {"pageIndex":1,"requestId":7}. The framework returns that token to
// enumerateSearchResults().
void KivSearchEnumerator::deliver(const std::shared_ptr<SearchTask>& task,
                                  const SearchPageResponse& response) {
  if (!task->claimFinish()) {
    return;
  }
  task->observer->didEnumerateSearchResults(fileProviderSearchResults(response.items, response.hasMore));
  if (!response.hasMore) {
    task->observer->finishEnumeratingUpToPage(std::nullopt);
    return;
  }
  try {
    task->observer->finishEnumeratingUpToPage(encodePage({response.requestId, task->token.pageIndex + 1}));
  } catch (const FpeError& e) {
    // The results have already been handed over here; an error still ends the enumeration, which
    // would otherwise stay open.
    task->observer->finishEnumeratingWithError(frameworkError(e));
  }
}

void KivSearchEnumerator::invalidate() {
  KIVFP_LOG_DEBUG
      << "KivSearchEnumerator invalidated, cancelling in-flight search task and engine thumbnail work";
  std::shared_ptr<SearchTask> task;
  {
    MutexLock lock(mutex_);
    // Taken out under the lock and cancelled outside it. A second call, or the destructor, finds
    // no task left and does not cancel it again.
    task = std::exchange(searchTask_, nullptr);
  }
  if (task) {
    task->cancel();
  }
  if (thumbnailManager_) {
    thumbnailManager_->cancelEngineOnlyThumbnailWork();
  }
}

fp::Page KivSearchEnumerator::encodePage(const SearchPageToken& token) {
  try {
    return nlohmann::json{{"requestId", token.requestId}, {"pageIndex", token.pageIndex}}.dump();
  } catch (const std::exception& e) {
    KIVFP_LOG_ERROR << "Search pagination token encoding failed: " << e.what();
    throw tokenError("Search pagination token could not be encoded", e.what());
  }
}

// An empty page means the first one and gives a default token. A missing key, text that is no JSON
// and a non-integer value such as 1.5 or "1" all throw inside the try block, so the caller sees a
// single kind of error.
SearchPageToken KivSearchEnumerator::decodePage(const fp::Page& page) {
  if (page.empty()) {
    return {};
  }
  try {
    const auto json = nlohmann::json::parse(page);
    const auto& requestId = json.at("requestId");
    const auto& pageIndex = json.at("pageIndex");
    if (!requestId.is_number_integer() || !pageIndex.is_number_integer()) {
      throw std::invalid_argument("requestId and pageIndex must be integers");
    }
    const auto id = requestId.get<std::int64_t>();
    // Checked before narrowing: 3000000000 is a valid JSON integer but exceeds the 32-bit maximum
    // of 2147483647, and the cast would turn it into a different id.
    if (id < INT32_MIN || id > INT32_MAX) {
      throw std::out_of_range("requestId out of range");
    }
    return {static_cast<std::int32_t>(id), pageIndex.get<std::int64_t>()};
  } catch (const std::exception& e) {
    KIVFP_LOG_ERROR << "Search pagination token decoding failed: " << e.what();
    throw tokenError("Search pagination token could not be decoded", e.what());
  }
}

// Keeps the order and leaves out null items: of ten items with two nulls, eight are returned and a
// warning counts the two. hasMore is used for the log only.
std::vector<fp::ItemPtr> KivSearchEnumerator::fileProviderSearchResults(
    const std::vector<std::shared_ptr<FileProviderItem>>& items, bool hasMore) {
  std::vector<fp::ItemPtr> kept;
  for (const auto& item : items) {
    if (item) {
      kept.push_back(item);
    }
  }
  if (kept.size() != items.size()) {
    KIVFP_LOG_WARNING << "Search dropped " << items.size() - kept.size()
                      << " item(s) not conforming to NSFileProviderSearchResult (page had " << items.size()
                      << ", emitting " << kept.size() << ")";
  }
  KIVFP_LOG_DEBUG << "Search returned " << kept.size()
                  << " results, hasMore: " << (hasMore ? "true" : "false");
  return kept;
}

}  // namespace kiv::extension
