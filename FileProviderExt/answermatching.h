// Matches the sync application's late answers (search results, ensure-item outcomes) to the
// callers that wait for them, in whichever order request ids and answers arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FileProviderExt/fileprovideritem.h"
#include "FileProviderExt/fperror.h"
#include "item_types.h"
#include "platform/dispatch/queue.h"

namespace kiv::extension {

struct SearchPageResponse {
  int32_t requestId = 0;
  std::vector<std::shared_ptr<FileProviderItem>> items;
  bool hasMore = false;
};

// Makes the framework's items of search results; nullptr drops a result.
class SearchResultItemFactory {
 public:
  virtual ~SearchResultItemFactory() = default;
  virtual std::shared_ptr<FileProviderItem> makeFromResolvedSearchResult(
      const ResolvedSearchResult& result) = 0;
};

// -1004 with a description of its cause.
FpeError makeServerUnreachableError(const std::string& description);

// Completions run once each, never on the queue: on the thread that started the request (a
// refused request or an answer already buffered), on the thread that delivered the answer, or on
// the one that cancelled. Answers nobody waits for are kept, kMaxBufferedAnswers of each kind at
// most (the oldest goes first), until their request comes or a reset clears them.
class AnswerMatching {
 public:
  using SearchCompletion =
      std::function<void(const std::optional<SearchPageResponse>&, const std::optional<FpeError>&)>;
  using EnsureItemCompletion =
      std::function<void(std::optional<int32_t> code, const std::optional<FpeError>&)>;
  static constexpr std::size_t kMaxBufferedAnswers = 64;

  // `queue` is the IPC manager's, which guards the bookkeeping.
  AnswerMatching(std::shared_ptr<kp::dispatch::Queue> queue,
                 std::weak_ptr<SearchResultItemFactory> itemFactory);

  // Starts the search through `startSearch` (the sync application's performSearch; its failure
  // is thrown) and completes now when refused or already answered, else when the answer comes.
  // Returns the request id, by which a caller that stops waiting abandons the search.
  int32_t performSearch(const std::function<int32_t()>& startSearch, SearchCompletion completion);
  void handleSearchResponse(int32_t requestId, const ResolvedSearchResults& searchResults);
  // A waiter that gives up (a time-out) takes its completion back; false when it was not parked.
  bool abandonSearch(int32_t requestId);

  // The buffered code when the answer came first; otherwise parks the completion.
  std::optional<int32_t> awaitEnsureItemExistsForSearchResponse(int64_t requestId,
                                                                EnsureItemCompletion completion);
  void handleEnsureItemExistsForSearchResponse(int64_t requestId, int32_t code);
  bool abandonEnsureItem(int64_t requestId);

  // Fails every parked completion with `error` and drops the buffered answers.
  void cancelPendingSearchAndEnsureRequests(const FpeError& error);

 private:
  template <class Id, class Value>
  struct Buffer {
    std::map<Id, Value> values;
    std::deque<Id> order;  // arrival order, for dropping the oldest
    void put(Id id, Value value);
    std::optional<Value> take(Id id);
    void clear() {
      values.clear();
      order.clear();
    }
  };

  void deliverSearchResponse(int32_t requestId, const ResolvedSearchResults& searchResults,
                             const SearchCompletion& completion);

  const std::shared_ptr<kp::dispatch::Queue> queue_;
  const std::weak_ptr<SearchResultItemFactory> itemFactory_;
  // On queue_ only.
  std::map<int32_t, SearchCompletion> pendingSearches_;
  Buffer<int32_t, ResolvedSearchResults> bufferedSearchResponses_;
  std::map<int64_t, EnsureItemCompletion> pendingEnsureItemRequests_;
  Buffer<int64_t, int32_t> bufferedEnsureItemResponses_;
};

}  // namespace kiv::extension
