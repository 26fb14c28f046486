/*
 * Turns each request into one call on the sync application's client, and each answer into one call
 * on the request's delegate. An answer is first checked for its kind, then the delegate is locked,
 * and the boolean that results tells the manager whether to keep the request; a wrong kind or a
 * vanished delegate therefore ends it. Time-outs that reuse the answer's delegate method pass an
 * empty list or path with a fixed code. The delegate's return value has no effect then, as the
 * manager has already removed the request.
 */
#include "ui/IPC/itemrequests.h"

#include "shared/logging/lumlog.h"
#include "ui/IPC/kivipc.h"

namespace kiv::ui {

namespace {

// The record when the answer is one of its kind with its list; nothing otherwise.
template <class Results>
const Results* resultsOf(const AsyncResponse& response) {
  // A list that was set but is empty still counts as an answer, with 0 results; only a list that
  // was never set is refused.
  const auto* results = std::get_if<Results>(&response);
  return results && results->__isset.results ? results : nullptr;
}

// For log lines only. The three plain structs give just their name, so no path or image bytes are
// logged through here; a new alternative in the variant needs a logText overload or a branch of
// its own.
std::string describe(const AsyncResponse& response) {
  return std::visit(
      [](const auto& answer) -> std::string {
        using T = std::decay_t<decltype(answer)>;
        if constexpr (std::is_same_v<T, SysPathResponse>) {
          return "SysPathResponse";
        } else if constexpr (std::is_same_v<T, ThumbnailResponse>) {
          return "ThumbnailResponse";
        } else if constexpr (std::is_same_v<T, OpenFilesResponse>) {
          return "OpenFilesResponse";
        } else {
          return logText(answer);
        }
      },
      response);
}

}  // namespace

// In the initializers the parameters hide the members of the same name, so each std::move takes
// from the parameter.
SearchRequest::SearchRequest(std::weak_ptr<SearchRequestDelegate> delegate, std::string terms,
                             std::int32_t maxResults, ItemIdentifier kivItemId)
    : delegate(std::move(delegate)),
      terms(std::move(terms)),
      maxResults(maxResults),
      kivItemId(std::move(kivItemId)) {}

std::int32_t SearchRequest::performRequest(UIToSyncConnection& client) {
  LUM_LOG_INFO << "Search - term: \"" << terms << "\", max results: " << maxResults;
  // If the call throws, requestId stays unset and the exception goes on to the manager, which logs
  // it and files nothing.
  requestId = client.call([&](auto& c) { return c.search(terms, kivItemId, maxResults); });
  return *requestId;
}

bool SearchRequest::handleResponse(const AsyncResponse& response) {
  const auto* results = resultsOf<uiipc::SearchResults>(response);
  if (!results) {
    LUM_LOG_ERROR << "Unexpected response to search request: " << describe(response);
    return false;
  }
  // The locked pointer keeps the delegate alive during the call; a null one gives false, and the
  // manager forgets the search.
  auto target = delegate.lock();
  return target && target->searchRequest(*this, results->results, static_cast<std::int32_t>(results->code));
}

// A search for 25 results that goes unanswered reaches the delegate as 0 results with code 2.
void SearchRequest::handleTimeout() {
  if (auto target = delegate.lock()) {
    target->searchRequest(*this, {}, kItemRequestTimedOut);
  }
}

SearchMoreRequest::SearchMoreRequest(std::weak_ptr<SearchMoreRequestDelegate> delegate,
                                     std::int32_t requestId, std::int32_t maxResults)
    : delegate(std::move(delegate)), requestId(requestId), maxResults(maxResults) {}

// Drops the id the call returns and gives back the search's own, so the manager files this object
// in the search's place. With a search under id 7, searchMore(7, 20) is sent, 7 is returned, and
// the next answer for 7 comes here.
std::int32_t SearchMoreRequest::performRequest(UIToSyncConnection& client) {
  LUM_LOG_INFO << "Search More - requestId: \"" << requestId << "\", max results: " << maxResults;
  client.call([&](auto& c) { return c.searchMore(requestId, maxResults); });
  return requestId;
}

// A further page arrives in the same record type as the first; which request is filed under the id
// decides whose delegate method hears it.
bool SearchMoreRequest::handleResponse(const AsyncResponse& response) {
  const auto* results = resultsOf<uiipc::SearchResults>(response);
  if (!results) {
    LUM_LOG_ERROR << "Unexpected response to search request: " << describe(response);
    return false;
  }
  auto target = delegate.lock();
  return target &&
         target->searchMoreRequest(*this, results->results, static_cast<std::int32_t>(results->code));
}

void SearchMoreRequest::handleTimeout() {
  if (auto target = delegate.lock()) {
    target->searchMoreRequest(*this, {}, kItemRequestTimedOut);
  }
}

RecentsRequest::RecentsRequest(std::weak_ptr<RecentsRequestDelegate> delegate)
    : delegate(std::move(delegate)) {}

// The id is stored for the delegate to read and returned for the manager to file under; a throwing
// call leaves requestId empty.
std::int32_t RecentsRequest::performRequest(UIToSyncConnection& client) {
  LUM_LOG_INFO << "performRequest Recents";
  const std::int32_t id = client.call([](auto& c) { return c.recents(); });
  requestId = id;
  return id;
}

bool RecentsRequest::handleResponse(const AsyncResponse& response) {
  const auto* results = resultsOf<uiipc::RecentsResults>(response);
  if (!results) {
    LUM_LOG_ERROR << "Unexpected response to recents request: " << describe(response);
    return false;
  }
  auto target = delegate.lock();
  return target && target->recentsRequest(*this, results->results, static_cast<std::int32_t>(results->code));
}

// Shares code 2 with the searches.
void RecentsRequest::handleTimeout() {
  if (auto target = delegate.lock()) {
    target->recentsRequest(*this, {}, kItemRequestTimedOut);
  }
}

FolderChildrenRequest::FolderChildrenRequest(std::weak_ptr<FolderChildrenRequestDelegate> delegate,
                                             ItemIdentifier itemId)
    : delegate(std::move(delegate)), itemId(std::move(itemId)) {}

// The id is not stored in the request, so a delegate has to recognise the answer by the request
// object or its itemId.
std::int32_t FolderChildrenRequest::performRequest(UIToSyncConnection& client) {
  LUM_LOG_INFO << "FolderChildren - itemId: \"" << logText(itemId);
  return client.call([&](auto& c) { return c.getFolderChildren(itemId); });
}

// Only the list is checked for being set; the code and folderFetchRequired are passed on as they
// stand in the record.
bool FolderChildrenRequest::handleResponse(const AsyncResponse& response) {
  const auto* results = resultsOf<uiipc::FolderChildrenResults>(response);
  if (!results) {
    LUM_LOG_ERROR << "Unexpected response to folder children request: " << describe(response);
    return false;
  }
  auto target = delegate.lock();
  return target &&
         target->folderChildrenRequest(*this, results->results, static_cast<std::int32_t>(results->code),
                                       results->folderFetchRequired);
}

// Without an answer the fetch flag is given as false, so code 5 is what distinguishes this from an
// empty folder.
void FolderChildrenRequest::handleTimeout() {
  if (auto target = delegate.lock()) {
    target->folderChildrenRequest(*this, {}, kFolderChildrenTimedOut, false);
  }
}

SysPathRequest::SysPathRequest(std::weak_ptr<SysPathRequestDelegate> delegate, ItemIdentifier fileId,
                               bool openInShell)
    : delegate(std::move(delegate)), fileId(std::move(fileId)), openInShell(openInShell) {}

std::int32_t SysPathRequest::performRequest(UIToSyncConnection& client) {
  LUM_LOG_INFO << "SysPath Request for: " << logText(fileId);
  // openInShell is not part of the call; it waits in the request until the answer is handed over.
  return client.call([&](auto& c) { return c.sysPath(fileId); });
}

// A non-zero return code is still an answer: it goes to the delegate with whatever path came
// along.
bool SysPathRequest::handleResponse(const AsyncResponse& response) {
  const auto* answer = std::get_if<SysPathResponse>(&response);
  if (!answer) {
    LUM_LOG_ERROR << "Response is not SysPathResponse";
    return false;
  }
  auto target = delegate.lock();
  return target && target->sysPathRequest(*this, answer->sysPath, answer->returnCode, openInShell);
}

// The flag is passed as false whatever the request was made with, as there is no path to open: a
// request made with true reports an empty path, code 3 and false. The member itself keeps its
// value.
void SysPathRequest::handleTimeout() {
  if (auto target = delegate.lock()) {
    target->sysPathRequest(*this, "", kSysPathTimedOut, false);
  }
}

ThumbnailRequest::ThumbnailRequest(std::weak_ptr<ThumbnailRequestDelegate> delegate, ItemIdentifier fileId,
                                   std::optional<int> rowIndex,
                                   std::chrono::system_clock::time_point modifiedDate)
    : delegate(std::move(delegate)),
      fileId(std::move(fileId)),
      rowIndex(rowIndex),
      modifiedDate(modifiedDate) {}

std::int32_t ThumbnailRequest::performRequest(UIToSyncConnection& client) {
  LUM_LOG_INFO << "Thumbnail Request for: " << logText(fileId);
  // The second argument is the same for every request, so a caller cannot choose it.
  return client.call([&](auto& c) { return c.thumbnail(fileId, 256); });
}

// The bytes are passed on unchecked together with the code, so the delegate must look at the code
// and allow for an empty image.
bool ThumbnailRequest::handleResponse(const AsyncResponse& response) {
  const auto* answer = std::get_if<ThumbnailResponse>(&response);
  if (!answer) {
    LUM_LOG_ERROR << "Response is not ThumbnailResponse";
    return false;
  }
  auto target = delegate.lock();
  return target && target->thumbnailRequest(*this, answer->thumbnail, answer->returnCode);
}

OpenFilesRequest::OpenFilesRequest(std::weak_ptr<OpenFilesRequestDelegate> delegate)
    : delegate(std::move(delegate)) {}

std::int32_t OpenFilesRequest::performRequest(UIToSyncConnection& client) {
  LUM_LOG_INFO << "OpenFiles Request";
  return client.call([](auto& c) { return c.openFiles(); });
}

// This answer has no return code; an empty list is passed on like any other.
bool OpenFilesRequest::handleResponse(const AsyncResponse& response) {
  const auto* answer = std::get_if<OpenFilesResponse>(&response);
  if (!answer) {
    return false;
  }
  auto target = delegate.lock();
  return target && target->openFilesRequest(*this, answer->pathList);
}

// With no code to carry the difference, a method of its own lets the delegate tell a missing
// answer from a list with no open files.
void OpenFilesRequest::handleTimeout() {
  if (auto target = delegate.lock()) {
    target->openFilesRequestDidTimeOut(*this);
  }
}

}  // namespace kiv::ui
