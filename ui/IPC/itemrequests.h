// The seven asynchronous questions about items: a search and its next page, the recent items, a
// folder's children, an item's local path, a thumbnail and the files held open. Each sends one
// UIToSync call that returns an id and passes the matching answer, or its absence at the
// time-out, to its delegate. Delegates are held weakly: without one a result is dropped. A
// delegate's answer true keeps the request pending for another answer with the same id.
// Answers reach delegates on the matcher's queue, time-outs on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "item_types.h"
#include "ui/IPC/asyncrequestmanager.h"

namespace kiv::ui {

// The return codes a request reports when its time-out came first.
inline constexpr std::int32_t kItemRequestTimedOut = 2;     // searches and recents
inline constexpr std::int32_t kFolderChildrenTimedOut = 5;  // folder children
inline constexpr std::int32_t kSysPathTimedOut = 3;         // local paths

class SearchRequest;
class SearchMoreRequest;
class RecentsRequest;
class FolderChildrenRequest;
class SysPathRequest;
class ThumbnailRequest;
class OpenFilesRequest;

class SearchRequestDelegate {
 public:
  virtual ~SearchRequestDelegate() = default;
  virtual bool searchRequest(SearchRequest& request, const std::vector<ItemInfo>& results,
                             std::int32_t returnCode) = 0;
};
class SearchMoreRequestDelegate {
 public:
  virtual ~SearchMoreRequestDelegate() = default;
  virtual bool searchMoreRequest(SearchMoreRequest& request, const std::vector<ItemInfo>& results,
                                 std::int32_t returnCode) = 0;
};
class RecentsRequestDelegate {
 public:
  virtual ~RecentsRequestDelegate() = default;
  virtual bool recentsRequest(RecentsRequest& request, const std::vector<uiipc::RecentItemInfo>& results,
                              std::int32_t returnCode) = 0;
};
class FolderChildrenRequestDelegate {
 public:
  virtual ~FolderChildrenRequestDelegate() = default;
  virtual bool folderChildrenRequest(FolderChildrenRequest& request, const std::vector<ItemInfo>& results,
                                     std::int32_t returnCode, bool folderFetchRequired) = 0;
};
class SysPathRequestDelegate {
 public:
  virtual ~SysPathRequestDelegate() = default;
  virtual bool sysPathRequest(SysPathRequest& request, const std::string& sysPath, std::int32_t returnCode,
                              bool openInShell) = 0;
};
class ThumbnailRequestDelegate {
 public:
  virtual ~ThumbnailRequestDelegate() = default;
  virtual bool thumbnailRequest(ThumbnailRequest& request, const std::string& thumbnail,
                                std::int32_t returnCode) = 0;
};
class OpenFilesRequestDelegate {
 public:
  virtual ~OpenFilesRequestDelegate() = default;
  virtual bool openFilesRequest(OpenFilesRequest& request, const std::vector<uiipc::OpenFile>& pathList) = 0;
  virtual void openFilesRequestDidTimeOut(OpenFilesRequest& request) = 0;
};

class SearchRequest : public AsyncRequest {
 public:
  SearchRequest(std::weak_ptr<SearchRequestDelegate> delegate, std::string terms, std::int32_t maxResults,
                ItemIdentifier kivItemId);
  std::int32_t performRequest(UIToSyncConnection& client) override;
  bool handleResponse(const AsyncResponse& response) override;
  void handleTimeout() override;

  const std::weak_ptr<SearchRequestDelegate> delegate;
  const std::string terms;
  const std::int32_t maxResults;
  const ItemIdentifier kivItemId;
  std::optional<std::int32_t> requestId;  // set once the call answered
};

// The next page of a search, under the search's own id: it takes the search's place.
class SearchMoreRequest : public AsyncRequest {
 public:
  SearchMoreRequest(std::weak_ptr<SearchMoreRequestDelegate> delegate, std::int32_t requestId,
                    std::int32_t maxResults = 20);
  std::int32_t performRequest(UIToSyncConnection& client) override;
  bool handleResponse(const AsyncResponse& response) override;
  void handleTimeout() override;

  const std::weak_ptr<SearchMoreRequestDelegate> delegate;
  const std::int32_t requestId;
  const std::int32_t maxResults;
};

class RecentsRequest : public AsyncRequest {
 public:
  explicit RecentsRequest(std::weak_ptr<RecentsRequestDelegate> delegate);
  std::int32_t performRequest(UIToSyncConnection& client) override;
  bool handleResponse(const AsyncResponse& response) override;
  void handleTimeout() override;

  const std::weak_ptr<RecentsRequestDelegate> delegate;
  std::optional<std::int32_t> requestId;  // set once the call answered
};

class FolderChildrenRequest : public AsyncRequest {
 public:
  FolderChildrenRequest(std::weak_ptr<FolderChildrenRequestDelegate> delegate, ItemIdentifier itemId);
  std::int32_t performRequest(UIToSyncConnection& client) override;
  bool handleResponse(const AsyncResponse& response) override;
  void handleTimeout() override;

  const std::weak_ptr<FolderChildrenRequestDelegate> delegate;
  const ItemIdentifier itemId;
};

class SysPathRequest : public AsyncRequest {
 public:
  SysPathRequest(std::weak_ptr<SysPathRequestDelegate> delegate, ItemIdentifier fileId, bool openInShell);
  std::int32_t performRequest(UIToSyncConnection& client) override;
  bool handleResponse(const AsyncResponse& response) override;
  void handleTimeout() override;

  const std::weak_ptr<SysPathRequestDelegate> delegate;
  const ItemIdentifier fileId;
  const bool openInShell;
};

// Its time-out tells nobody: the thumbnail cache simply has no image.
class ThumbnailRequest : public AsyncRequest {
 public:
  ThumbnailRequest(std::weak_ptr<ThumbnailRequestDelegate> delegate, ItemIdentifier fileId,
                   std::optional<int> rowIndex, std::chrono::system_clock::time_point modifiedDate);
  std::int32_t performRequest(UIToSyncConnection& client) override;
  bool handleResponse(const AsyncResponse& response) override;

  const std::weak_ptr<ThumbnailRequestDelegate> delegate;
  const ItemIdentifier fileId;
  // Not sent: they travel with the request for its delegate.
  const std::optional<int> rowIndex;
  const std::chrono::system_clock::time_point modifiedDate;
};

class OpenFilesRequest : public AsyncRequest {
 public:
  explicit OpenFilesRequest(std::weak_ptr<OpenFilesRequestDelegate> delegate);
  std::int32_t performRequest(UIToSyncConnection& client) override;
  bool handleResponse(const AsyncResponse& response) override;
  void handleTimeout() override;

  const std::weak_ptr<OpenFilesRequestDelegate> delegate;
};

}  // namespace kiv::ui
