/*
 * Pairs each answer with the caller waiting for it, whichever comes first. Both sides do the same
 * on the queue: look for the other half and, if it is absent, leave their own, a parked completion
 * or a buffered answer. Look-up and store share one queue block, so the two cannot miss each
 * other. Completions are taken out of the maps inside the block and run after it, so one that
 * starts a new request does not enter the queue from within itself. A reset empties both sides at
 * once.
 */
#include "FileProviderExt/answermatching.h"

#include <utility>

#include "FileProviderExt/fpelog.h"

namespace kiv::extension {

namespace fp = kiv::platform::fileprovider;

FpeError makeServerUnreachableError(const std::string& description) {
  return FpeError(fp::kFileProviderErrorDomain, fp::code::kServerUnreachable,
                  {{"NSLocalizedDescription", description}});
}

template <class Id, class Value>
void AnswerMatching::Buffer<Id, Value>::put(Id id, Value value) {
  // A repeated id replaces the value but keeps its first place in the order, so the deque lists
  // each key of the map exactly once.
  if (values.count(id) == 0) {
    order.push_back(id);
  }
  values[id] = std::move(value);
  // With 64 answers held, a new 65th id pushes out the one at the front, the oldest.
  while (values.size() > kMaxBufferedAnswers) {
    KIVFP_LOG_WARNING << "Dropping the unclaimed answer for requestId " << order.front();
    values.erase(order.front());
    order.pop_front();
  }
}

template <class Id, class Value>
std::optional<Value> AnswerMatching::Buffer<Id, Value>::take(Id id) {
  auto it = values.find(id);
  if (it == values.end()) {
    return std::nullopt;
  }
  Value value = std::move(it->second);
  values.erase(it);
  // Left behind, the id would be listed twice if it were buffered again, and the newer answer
  // would be dropped too early.
  std::erase(order, id);
  return value;
}

AnswerMatching::AnswerMatching(std::shared_ptr<kp::dispatch::Queue> queue,
                               std::weak_ptr<SearchResultItemFactory> itemFactory)
    : queue_(std::move(queue)), itemFactory_(std::move(itemFactory)) {}

int32_t AnswerMatching::performSearch(const std::function<int32_t()>& startSearch,
                                      SearchCompletion completion) {
  // Runs outside the queue and before anything is parked, so an exception from it leaves no waiter
  // behind.
  const int32_t requestId = startSearch();
  // Only negative ids mean refusal; 0 is an ordinary request id.
  if (requestId < 0) {
    completion(std::nullopt, makeServerUnreachableError("Engine rejected search request"));
    return requestId;
  }
  // The answer may have arrived since startSearch returned. The completion is copied when parked,
  // not moved, because the buffered case still needs it below.
  auto early = queue_->syncValue([&]() -> std::optional<ResolvedSearchResults> {
    auto buffered = bufferedSearchResponses_.take(requestId);
    if (!buffered) {
      pendingSearches_[requestId] = completion;
    }
    return buffered;
  });
  if (early) {
    deliverSearchResponse(requestId, *early, completion);
  }
  return requestId;
}

void AnswerMatching::handleSearchResponse(int32_t requestId, const ResolvedSearchResults& searchResults) {
  auto completion = queue_->syncValue([&]() -> SearchCompletion {
    auto it = pendingSearches_.find(requestId);
    if (it == pendingSearches_.end()) {
      // Stores a copy, since the reference is the caller's and the answer may have to wait long
      // after this call.
      bufferedSearchResponses_.put(requestId, searchResults);
      return nullptr;
    }
    SearchCompletion taken = std::move(it->second);
    // Removed before it runs, so a second answer with the same id is buffered and cannot run the
    // completion again.
    pendingSearches_.erase(it);
    return taken;
  });
  if (!completion) {
    KIVFP_LOG_INFO << "Buffered early search response for requestId " << requestId
                   << "; awaiting performSearch reconciliation";
    return;
  }
  deliverSearchResponse(requestId, searchResults, completion);
}

bool AnswerMatching::abandonSearch(int32_t requestId) {
  // True means the completion will not run. False can also mean that an answer has just taken it
  // and is running it now.
  return queue_->syncValue([&] { return pendingSearches_.erase(requestId) > 0; });
}

void AnswerMatching::deliverSearchResponse(int32_t requestId, const ResolvedSearchResults& searchResults,
                                           const SearchCompletion& completion) {
  if (searchResults.code != 0) {
    KIVFP_LOG_WARNING << "Search request " << requestId << " failed with engine code " << searchResults.code;
    // Each failure has the same error code and differs only in its description; code 7 gives
    // "Search failed (engine code 7)".
    const std::string text = searchResults.code == 1 ? "Search failed: offline"
                             : searchResults.code == 2
                                 ? "Search failed: timed out"
                                 : "Search failed (engine code " + std::to_string(searchResults.code) + ")";
    completion(std::nullopt, makeServerUnreachableError(text));
    return;
  }
  SearchPageResponse page;
  page.requestId = requestId;
  page.hasMore = searchResults.hasMore;
  // The lock keeps the factory alive for the whole loop. Without a factory the caller still gets a
  // page, empty but with its hasMore flag, and no error.
  if (auto factory = itemFactory_.lock()) {
    for (const ResolvedSearchResult& result : searchResults.results) {
      // Dropped results are not replaced, so a page can hold fewer items than the answer had, even
      // none while hasMore is true.
      if (auto item = factory->makeFromResolvedSearchResult(result)) {
        page.items.push_back(std::move(item));
      }
    }
  } else {
    KIVFP_LOG_ERROR << "FileProviderItemFactory missing on IPCManager; dropping "
                    << searchResults.results.size() << " search result(s) for requestId " << requestId;
  }
  completion(page, std::nullopt);
}

std::optional<int32_t> AnswerMatching::awaitEnsureItemExistsForSearchResponse(
    int64_t requestId, EnsureItemCompletion completion) {
  // Unlike performSearch, a buffered answer is returned and the completion is not run; the caller
  // must act on the returned code itself.
  return queue_->syncValue([&] {
    auto buffered = bufferedEnsureItemResponses_.take(requestId);
    if (!buffered) {
      pendingEnsureItemRequests_[requestId] = std::move(completion);
    }
    return buffered;
  });
}

void AnswerMatching::handleEnsureItemExistsForSearchResponse(int64_t requestId, int32_t code) {
  auto completion = queue_->syncValue([&]() -> EnsureItemCompletion {
    auto it = pendingEnsureItemRequests_.find(requestId);
    if (it == pendingEnsureItemRequests_.end()) {
      bufferedEnsureItemResponses_.put(requestId, code);
      return nullptr;
    }
    EnsureItemCompletion taken = std::move(it->second);
    pendingEnsureItemRequests_.erase(it);
    return taken;
  });
  if (!completion) {
    KIVFP_LOG_INFO << "Buffered early ensureItemExistsForSearch response for requestId " << requestId
                   << "; awaiting reconciliation";
    return;
  }
  // The code is handed on as it came, zero or not; the error is set only by a reset.
  completion(code, std::nullopt);
}

bool AnswerMatching::abandonEnsureItem(int64_t requestId) {
  return queue_->syncValue([&] { return pendingEnsureItemRequests_.erase(requestId) > 0; });
}

void AnswerMatching::cancelPendingSearchAndEnsureRequests(const FpeError& error) {
  std::map<int32_t, SearchCompletion> searches;
  std::map<int64_t, EnsureItemCompletion> ensures;
  // Once the maps are swapped out, no answer can find these waiters, so each is failed just once.
  // A request made by one of the completions below parks in the emptied maps and outlives this
  // reset.
  queue_->sync([&] {
    searches.swap(pendingSearches_);
    ensures.swap(pendingEnsureItemRequests_);
    bufferedSearchResponses_.clear();
    bufferedEnsureItemResponses_.clear();
  });
  if (!searches.empty() || !ensures.empty()) {
    KIVFP_LOG_INFO << "Cancelling " << searches.size() << " pending search and " << ensures.size()
                   << " ensure-item completion(s) with error: " << error.what();
  }
  for (auto& [id, completion] : searches) {
    completion(std::nullopt, error);
  }
  for (auto& [id, completion] : ensures) {
    completion(std::nullopt, error);
  }
}

}  // namespace kiv::extension
