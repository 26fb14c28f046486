// The engine round trip of creations and modifications: the call out, the parked completion, the
// engine's later report, and the package zip's resumption.
#include <filesystem>
#include <utility>

#include "FileProviderExt/contentchecksum.h"
#include "FileProviderExt/contentstaging.h"
#include "FileProviderExt/fileprovideritemfactory.h"
#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/itemmanager.h"
#include "FileProviderExt/metrics.h"
#include "FileProviderExt/nodemetadatatext.h"
#include "shared/mac/fpeutil.h"
#include "tarnel_constants.h"

namespace kiv::extension {

namespace fp = kiv::platform::fileprovider;

namespace {

constexpr std::int64_t kFeatureUnsupported = 3328;

// Given for an operation type dispatch does not handle, for a collision whose existing item cannot
// be built, and for a checksum that cannot be calculated.
FpeError featureUnsupported() {
  return FpeError(fp::kCocoaErrorDomain, kFeatureUnsupported);
}

// Both are compared because a code has meaning only within its domain.
bool isNoSuchItem(const FpeError& error) {
  return error.domain() == fp::kFileProviderErrorDomain && error.code() == fp::code::kNoSuchItem;
}

}  // namespace

// Starts the dispatch with no checksum retries used up. Only dispatch itself raises that count,
// when it calls itself again.
void ItemManager::sendOperationIpcAndAddAsyncOperation(
    OperationType::type operationType, FpeNodeMetadata fpeNodeMetadata, const ItemHandle& item,
    ItemFields fields, ItemOperationCompletion completion, std::shared_ptr<kp::Progress> progress,
    std::shared_ptr<TarnelIPC> maybeTarnelIpc, bool deleteItemIfNotFoundInTarnel, bool forceHashCalculation) {
  dispatch(operationType, std::move(fpeNodeMetadata), item, fields, completion, progress,
           std::move(maybeTarnelIpc), deleteItemIfNotFoundInTarnel, forceHashCalculation, 0);
}

// Parks the completion in the registry, then calls the engine. When the call returns normally
// nothing is answered here: the entry stays parked until one of the report methods or a
// cancellation takes it out. When the call throws, the entry is taken back and answered at once.
// Before parking, errors go straight to the completion.
void ItemManager::dispatch(OperationType::type operationType, FpeNodeMetadata fpeNodeMetadata,
                           const ItemHandle& item, ItemFields fields,
                           const ItemOperationCompletion& completion,
                           const std::shared_ptr<kp::Progress>& progress,
                           std::shared_ptr<TarnelIPC> maybeTarnelIpc, bool deleteItemIfNotFoundInTarnel,
                           bool forceHashCalculation, int checksumRetries) {
  std::shared_ptr<TarnelIPC> tarnelIpc = std::move(maybeTarnelIpc);
  // The zip's resumption and the checksum retry pass no client, so they get a current one here
  // instead of one that may have gone stale meanwhile.
  if (!tarnelIpc) {
    try {
      tarnelIpc = tarnelClient();
    } catch (...) {
      const FpeError error = FpeError::from(std::current_exception());
      KIVFP_LOG_ERROR << "Error getting ipc: " << error.what();
      completion(nullptr, 0, false, error);
      return;
    }
  }
  if (operationType != OperationType::CREATE && operationType != OperationType::EDIT) {
    KIVFP_LOG_WARNING << "sendOperationIpcAndAddAsyncOperation: Invalid operation type; ignoring: "
                      << static_cast<int>(operationType);
    // Every request is answered once, even one the callers should never make.
    completion(nullptr, 0, false, featureUnsupported());
    return;
  }
  const ItemIdentifiers identifiers{item->itemIdentifier(), item->parentItemIdentifier()};
  const bool edit = operationType == OperationType::EDIT;
  // Edits are parked under this number. For a creation it is only the unspecified value, shared by
  // all new items, so creations are parked under the system identifier instead.
  const auto inodeId = static_cast<std::uint64_t>(fpeNodeMetadata.inodeId);
  const std::string systemId = item->itemIdentifier();
  auto& registry = *asyncOperations_;
  // Parked before the call goes out: the engine's report may arrive before the call returns.
  std::optional<AsyncOperationInfo> replaced;
  registry.queue().sync([&] {
    // Fields outside the supported set are remembered with the entry, so that
    // reportOperationCompleted can return them as still pending. If all the changed fields are
    // supported, the result is 0.
    AsyncOperationInfo info{completion, progress, fields & ~kSupportedItemFields};
    replaced = edit ? registry.addOperation(inodeId, std::move(info))
                    : registry.addOperation(systemId, std::move(info));
  });
  // A newer request for the same item takes the older one's place; the older is still answered,
  // with an error the framework retries after.
  if (replaced) {
    // The older handler is called after the queue block has ended, so its work does not hold up
    // the registry.
    KIVFP_LOG_WARNING << "A newer request for the same item replaces one still waiting; failing the older";
    replaced->completionHandler(nullptr, 0, false, FpeError::serverUnreachable());
  }
  // An immediate answer takes the parked entry back first, so that the request is answered once
  // even when a report raced the failing call.
  const auto answer = [&](ItemHandle answerItem, std::optional<FpeError> error) {
    std::optional<AsyncOperationInfo> parked;
    registry.queue().sync(
        [&] { parked = edit ? registry.removeOperation(inodeId) : registry.removeOperation(systemId); });
    // No entry means that a report or a cancellation has already taken it and gives the answer;
    // answering here as well would complete the request twice.
    if (parked) {
      parked->completionHandler(std::move(answerItem), 0, false, std::move(error));
    }
  };
  // The existing item travels inside the error, while the item argument stays null. If the engine
  // sent no metadata, or no item can be built from it, there is nothing to collide with and a
  // plain error is given instead.
  const auto collision = [&](const ErrorWithTarnelToFpeNodeMetadata& e) {
    std::shared_ptr<FileProviderItem> existing;
    if (e.tarnelToFpeNodeMetadata()) {
      existing = makeItem(*e.tarnelToFpeNodeMetadata());
    }
    if (!existing) {
      KIVFP_LOG_ERROR << "Could not create a FileProviderItem";
      answer(nullptr, featureUnsupported());
      return;
    }
    if (!edit) {
      KIVFP_LOG_INFO << "itemCreated found existing item";
    }
    answer(nullptr, FpeError::collision(existing));
  };

  if (edit) {
    KIVFP_LOG_INFO << "Sending modifyItem IPC to Tarnel for item with inodeId: " << fpeNodeMetadata.inodeId;
    try {
      tarnelIpc->itemModified(fpeNodeMetadata, identifiers);
    } catch (const ErrorWithTarnelToFpeNodeMetadata& e) {
      collision(e);
    } catch (...) {
      const FpeError error = FpeError::from(std::current_exception());
      // The caller sets the flag only when no contents changed. With it, a missing item is not
      // treated as a failure.
      if (deleteItemIfNotFoundInTarnel && isNoSuchItem(error)) {
        KIVFP_LOG_INFO << "non-fatal itemModified IPC error: " << error.what()
                       << " will tell system to delete item with no local content changes";
        // No item and no error together tell the system that the item is gone and should be
        // removed locally.
        answer(nullptr, std::nullopt);
      } else {
        KIVFP_LOG_ERROR << "itemModified IPC error: " << error.what();
        Metrics::sendNoSuchItemMetricIfNeeded(*tarnelIpc, error);
        answer(nullptr, error);
      }
    }
    // After a successful call the entry is still parked; the engine's later report completes it.
    return;
  }

  KIVFP_LOG_INFO << "Sending createItem IPC to Tarnel for item with temporary systemId: " << systemId;
  // A checksum that is already there, such as the one from the zip step, is kept and not
  // calculated again. An empty one counts as missing and is cleared, so that the field is not sent
  // as set.
  if (!fpeNodeMetadata.__isset.checksum || fpeNodeMetadata.checksum.empty()) {
    fpeNodeMetadata.__isset.checksum = false;
    fpeNodeMetadata.checksum.clear();
    const bool fileLike =
        fpeNodeMetadata.type == ItemType::FILE || fpeNodeMetadata.type == ItemType::MAC_PACKAGE;
    const bool hasContentPath = fpeNodeMetadata.__isset.contentPath;
    // Hashing reads the whole file, so it is done only when the engine asked for it or when the
    // item may match an existing one. With mayAlreadyExist set, a staged file of 10 bytes is
    // hashed, but one of 0 bytes is not unless the calculation is forced.
    const bool wanted =
        forceHashCalculation ||
        (fpeNodeMetadata.__isset.mayAlreadyExist && fpeNodeMetadata.mayAlreadyExist && hasContentPath &&
         fileLike && fpeNodeMetadata.__isset.size && fpeNodeMetadata.size >= 1);
    if (wanted) {
      if (hasContentPath && fileLike) {
        try {
          fpeNodeMetadata.__set_checksum(calculateSha1(fpeNodeMetadata.contentPath));
        } catch (const std::exception& e) {
          KIVFP_LOG_ERROR << "Failed to calculate SHA1 of the file: " << e.what();
          // The request is already parked at this point, so the failure has to go through answer
          // rather than directly to the completion.
          answer(nullptr, featureUnsupported());
          return;
        }
      } else {
        KIVFP_LOG_ERROR << "Enforcing SHA1 calculation, for item without content path or not a file/package";
        // There is nothing to hash, but the field is still marked as set, so the call goes out and
        // the engine decides.
        fpeNodeMetadata.__set_checksum("");
      }
    }
  }
  try {
    tarnelIpc->itemCreated(fpeNodeMetadata, identifiers);
  } catch (const ErrorWithTarnelToFpeNodeMetadata& e) {
    collision(e);
  } catch (const ErrorForNewItemNotFoundMissingContent&) {
    KIVFP_LOG_ERROR
        << "Create request for a non-materialized item not found in Tarnel, deleting item from local";
    // The item has no contents here and is unknown to the engine, so it is dropped locally in the
    // same way as above: no item, no error.
    answer(nullptr, std::nullopt);
  } catch (const ErrorForMissingSha1InFpeNodeMetadata&) {
    // The count starts at 0 and grows by one with each retry, which bounds the recursion below.
    if (checksumRetries >= kMaxChecksumRetries) {
      // Asked again although the checksum went with the call: give up rather than loop.
      KIVFP_LOG_ERROR << "itemCreated IPC error: the engine asked for the checksum again";
      answer(nullptr, FpeError::serverUnreachable());
      return;
    }
    KIVFP_LOG_INFO << "Enforcing SHA1 calculation, potential merge with existing node";
    // The retry parks the same request again; taken back first, it is not a second request.
    registry.queue().sync([&] { registry.removeOperation(systemId); });
    // The forced flag makes the second round calculate the checksum even where the first one
    // skipped it. Had the old entry been left in place, this call would find it as a replaced
    // request and fail it with serverUnreachable.
    dispatch(OperationType::CREATE, std::move(fpeNodeMetadata), item, fields, completion, progress, nullptr,
             false, true, checksumRetries + 1);
  } catch (...) {
    const FpeError error = FpeError::from(std::current_exception());
    KIVFP_LOG_ERROR << "itemCreated IPC error: " << error.what();
    Metrics::sendNoSuchItemMetricIfNeeded(*tarnelIpc, error);
    answer(nullptr, error);
  }
}

// Takes the parked entry out and builds the item to answer with. The caller gets both or nothing;
// when nothing is returned, there was either no entry or it has already been answered here.
std::optional<std::pair<AsyncOperationInfo, std::shared_ptr<FileProviderItem>>>
ItemManager::removeOperationAndGetFileProviderItem(const TarnelToFpeNodeMetadata& metadata) {
  KIVFP_LOG_DEBUG << "TarnelToFpeNodeMetadata: " << describeNodeMetadata(metadata);
  const std::int64_t inodeId = metadata.tarnelNodeMetadata.inodeId;
  const std::optional<std::string> systemId =
      metadata.__isset.systemId ? std::optional<std::string>(metadata.systemId) : std::nullopt;
  std::optional<AsyncOperationInfo> info;
  // A negative inode counts as not given. Edits are parked under the inode and creations under the
  // system identifier, so a report on a creation must carry the latter to be matched, even though
  // the item has an inode by then.
  if (inodeId >= 0 || systemId) {
    auto& registry = *asyncOperations_;
    registry.queue().sync([&] {
      info = inodeId >= 0 ? registry.removeOperation(static_cast<std::uint64_t>(inodeId), systemId)
                          : registry.removeOperation(*systemId);
    });
  }
  if (!info) {
    KIVFP_LOG_ERROR << "Did not call Completion Handler - cannot find inodeId: " << inodeId
                    << " or systemId: " << systemId.value_or("nil") << " in AsyncOperations map";
    return std::nullopt;
  }
  // Built after the removal and off the registry's queue, so that the queue is held only for the
  // lookup.
  auto built = makeItem(metadata);
  if (!built) {
    // Taken out, so it must be answered here: the framework would wait for ever otherwise.
    KIVFP_LOG_ERROR << "Could not create a FileProviderItem for the reported operation on inode " << inodeId;
    info->completionHandler(nullptr, 0, false, FpeError::serverUnreachable());
    return std::nullopt;
  }
  return std::make_pair(std::move(*info), std::move(built));
}

// The normal end of a parked request. The instance check comes first, so that a report meant for
// another instance does not take an entry out of this one's registry.
void ItemManager::reportOperationCompleted(const TarnelToFpeNodeMetadata& metadata, bool shouldFetchContent,
                                           const std::string& fpeInstanceId) {
  KIVFP_LOG_INFO << "tarnelToFpeNodeMetadata: " << describeNodeMetadata(metadata)
                 << ", shouldFetchContent: " << (shouldFetchContent ? "true" : "false")
                 << ", fpeInstanceId: " << fpeInstanceId;
  if (!isOwnInstance(fpeInstanceId)) {
    return;
  }
  auto found = removeOperationAndGetFileProviderItem(metadata);
  if (!found) {
    return;
  }
  KIVFP_LOG_DEBUG << "Calling completion handler for " << found->second->itemIdentifier();
  // The pending fields are those dispatch saved with the entry, and whether the system should
  // fetch the contents is the engine's decision, passed on unchanged.
  found->first.completionHandler(found->second, found->first.stillPendingFields, shouldFetchContent,
                                 std::nullopt);
}

// Ends a parked edit, since only edits are kept under an inode. Creations are ended by the variant
// that takes the system identifier.
void ItemManager::reportOperationCompletedForItemNotFoundUsingInodeId(std::uint64_t inodeId,
                                                                      const std::string& fpeInstanceId) {
  KIVFP_LOG_INFO << "inodeId: " << inodeId << ", fpeInstanceId: " << fpeInstanceId;
  if (!isOwnInstance(fpeInstanceId)) {
    return;
  }
  std::optional<AsyncOperationInfo> info;
  auto& registry = *asyncOperations_;
  registry.queue().sync([&] { info = registry.removeOperation(inodeId); });
  if (!info) {
    KIVFP_LOG_INFO << "Did not call Completion Handler, InodeId not found in AsyncOperations Map: "
                   << inodeId;
    return;
  }
  KIVFP_LOG_DEBUG << "Calling completion handler for inode " << inodeId << " on item not found in Tarnel";
  // The error names the item by its identifier, so the number is converted back first.
  completeAsNotFoundInTarnel(*info, FPEUtil::convertInodeIdtoItemId(inodeId),
                             "reportOperationCompletedForItemNotFoundUsingInodeId(inodeId:fpeInstanceId:)");
}

// Ends a parked creation. The system identifier is both the key and the name given in the error,
// so no conversion is needed.
void ItemManager::reportOperationCompletedForItemNotFoundUsingSystemId(const std::string& systemId,
                                                                       const std::string& fpeInstanceId) {
  KIVFP_LOG_INFO << "systemId: " << systemId << ", fpeInstanceId: " << fpeInstanceId;
  if (!isOwnInstance(fpeInstanceId)) {
    return;
  }
  std::optional<AsyncOperationInfo> info;
  auto& registry = *asyncOperations_;
  registry.queue().sync([&] { info = registry.removeOperation(systemId); });
  if (!info) {
    KIVFP_LOG_INFO << "Did not call Completion Handler, system ID not found in AsyncOperations Map: "
                   << systemId;
    return;
  }
  KIVFP_LOG_DEBUG << "Calling completion handler for " << systemId << " on item not found in Tarnel";
  completeAsNotFoundInTarnel(*info, systemId,
                             "reportOperationCompletedForItemNotFoundUsingSystemId(systemId:fpeInstanceId:)");
}

// Reports carry the identifier of the instance whose request they answer. On a mismatch the
// callers return without touching the registry, and whatever is parked there goes on waiting.
bool ItemManager::isOwnInstance(const std::string& fpeInstanceId) const {
  const std::string ownId = fpeIdentifier_->id();
  if (fpeInstanceId != ownId) {
    KIVFP_LOG_INFO << "Will not call completion handler because of incorrect FPE identifier:  "
                   << fpeInstanceId << ", when the expected identifier was: " << ownId;
    return false;
  }
  return true;
}

// The entry must already be out of the registry, as this method answers it without looking there.
void ItemManager::completeAsNotFoundInTarnel(AsyncOperationInfo& info, const std::string& itemIdentifier,
                                             const char* signature) {
  const auto module = moduleName(signature);
  try {
    // The metric is optional. A client that cannot be reached is only logged, so that the
    // completion below still runs.
    Metrics::sendNoSuchItemMetricWithFailureReason(*tarnelClient(), "ITEM_NOT_FOUND_IN_TARNEL", module);
  } catch (const std::exception& e) {
    KIVFP_LOG_ERROR << "Error getting ipc: " << e.what();
  }
  info.completionHandler(nullptr, 0, false,
                         makeNoSuchItemError(itemIdentifier, "ITEM_NOT_FOUND_IN_TARNEL", module));
}

// The entry stays parked, because progress does not end a request.
void ItemManager::reportUploadProgress(const UploadProgressNodeMetadata& nodeMetadata,
                                       std::int64_t progress) {
  auto& registry = *asyncOperations_;
  registry.queue().sync([&] { registry.updateOperationProgress(nodeMetadata, progress); });
}

// All entries are taken out in one step and answered afterwards, off the queue. A report that
// comes later finds no entry and does not answer again. Packages still being zipped are not parked
// yet, so this call does not reach them.
void ItemManager::cancelAllPendingOperations(const FpeError& error) {
  KIVFP_LOG_INFO << "Canceling pending operations";
  std::vector<AsyncOperationInfo> all;
  auto& registry = *asyncOperations_;
  registry.queue().sync([&] { all = registry.removeAllOperations(); });
  for (auto& info : all) {
    info.completionHandler(nullptr, 0, false, error);
  }
}

// Calls the completion directly, since a request in the zip step has no parked entry to take back.
// The inode or, for a creation, the system identifier is only looked up for the log.
void ItemManager::reportPackageZipFailed(const FpeNodeMetadata& fpeNodeMetadata, const ItemHandle& item,
                                         const ItemOperationCompletion& completion) {
  const std::string which = fpeNodeMetadata.inodeId != g_tarnel_constants.UNSPECIFIED_INODE
                                ? std::to_string(fpeNodeMetadata.inodeId)
                                : (fpeNodeMetadata.__isset.systemId ? fpeNodeMetadata.systemId : "<unknown>");
  KIVFP_LOG_DEBUG << "Calling completion handler for item " << which << " with serverUnreachable error";
  completion(item, 0, false, FpeError::serverUnreachable());
}

bool ItemManager::validatePackageZipPath(const std::string& path) {
  if (path.empty()) {
    KIVFP_LOG_ERROR << "Received empty URL";
    return false;
  }
  std::error_code ec;
  // symlink_status does not follow links, so a link counts as existing even if its target is gone.
  // With the error code passed in, a path that cannot be examined counts as missing instead of
  // throwing.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    return true;
  }
  KIVFP_LOG_ERROR << "URL path for zipped package doesn't exist. zipPath: file://" << path;
  return false;
}

// Resumes a request once its package is packed: the archive is checked, its size and checksum are
// entered, and the metadata goes through the same dispatch as a plain file. Only then is the
// request parked, so errors before that go directly to the completion.
void ItemManager::reportPackageZipSucceeded(OperationType::type completionOperation,
                                            FpeNodeMetadata fpeNodeMetadata, const ItemHandle& item,
                                            ItemFields fields, std::shared_ptr<kp::Progress> progress,
                                            ItemOperationCompletion completion,
                                            const std::string& contentHash) {
  // An unset path is treated as an empty one, which the validation refuses.
  const std::string contentPath = fpeNodeMetadata.__isset.contentPath ? fpeNodeMetadata.contentPath : "";
  if (!validatePackageZipPath(contentPath)) {
    completion(nullptr, 0, false, FpeError::serverUnreachable());
    return;
  }
  KIVFP_LOG_INFO << "Zipped package path successfully validated for " << fpeNodeMetadata.inodeId;
  try {
    // Replaces the 0 recorded when the directory was staged. An archive of 5000 bytes now counts
    // as 5000, which also lets it pass the size condition for hashing in dispatch.
    fpeNodeMetadata.__set_size(getContentSize(contentPath));
  } catch (...) {
    completion(nullptr, 0, false, FpeError::from(std::current_exception()));
    return;
  }
  // A hash from the zip step saves dispatch from reading the archive again. Without one the field
  // stays as it is, and dispatch calculates it if it is needed.
  if (!contentHash.empty()) {
    fpeNodeMetadata.__set_checksum(contentHash);
  }
  // No client is passed, as the one from before the zip was not kept. The package's contents are
  // part of this request, so an item missing in the engine is reported as an error and not
  // silently dropped.
  sendOperationIpcAndAddAsyncOperation(completionOperation, std::move(fpeNodeMetadata), item, fields,
                                       std::move(completion), std::move(progress), nullptr, false, false);
}

}  // namespace kiv::extension
