// The one maker of the extension's items, and the search presentation cache: what the sync
// application said of items found through search that the engine may not know yet, so that
// lookups, thumbnails and fetches of them can be answered until the engine has them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FileProviderExt/answermatching.h"
#include "FileProviderExt/fileprovideritem.h"
#include "item_types.h"
#include "platform/dispatch/queue.h"

namespace kiv::extension {

class IPCManager;

// Items may be made on any thread. The cache is read and written only in synchronous blocks on
// its own serial queue; resolutions through the sync application (blocking calls) run outside it.
// Nothing is evicted: entries go only when removeSearchPresentation drops them.
class FileProviderItemFactory : public SearchResultItemFactory {
 public:
  // One cached item, as search presented it.
  struct SearchPresentationMetadata {
    std::string kivId;
    ItemType::type itemType = ItemType::FILE;
    std::optional<std::string> parentKivId;
    std::optional<std::int64_t> parentInodeId;
    // The folders above the item, topmost first (a cached folder ends with itself).
    std::vector<::kiv::ItemIdentifier> ancestorPathIds;
    std::optional<std::string> name;
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> createdAt;   // seconds since 1970
    std::optional<std::int64_t> modifiedAt;  // seconds since 1970
  };
  struct SearchEnsureInfo {
    std::string kivId;
    ItemType::type itemType = ItemType::FILE;
    std::vector<::kiv::ItemIdentifier> ancestorPathIds;
  };

  // The IPC manager is held weakly: without it, every resolution fails.
  // Without iWork items, no item shows a document's sharing.
  FileProviderItemFactory(std::shared_ptr<IWorkItems> iWorkItems, std::weak_ptr<IPCManager> ipcManager);
  FileProviderItemFactory(const FileProviderItemFactory&) = delete;
  FileProviderItemFactory& operator=(const FileProviderItemFactory&) = delete;

  // Null only when the record makes no item.
  std::shared_ptr<FileProviderItem> makeItem(const TarnelToFpeNodeMetadata& tarnelToFpeNodeMetadata,
                                             bool canConnectToKiv);
  // Caches the result and the folders on its path, then makes its item; null when the result
  // has no item info, no positive inode, or no record can be made of it.
  std::shared_ptr<FileProviderItem> makeFromResolvedSearchResult(const ResolvedSearchResult& result) override;

  // Stores the entry; returns the item's path identifiers and names (none when nothing was stored).
  std::optional<std::pair<std::vector<::kiv::ItemIdentifier>, std::vector<std::string>>>
  cacheSearchPresentation(std::int64_t inodeId, const ItemInfo& itemInfo,
                          std::optional<std::int64_t> parentInodeId);
  // Caches the folders of a path, their inodes resolved through the sync application, or taken
  // from `ancestorInodeIds` in the same order.
  void cacheSearchAncestors(const std::vector<::kiv::ItemIdentifier>& pathIds,
                            const std::vector<std::string>& path);
  void cacheSearchAncestors(const std::vector<::kiv::ItemIdentifier>& pathIds,
                            const std::vector<std::string>& path,
                            const std::vector<std::int64_t>& ancestorInodeIds);
  std::optional<SearchPresentationMetadata> searchPresentation(std::int64_t inodeId);
  std::optional<std::pair<std::string, ItemType::type>> searchIdentity(std::int64_t inodeId);
  std::optional<SearchEnsureInfo> searchEnsureInfo(std::int64_t inodeId);
  bool hasSearchPresentation(std::int64_t inodeId);
  // Drops the entry and, with the flag, the cached folders on its path.
  void removeSearchPresentation(std::int64_t inodeId, bool includingAncestors);

  // Engine records synthesised for search results; none when the data is incomplete.
  std::optional<TarnelToFpeNodeMetadata> buildSearchMetadataFromCache(
      std::int64_t inodeId, const SearchPresentationMetadata& cached);
  std::optional<TarnelToFpeNodeMetadata> buildSearchMetadataResolvingParent(const ItemInfo& itemInfo,
                                                                            std::int64_t inodeId);
  std::optional<TarnelToFpeNodeMetadata> buildSearchMetadataFromItemInfo(const ItemInfo& itemInfo,
                                                                         std::int64_t inodeId,
                                                                         std::int64_t parentInodeId);

  // The inode the sync application holds for a cloud id, whatever its sign; none on failure.
  virtual std::optional<std::int64_t> resolveKivIdToInodeId(const std::string& kivId, std::int32_t itemType);
  // The parent's cloud id: `parentId` when not empty, else the last path identifier's.
  static std::optional<std::string> parentKivId(const ItemInfo& itemInfo);

 private:
  void store(std::int64_t inodeId, SearchPresentationMetadata entry);
  void cacheSearchAncestor(std::size_t index, std::int64_t inodeId,
                           const std::vector<::kiv::ItemIdentifier>& pathIds,
                           const std::vector<std::string>& path);

  const std::shared_ptr<IWorkItems> iWorkItems_;
  const std::weak_ptr<IPCManager> ipcManager_;
  const std::shared_ptr<kp::dispatch::Queue> searchPresentationQueue_;
  // On searchPresentationQueue_ only.
  std::map<std::int64_t, SearchPresentationMetadata> searchPresentationByInode_;
};

}  // namespace kiv::extension
