/*
 * Turns what search reports about an item into engine-style records and provider items, and
 * remembers it by inode so that later lookups can be answered. A resolved result is cached first,
 * together with the folders on its path, and only then built into an item, so entries can exist
 * for a result that yields none. The builders check name and parent before filling a record, and
 * ask through the IPC manager when only the parent's cloud id is known. The entry map is the
 * shared state: it is touched in synchronous queue blocks, readers get copies, and blocking
 * lookups stay outside those blocks.
 */
#include "FileProviderExt/fileprovideritemfactory.h"

#include <set>

#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/ipcmanager.h"
#include "platform/foundation/text.h"
#include "tarnel_constants.h"

namespace kiv::extension {

namespace {

// The limit counts bytes, not characters: 100 characters of three bytes each make 300 bytes and
// are refused.
constexpr std::size_t kMaxNameBytes = 255;

// A name the sync application gives must name one item: well-formed UTF-8, one path component.
bool isUsableName(const std::string& name) {
  // A std::string can carry a NUL in the middle, where C interfaces would cut the name short, so
  // it is refused like a slash.
  return !name.empty() && name.size() <= kMaxNameBytes && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
         kp::text::isValidUtf8(name);
}

// A record of what search knows of an item; the rest reads as the engine's defaults.
TarnelToFpeNodeMetadata synthesisedRecord(const std::string& name, const std::string& vpath,
                                          std::int32_t type, std::int64_t inodeId, std::int64_t parentId,
                                          std::int64_t size, std::int64_t createdAt,
                                          std::int64_t modifiedAt) {
  // The generated setters also mark optional fields as present, which a plain assignment would not
  // do.
  TarnelNodeMetadata inner;
  inner.__set_name(name);
  inner.__set_vpath(vpath);
  // The type comes in as a plain integer, and the cast does not check that it names an enumerator.
  inner.__set_type(static_cast<ItemType::type>(type));
  inner.__set_inodeId(inodeId);
  inner.__set_parentId(parentId);
  inner.__set_size(size);
  inner.__set_createdAtTimestamp(createdAt);
  inner.__set_modifiedAtTimestamp(modifiedAt);
  inner.__set_isLocked(false);
  inner.__set_isSymlink(false);

  FpeFileSystemFlags flags;
  flags.__set_isUserReadable(true);
  flags.__set_isUserWritable(true);
  flags.__set_isUserExecutable(false);
  flags.__set_isFileSystemHidden(false);
  flags.__set_isExtensionHidden(false);

  TarnelToFpeNodeMetadata record;
  record.__set_tarnelNodeMetadata(inner);
  // Both versions are 0 in each synthesised record, so two records of one item with different
  // sizes cannot be told apart by version.
  record.__set_contentVersion(0);
  record.__set_metadataVersion(0);
  record.__set_flags(0);
  record.__set_fpeContextMenuItems({});
  record.__set_fileSystemFlags(flags);
  record.__set_uploadingErrorReason(UploadingErrorReason::NONE);
  return record;
}

// An unset field still holds some value, so the flag must decide: it keeps "not told" apart from a
// real 0.
template <class T>
std::optional<T> present(bool isSet, const T& value) {
  return isSet ? std::optional<T>(value) : std::nullopt;
}

}  // namespace

FileProviderItemFactory::FileProviderItemFactory(std::shared_ptr<IWorkItems> iWorkItems,
                                                 std::weak_ptr<IPCManager> ipcManager)
    : iWorkItems_(std::move(iWorkItems)),
      ipcManager_(std::move(ipcManager)),
      searchPresentationQueue_(
          kp::dispatch::Queue::serial("com.kiv.desktop.fileprovider.search-presentation-cache")) {}

std::shared_ptr<FileProviderItem> FileProviderItemFactory::makeItem(const TarnelToFpeNodeMetadata& record,
                                                                    bool canConnectToKiv) {
  std::optional<IWorkSharing> sharing;
  // The sharing lookup runs only for records that pass the iWork test; for others the item is made
  // with an empty sharing.
  if (iWorkItems_ && IWorkItems::isIWorkFile(record)) {
    FileInfo fileInfo;
    fileInfo.__set_type(record.tarnelNodeMetadata.type);
    fileInfo.__set_inodeId(record.tarnelNodeMetadata.inodeId);
    sharing = iWorkItems_->sharing(fileInfo, canConnectToKiv);
  }
  return FileProviderItem::make(record, sharing);
}

std::shared_ptr<FileProviderItem> FileProviderItemFactory::makeFromResolvedSearchResult(
    const ResolvedSearchResult& result) {
  if (!result.__isset.itemInfo) {
    KIVFP_LOG_WARNING << "Resolved search result missing itemInfo";
    return nullptr;
  }
  const std::int64_t inodeId = result.inodeId;
  // Checked before anything is cached, so no entry is ever stored from here under 0 or a negative
  // key.
  if (inodeId <= 0) {
    return nullptr;
  }
  const std::vector<std::int64_t> ancestorInodeIds =
      result.__isset.ancestorInodeIds ? result.ancestorInodeIds : std::vector<std::int64_t>{};
  // Caching does not depend on the item being buildable: a result with parent inode 0 leaves its
  // entries behind and still returns null. When the item info has no id, nothing is stored and the
  // folders are skipped too.
  if (auto lists = cacheSearchPresentation(inodeId, result.itemInfo, result.parentInodeId)) {
    cacheSearchAncestors(lists->first, lists->second, ancestorInodeIds);
  }
  if (auto record = buildSearchMetadataFromItemInfo(result.itemInfo, inodeId, result.parentInodeId)) {
    return makeItem(*record, false);
  }
  return nullptr;
}

// Replaces a whole entry rather than merging: if a newer result lacks the size, the size known
// before is gone. Capturing by reference is sound because the caller waits until the block has
// run.
void FileProviderItemFactory::store(std::int64_t inodeId, SearchPresentationMetadata entry) {
  searchPresentationQueue_->sync(
      [&] { searchPresentationByInode_.insert_or_assign(inodeId, std::move(entry)); });
}

std::optional<std::pair<std::vector<::kiv::ItemIdentifier>, std::vector<std::string>>>
FileProviderItemFactory::cacheSearchPresentation(std::int64_t inodeId, const ItemInfo& itemInfo,
                                                 std::optional<std::int64_t> parentInodeId) {
  if (!itemInfo.__isset.id || !itemInfo.id.__isset.id) {
    return std::nullopt;
  }
  std::vector<::kiv::ItemIdentifier> pathIds =
      itemInfo.__isset.pathIds ? itemInfo.pathIds : std::vector<::kiv::ItemIdentifier>{};
  std::vector<std::string> path = itemInfo.__isset.path ? itemInfo.path : std::vector<std::string>{};
  SearchPresentationMetadata entry;
  entry.kivId = itemInfo.id.id;
  entry.itemType = static_cast<ItemType::type>(itemInfo.id.itemType);
  entry.parentKivId = parentKivId(itemInfo);
  // Stored as given, even 0; buildSearchMetadataFromCache treats values below 1 as missing and
  // falls back to the parent's cloud id.
  entry.parentInodeId = parentInodeId;
  // Copied, not moved, because the same list is returned to the caller at the end.
  entry.ancestorPathIds = pathIds;
  entry.name = present(itemInfo.__isset.name, itemInfo.name);
  entry.size = present(itemInfo.__isset.size, itemInfo.size);
  entry.createdAt = present(itemInfo.__isset.createdAt, itemInfo.createdAt);
  entry.modifiedAt = present(itemInfo.__isset.modifiedAt, itemInfo.modifiedAt);
  store(inodeId, std::move(entry));
  return std::make_pair(std::move(pathIds), std::move(path));
}

// Builds the entry of one folder from its position in the path; index must be below
// pathIds.size(). For ids a, b, c and index 1 the entry has id b, parent id a and ancestors a, b.
// It replaces whatever was cached for that inode.
void FileProviderItemFactory::cacheSearchAncestor(std::size_t index, std::int64_t inodeId,
                                                  const std::vector<::kiv::ItemIdentifier>& pathIds,
                                                  const std::vector<std::string>& path) {
  SearchPresentationMetadata entry;
  entry.kivId = pathIds[index].id;
  entry.itemType = ItemType::FOLDER;
  if (index > 0) {
    entry.parentKivId = pathIds[index - 1].id;
  } else {
    // The topmost folder has no predecessor in the list, so it is placed directly under the root
    // folder, whose inode is a constant and needs no lookup.
    entry.parentInodeId = g_tarnel_constants.ROOT_FOLDER_INODE_ID;
  }
  entry.ancestorPathIds.assign(pathIds.begin(), pathIds.begin() + static_cast<std::ptrdiff_t>(index) + 1);
  // The names may be fewer than the ids. The entry then stays nameless, and
  // buildSearchMetadataFromCache makes no record of it.
  if (index < path.size()) {
    entry.name = path[index];
  }
  // Zeros rather than empty values make the entry count as complete when a record is built from
  // it.
  entry.size = 0;
  entry.createdAt = 0;
  entry.modifiedAt = 0;
  store(inodeId, std::move(entry));
}

namespace {

bool isCacheableFolder(const ::kiv::ItemIdentifier& identifier) {
  return identifier.__isset.itemType && identifier.itemType == ItemType::FOLDER && identifier.__isset.id &&
         !identifier.id.empty();
}

}  // namespace

// Makes one blocking lookup per folder, in path order. A folder that fails is skipped, but the
// index still refers to the full list, so the folders below keep their true parent id and
// ancestors.
void FileProviderItemFactory::cacheSearchAncestors(const std::vector<::kiv::ItemIdentifier>& pathIds,
                                                   const std::vector<std::string>& path) {
  for (std::size_t i = 0; i < pathIds.size(); ++i) {
    if (!isCacheableFolder(pathIds[i])) {
      continue;
    }
    const auto inode = resolveKivIdToInodeId(pathIds[i].id, ItemType::FOLDER);
    // A lookup can succeed and still hand back 0 or a negative number, which names no inode.
    if (inode && *inode >= 1) {
      cacheSearchAncestor(i, *inode, pathIds, path);
    }
  }
}

// Takes inodes by position and never asks for one: with three ids and two inodes, the third folder
// is left uncached.
void FileProviderItemFactory::cacheSearchAncestors(const std::vector<::kiv::ItemIdentifier>& pathIds,
                                                   const std::vector<std::string>& path,
                                                   const std::vector<std::int64_t>& ancestorInodeIds) {
  for (std::size_t i = 0; i < pathIds.size(); ++i) {
    if (isCacheableFolder(pathIds[i]) && i < ancestorInodeIds.size() && ancestorInodeIds[i] >= 1) {
      cacheSearchAncestor(i, ancestorInodeIds[i], pathIds, path);
    }
  }
}

std::optional<FileProviderItemFactory::SearchPresentationMetadata>
FileProviderItemFactory::searchPresentation(std::int64_t inodeId) {
  return searchPresentationQueue_->syncValue([&]() -> std::optional<SearchPresentationMetadata> {
    const auto it = searchPresentationByInode_.find(inodeId);
    if (it == searchPresentationByInode_.end()) {
      return std::nullopt;
    }
    // The copy is made inside the block, so the caller can keep using it after the entry is
    // replaced or removed.
    return it->second;
  });
}

std::optional<std::pair<std::string, ItemType::type>> FileProviderItemFactory::searchIdentity(
    std::int64_t inodeId) {
  const auto entry = searchPresentation(inodeId);
  if (!entry) {
    return std::nullopt;
  }
  return std::make_pair(entry->kivId, entry->itemType);
}

std::optional<FileProviderItemFactory::SearchEnsureInfo> FileProviderItemFactory::searchEnsureInfo(
    std::int64_t inodeId) {
  const auto entry = searchPresentation(inodeId);
  if (!entry) {
    return std::nullopt;
  }
  return SearchEnsureInfo{entry->kivId, entry->itemType, entry->ancestorPathIds};
}

bool FileProviderItemFactory::hasSearchPresentation(std::int64_t inodeId) {
  return searchPresentationQueue_->syncValue([&] { return searchPresentationByInode_.count(inodeId) != 0; });
}

// Lookup, erasure and the sweep over the folders share one block, so no other access to the cache
// sees a half-finished removal.
void FileProviderItemFactory::removeSearchPresentation(std::int64_t inodeId, bool includingAncestors) {
  searchPresentationQueue_->sync([&] {
    const auto it = searchPresentationByInode_.find(inodeId);
    if (it == searchPresentationByInode_.end()) {
      return;
    }
    // Moved out before the erase because the ancestor ids are still needed afterwards.
    const SearchPresentationMetadata removed = std::move(it->second);
    searchPresentationByInode_.erase(it);
    if (!includingAncestors) {
      return;
    }
    std::set<std::string> ancestorIds;
    for (const auto& identifier : removed.ancestorPathIds) {
      if (identifier.__isset.id && !identifier.id.empty()) {
        ancestorIds.insert(identifier.id);
      }
    }
    if (ancestorIds.empty()) {
      return;
    }
    // Path identifiers carry no inodes, so the whole map is searched by cloud id. The type test
    // keeps a file that happens to share an id. Folders that other cached items also lie under are
    // dropped as well, while those items stay.
    std::erase_if(searchPresentationByInode_, [&](const auto& entry) {
      return entry.second.itemType == ItemType::FOLDER && ancestorIds.count(entry.second.kivId) != 0;
    });
  });
}

std::optional<TarnelToFpeNodeMetadata> FileProviderItemFactory::buildSearchMetadataFromCache(
    std::int64_t inodeId, const SearchPresentationMetadata& cached) {
  if (!cached.name || cached.name->empty()) {
    return std::nullopt;
  }
  if (!isUsableName(*cached.name)) {
    KIVFP_LOG_WARNING << "Skipping search metadata: unusable item name for inode " << inodeId;
    return std::nullopt;
  }
  const bool complete = cached.size && cached.createdAt && cached.modifiedAt;
  // A file without size or times yields no record, while a folder goes on with zeros in their
  // place.
  if (cached.itemType != ItemType::FOLDER && !complete) {
    return std::nullopt;
  }
  if (cached.itemType == ItemType::FOLDER && !complete) {
    KIVFP_LOG_DEBUG << "Using default metadata for cached folder ancestor inode " << inodeId;
  }
  std::int64_t parentInodeId = 0;
  // A known parent inode spares the blocking lookup; only without one is the parent's cloud id
  // resolved.
  if (cached.parentInodeId && *cached.parentInodeId >= 1) {
    parentInodeId = *cached.parentInodeId;
  } else {
    if (!cached.parentKivId || cached.parentKivId->empty()) {
      return std::nullopt;
    }
    const auto resolved = resolveKivIdToInodeId(*cached.parentKivId, ItemType::FOLDER);
    if (!resolved || *resolved < 1) {
      return std::nullopt;
    }
    parentInodeId = *resolved;
  }
  // The cache keeps no folder names for the item, so the vpath is just "/report.pdf", where
  // buildSearchMetadataFromItemInfo would give "/A/B/C/report.pdf".
  return synthesisedRecord(*cached.name, "/" + *cached.name, cached.itemType, inodeId, parentInodeId,
                           cached.size.value_or(0), cached.createdAt.value_or(0),
                           cached.modifiedAt.value_or(0));
}

// Finds the parent's inode first, then leaves all other checks to buildSearchMetadataFromItemInfo.
// A missing parent id ends silently; one that does not resolve to a positive inode is logged.
std::optional<TarnelToFpeNodeMetadata> FileProviderItemFactory::buildSearchMetadataResolvingParent(
    const ItemInfo& itemInfo, std::int64_t inodeId) {
  const auto parent = parentKivId(itemInfo);
  if (!parent) {
    return std::nullopt;
  }
  const auto parentInodeId = resolveKivIdToInodeId(*parent, ItemType::FOLDER);
  if (parentInodeId && *parentInodeId >= 1) {
    return buildSearchMetadataFromItemInfo(itemInfo, inodeId, *parentInodeId);
  }
  KIVFP_LOG_WARNING << "Skipping search-only metadata: missing resolvable parent for inode " << inodeId;
  return std::nullopt;
}

std::optional<TarnelToFpeNodeMetadata> FileProviderItemFactory::buildSearchMetadataFromItemInfo(
    const ItemInfo& itemInfo, std::int64_t inodeId, std::int64_t parentInodeId) {
  if (parentInodeId < 1) {
    KIVFP_LOG_WARNING << "Skipping search metadata: invalid parent inode for inode " << inodeId;
    return std::nullopt;
  }
  if (!itemInfo.__isset.id) {
    return std::nullopt;
  }
  if (!itemInfo.__isset.name || itemInfo.name.empty()) {
    KIVFP_LOG_WARNING << "Skipping search metadata: missing item name for inode " << inodeId;
    return std::nullopt;
  }
  if (!isUsableName(itemInfo.name)) {
    KIVFP_LOG_WARNING << "Skipping search metadata: unusable item name for inode " << inodeId;
    return std::nullopt;
  }
  // The path holds folder names only, so the item's own name is added last: A, B, C and report.pdf
  // become "/A/B/C/report.pdf". Without a path it is "/report.pdf".
  std::string vpath;
  if (itemInfo.__isset.path) {
    for (const auto& element : itemInfo.path) {
      vpath += "/" + element;
    }
  }
  vpath += "/" + itemInfo.name;
  // Unlike the cached builder, this one does not test whether size and times are set; unset fields
  // go in with the value the struct holds.
  return synthesisedRecord(itemInfo.name, vpath, itemInfo.id.itemType, inodeId, parentInodeId, itemInfo.size,
                           itemInfo.createdAt, itemInfo.modifiedAt);
}

std::optional<std::int64_t> FileProviderItemFactory::resolveKivIdToInodeId(const std::string& kivId,
                                                                           std::int32_t itemType) {
  // The locked pointer keeps the manager alive until the call returns.
  const auto ipcManager = ipcManager_.lock();
  if (!ipcManager) {
    KIVFP_LOG_DEBUG << "ipcManager is nil when resolving kivId: " << kivId;
    return std::nullopt;
  }
  try {
    // Only fetching the client runs on the manager's queue; the blocking request is made after
    // that block has ended and does not hold the queue up.
    const auto engine = ipcManager->queue().syncValue([&] { return ipcManager->getFpeToEngineClient(); });
    // The number is returned unchecked, so callers must test for at least 1 themselves.
    return engine->getInodeIdForKivId(kivId, itemType);
  } catch (const std::exception& e) {
    KIVFP_LOG_DEBUG << "Failed to resolve Kiv ID to inode " << kivId << ": " << e.what();
    return std::nullopt;
  }
}

std::optional<std::string> FileProviderItemFactory::parentKivId(const ItemInfo& itemInfo) {
  if (itemInfo.__isset.parentId && !itemInfo.parentId.empty()) {
    return itemInfo.parentId;
  }
  if (itemInfo.__isset.pathIds && !itemInfo.pathIds.empty()) {
    // Only the last identifier is considered. If it has no id, the result is empty rather than a
    // folder further up, which would be the wrong parent.
    const auto& last = itemInfo.pathIds.back();
    if (last.__isset.id && !last.id.empty()) {
      return last.id;
    }
  }
  return std::nullopt;
}

}  // namespace kiv::extension
