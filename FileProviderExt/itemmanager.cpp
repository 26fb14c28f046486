/*
 * Answers item lookups and deletions by turning the framework's string identifier into an inode
 * number, asking the engine about it, and calling the completion before returning. A lookup the
 * engine rejects as no such item gets a second chance through search results, first from the item
 * factory's cache and then through the second client. Clients are fetched through the IPC
 * manager's queue for each operation rather than kept in the class. Metrics sent through the
 * second client are best effort: a standard exception there is logged and leaves the answer
 * unchanged.
 */
#include "FileProviderExt/itemmanager.h"

#include <filesystem>
#include <utility>

#include "FileProviderExt/fileprovideritemfactory.h"
#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/fpeutils.h"
#include "FileProviderExt/metrics.h"
#include "tarnel_constants.h"

namespace kiv::extension {

// The sync application files the metrics sent from here under the class's own name.
constexpr const char* kItemManagerMetricSource = "ItemManager";

namespace fp = kiv::platform::fileprovider;

std::string ItemManager::moduleName(const char* signature) {
  // __FILE__ names the source that holds this body, so moving it would change the reported module.
  // The signature "item(for:request:completionHandler:)" gives
  // "itemmanager.cpp.item(for:request:completionHandler:)".
  return std::filesystem::path(__FILE__).filename().string() + "." + signature;
}

std::string describeVersion(const kp::fileprovider::ItemVersion& version) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto hex = [](const std::string& bytes) {
    std::string text = "<";
    // The unsigned type matters: a byte such as 0xff held in a signed char would be negative and
    // index outside kHex. The bytes 0x0a 0xff become "<0aff>", and an empty component becomes
    // "<>".
    for (const unsigned char c : bytes) {
      text.push_back(kHex[c >> 4]);
      text.push_back(kHex[c & 0x0f]);
    }
    return text + ">";
  };
  return "content " + hex(version.contentVersion) + ", metadata " + hex(version.metadataVersion);
}

// The registry of pending operations is created here, so asyncOperations() has an object to return
// from construction on.
ItemManager::ItemManager(std::shared_ptr<IPCManager> ipcManager, std::shared_ptr<FpeIdentifier> fpeIdentifier,
                         std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory,
                         std::shared_ptr<DomainManager> domainManager)
    : asyncOperations_(std::make_unique<AsyncOperations>()),
      ipcManager_(std::move(ipcManager)),
      fpeIdentifier_(std::move(fpeIdentifier)),
      fileProviderItemFactory_(std::move(fileProviderItemFactory)),
      domainManager_(std::move(domainManager)) {}

// The package manager is not a constructor argument, so packageManager_ stays null until this is
// called.
void ItemManager::setPackageManager(std::shared_ptr<PackageManager> packageManager) {
  packageManager_ = std::move(packageManager);
}

std::shared_ptr<TarnelIPC> ItemManager::tarnelClient() {
  // The getter runs on the IPC manager's queue while the caller waits for its value. Both callers
  // wrap this in a catch-all and turn a failure into the completion's error.
  return ipcManager_->queue().syncValue([&] { return ipcManager_->getFpeToTarnelClient(); });
}

std::shared_ptr<FileProviderItem> ItemManager::makeItem(const TarnelToFpeNodeMetadata& metadata) {
  return fileProviderItemFactory_->makeItem(metadata, false);
}

std::shared_ptr<kp::Progress> ItemManager::item(const std::string& identifier,
                                                const ItemLookupCompletion& completion) {
  KIVFP_LOG_DEBUG << "Item requested for identifier: " << identifier;
  auto progress = std::make_shared<kp::Progress>(0);
  std::shared_ptr<TarnelIPC> tarnelIpc;
  try {
    // The client comes before the identifier check because the metric for an invalid identifier is
    // sent through it. When no client can be had, even a malformed identifier is therefore
    // answered with the connection error.
    tarnelIpc = tarnelClient();
  } catch (...) {
    const FpeError error = FpeError::from(std::current_exception());
    KIVFP_LOG_ERROR << "Error getting ipc: " << error.what();
    completion(nullptr, error);
    return progress;
  }
  const auto inodeId = FpeUtils::convertItemIdtoInodeId(identifier);
  if (!inodeId) {
    KIVFP_LOG_ERROR << "Invalid item identifier: " << identifier;
    const auto module = moduleName("item(for:request:completionHandler:)");
    Metrics::sendNoSuchItemMetricWithFailureReason(*tarnelIpc, "INVALID_ITEM_IDENTIFIER", module);
    completion(nullptr, makeNoSuchItemError(identifier, "INVALID_ITEM_IDENTIFIER", module));
    return progress;
  }
  // The trash folder is answered from constants, without a getItem call. The constant is cast to
  // unsigned to match the type of the converted inode.
  if (*inodeId == static_cast<std::uint64_t>(g_tarnel_constants.TRASH_FOLDER_INODE_ID)) {
    completion(makeTrashFolderItem(), std::nullopt);
    return progress;
  }
  // This starting value is never reported: the try block either returns or its handler replaces
  // it.
  FpeError engineError = FpeError::serverUnreachable();
  try {
    const auto metadata = tarnelIpc->getItem(static_cast<std::int64_t>(*inodeId));
    if (auto built = makeItem(metadata)) {
      completion(std::move(built), std::nullopt);
    } else {
      // The engine's record builds no item: the framework still needs an answer.
      KIVFP_LOG_ERROR << "itemForIdentifier: no item can be built for inode " << *inodeId;
      completion(nullptr, makeNoSuchItemError(identifier, "INVALID_ITEM_METADATA",
                                              moduleName("item(for:request:completionHandler:)")));
    }
    return progress;
  } catch (...) {
    engineError = FpeError::from(std::current_exception());
  }
  // Only a no-such-item error leads to the search lookup; other errors go straight to the
  // completion. If the search finds nothing, the engine's original error is the one reported.
  if (engineError.domain() == fp::kFileProviderErrorDomain && engineError.code() == fp::code::kNoSuchItem) {
    if (auto found = lookUpFromSearch(*inodeId, *tarnelIpc)) {
      completion(std::move(found), std::nullopt);
      return progress;
    }
  }
  KIVFP_LOG_ERROR << "itemForIdentifier: Error " << engineError.what();
  Metrics::sendNoSuchItemMetricIfNeeded(*tarnelIpc, engineError);
  completion(nullptr, engineError);
  return progress;
}

// The search-result cache first, then the sync application through the engine's reserved inode.
std::shared_ptr<FileProviderItem> ItemManager::lookUpFromSearch(std::uint64_t inodeId, TarnelIPC& tarnelIpc) {
  auto& factory = *fileProviderItemFactory_;
  const auto signedInode = static_cast<std::int64_t>(inodeId);
  // The cached entry, the metadata built from it and the item must all succeed. If one is missing,
  // control falls through to the engine lookup below.
  if (const auto cached = factory.searchPresentation(signedInode)) {
    if (auto metadata = factory.buildSearchMetadataFromCache(signedInode, *cached)) {
      if (auto built = makeItem(*metadata)) {
        recordSpotlightSearchMetric("FPE_SPOTLIGHT_SEARCH_RESULT_OPENED");
        return built;
      }
    }
  }
  try {
    const auto lookup = tarnelIpc.getReservedInodeLookup(static_cast<std::int64_t>(inodeId));
    // kivId is an optional field, so its set flag is checked as well as its text. Returning here
    // sends no fallback metric, since the second client has not been asked yet.
    if (!lookup.found || !lookup.__isset.kivId || lookup.kivId.empty()) {
      return nullptr;
    }
    auto engineIpc = ipcManager_->queue().syncValue([&] { return ipcManager_->getFpeToEngineClient(); });
    const std::string itemType = std::to_string(static_cast<int>(lookup.itemType));
    ItemInfo info;
    // The inner handlers exist to name the failure in the metric before rethrowing. The specific
    // types must stay ahead of std::exception, which would otherwise catch the ones derived from
    // it.
    try {
      engineIpc->getItemInfoForKivId(info, lookup.kivId, lookup.itemType);
    } catch (const FpeError& e) {
      sendSearchFallbackMetric(
          {{"item_type", itemType}, {"status", "error"}, {"failure_reason", e.domain()}});
      throw;
    } catch (const GetItemInfoException&) {
      sendSearchFallbackMetric(
          {{"item_type", itemType}, {"status", "error"}, {"failure_reason", "GetItemInfoException"}});
      throw;
    } catch (const std::exception&) {
      sendSearchFallbackMetric(
          {{"item_type", itemType}, {"status", "error"}, {"failure_reason", "TException"}});
      throw;
    }
    // The item itself first, so that its contents are fetched as a search result's and a later
    // lookup is answered from the cache.
    if (const auto lists = factory.cacheSearchPresentation(signedInode, info, std::nullopt)) {
      factory.cacheSearchAncestors(lists->first, lists->second);
    }
    if (auto metadata = factory.buildSearchMetadataResolvingParent(info, signedInode)) {
      if (auto built = makeItem(*metadata)) {
        sendSearchFallbackMetric({{"item_type", itemType}, {"status", "success"}});
        return built;
      }
    }
    // Reached when the item info arrived but either the metadata or the item could not be built
    // from it; failures of the call itself have already left through the handlers above.
    sendSearchFallbackMetric(
        {{"item_type", itemType}, {"status", "error"}, {"failure_reason", "MAKE_FROM_ITEM_INFO_NIL"}});
    KIVFP_LOG_WARNING << "Engine returned valid itemInfo for inode " << inodeId
                      << " but makeFromItemInfo returned nil";
  } catch (const std::exception& e) {
    KIVFP_LOG_WARNING << "Failed engine fallback for inode " << inodeId << ": " << e.what();
  }
  return nullptr;
}

void ItemManager::sendSearchFallbackMetric(const std::map<std::string, std::string>& keyValuePairs) {
  // Some calls come from inside a catch block that is about to rethrow, so an exception escaping
  // from here would replace the one being reported.
  try {
    auto engineIpc = ipcManager_->queue().syncValue([&] { return ipcManager_->getFpeToEngineClient(); });
    engineIpc->sendMetric("FPE_SPOTLIGHT_SEARCH_ENGINE_FALLBACK", keyValuePairs, kItemManagerMetricSource);
  } catch (const std::exception& e) {
    KIVFP_LOG_WARNING << "Failed to send FPE_SPOTLIGHT_SEARCH_ENGINE_FALLBACK metric: " << e.what();
  }
}

std::shared_ptr<FileProviderItem> ItemManager::makeTrashFolderItem() {
  TarnelToFpeNodeMetadata metadata;
  metadata.tarnelNodeMetadata.inodeId = g_tarnel_constants.TRASH_FOLDER_INODE_ID;
  // The trash folder is its own parent, so no other record is needed to place it.
  metadata.tarnelNodeMetadata.parentId = g_tarnel_constants.TRASH_FOLDER_INODE_ID;
  metadata.tarnelNodeMetadata.type = ItemType::FOLDER;
  return makeItem(metadata);
}

void ItemManager::recordSpotlightSearchMetric(const std::string& metricName) {
  try {
    auto engineIpc = ipcManager_->queue().syncValue([&] { return ipcManager_->getFpeToEngineClient(); });
    engineIpc->sendMetric(metricName, {}, kItemManagerMetricSource);
  } catch (const std::exception& e) {
    KIVFP_LOG_WARNING << "Failed to send " << metricName << " metric: " << e.what();
  }
}

// The base version is only logged: it is neither compared nor sent to the engine. Progress has 100
// units, which are completed on success alone, so a failed deletion leaves it at its starting
// count.
std::shared_ptr<kp::Progress> ItemManager::deleteItem(const std::string& identifier,
                                                      const kp::fileprovider::ItemVersion& baseVersion,
                                                      kp::fileprovider::DeleteItemOptions options,
                                                      const ItemDeletionCompletion& completion) {
  KIVFP_LOG_INFO << "Delete request for item identifier=" << identifier << ", options=" << options
                 << ", baseVersion=" << describeVersion(baseVersion);
  auto progress = std::make_shared<kp::Progress>(100);
  std::shared_ptr<TarnelIPC> tarnelIpc;
  try {
    tarnelIpc = tarnelClient();
  } catch (...) {
    completion(FpeError::from(std::current_exception()));
    return progress;
  }
  const auto inodeId = FpeUtils::convertItemIdtoInodeId(identifier);
  if (!inodeId) {
    const auto module = moduleName("deleteItem(with:baseVersion:options:completionHandler:)");
    Metrics::sendNoSuchItemMetricWithFailureReason(*tarnelIpc, "INVALID_ITEM_IDENTIFIER", module);
    completion(makeNoSuchItemError(identifier, "INVALID_ITEM_IDENTIFIER", module));
    return progress;
  }
  try {
    tarnelIpc->itemDeleted(static_cast<std::int64_t>(*inodeId),
                           (options & kp::fileprovider::deleteoption::kRecursive) != 0);
  } catch (...) {
    const FpeError error = FpeError::from(std::current_exception());
    Metrics::sendNoSuchItemMetricIfNeeded(*tarnelIpc, error);
    completion(error);
    return progress;
  }
  // Progress is finished before the completion runs, so the completion already sees it complete.
  // The call sits outside the try block, so an exception thrown by the completion cannot cause a
  // second call with an error.
  progress->setCompletedUnitCount(100);
  completion(std::nullopt);
  return progress;
}

}  // namespace kiv::extension
