/*
 * Turns the extension's requests into Thrift calls on the engine and maps failures to errors of
 * the file provider domain. Public methods wrap one client call in a lambda and pass it to
 * `perform` or, for creating, deleting and modifying items, to `performItemOperation`, with a
 * method label and the engine codes to leave unconverted. `fpErrorFromIPCError` holds the general
 * mapping; `itemOperationError` covers the cases where the item or its parent can be named. The
 * labels are more than log text: they go into an error's user info, and `itemOperationError`
 * compares them to choose a case.
 */
#include "FileProviderExt/tarnelipc.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "fpe_tarnel_constants.h"

namespace kiv::extension {

namespace fp = kiv::platform::fileprovider;

namespace {

using Codes = std::vector<FSErrorCode::type>;
// With an empty list no engine code is exempt, so every FpeOperationException goes through the
// switch in `fpErrorFromIPCError`.
const Codes kNoCodes;
// These codes come out of `fpErrorFromIPCError` as the engine's own exception. It has no
// identifiers to work with, whereas `itemOperationError` can say which item or parent is missing.
const Codes kCreatedOrModifiedCodes = {FSErrorCode::ITEM_DOESNT_EXIST, FSErrorCode::NEW_PARENT_DOESNT_EXIST};
const Codes kDeletedCodes = {FSErrorCode::ITEM_DOESNT_EXIST};

FpeError fileProviderError(std::int64_t code) {
  return FpeError(fp::kFileProviderErrorDomain, code);
}

// Joins this source file's name and the label, for example "tarnelipc.cpp.getItem(_:)". Renaming
// the file or a label therefore changes what ends up in the error's user info.
std::string moduleName(const std::string& methodName) {
  return std::filesystem::path(__FILE__).filename().string() + "." + methodName;
}

}  // namespace

// Carries the item that the engine sent along with a name collision, if it sent one. The code
// -1001 is also used by ErrorForMissingSha1InFpeNodeMetadata, so a handler has to tell the two
// apart by type, not by code.
ErrorWithTarnelToFpeNodeMetadata::ErrorWithTarnelToFpeNodeMetadata(
    std::optional<TarnelToFpeNodeMetadata> tarnelToFpeNodeMetadata)
    : FpeError(fp::kFileProviderErrorDomain, -1001), metadata_(std::move(tarnelToFpeNodeMetadata)) {}

// Has the same code as the result of `makeNoSuchItemError` but no user info; the type is what
// marks the case of missing content.
ErrorForNewItemNotFoundMissingContent::ErrorForNewItemNotFoundMissingContent()
    : FpeError(fp::kFileProviderErrorDomain, fp::code::kNoSuchItem) {}

ErrorForMissingSha1InFpeNodeMetadata::ErrorForMissingSha1InFpeNodeMetadata()
    : FpeError(fp::kFileProviderErrorDomain, -1001) {}

// The reason and the module are always present in the user info. The identifier's key is added
// only when the identifier is known, so readers must allow for its absence.
FpeError makeNoSuchItemError(const std::optional<std::string>& itemIdentifier,
                             const std::string& failureReason, const std::string& moduleName) {
  std::map<std::string, std::string> userInfo = {{kFailureReasonKey, failureReason},
                                                 {kModuleNameKey, moduleName}};
  if (itemIdentifier) {
    userInfo[kNonExistentItemIdentifierKey] = *itemIdentifier;
  }
  return FpeError(fp::kFileProviderErrorDomain, fp::code::kNoSuchItem, std::move(userInfo));
}

// The error handler may be empty; it is tested before each use in `fpErrorFromIPCError`.
TarnelIPC::TarnelIPC(std::weak_ptr<ClientIPCDelegate> delegate, const std::string& domainDisplayName,
                     ErrorHandler errorHandler)
    : ClientIPC("kivfileprovider.TarnelIPC", std::move(delegate), g_fpe_tarnel_constants.FpeToTarnelPipeName,
                domainDisplayName, true),
      errorHandler_(std::move(errorHandler)) {}

// Rethrows the stored exception to sort it by type and returns a new pointer, throwing nothing
// itself. Errors already in the file provider domain and codes in `codesToSkipConversion` come
// back as the same pointer. The handler hears only of foreign-domain errors and of exceptions of
// other types, not of failures that the engine reported with a code.
std::exception_ptr TarnelIPC::fpErrorFromIPCError(
    const std::exception_ptr& error, const std::string& methodName,
    const std::vector<FSErrorCode::type>& codesToSkipConversion) {
  try {
    std::rethrow_exception(error);
  } catch (const FpeError& e) {
    // Already in the form callers expect, so it passes through with its code and user info intact.
    if (e.domain() == fp::kFileProviderErrorDomain) {
      return error;
    }
    // The handler gets the original error, since the caller sees only the generic
    // server-unreachable one that replaces it.
    if (errorHandler_) {
      errorHandler_(error, methodName);
    }
    return std::make_exception_ptr(fileProviderError(fp::code::kServerUnreachable));
  } catch (const FpeOperationException& e) {
    const int code = static_cast<int>(e.errorCode);
    KIVFP_LOG_INFO << "Error (file system error code: " << code << ")";
    // This test has to come before the switch, which would otherwise convert the code.
    // ITEM_DOESNT_EXIST during `itemModified` is returned as it is, while the same code during
    // `getItem` becomes a no-such-item error.
    if (std::find(codesToSkipConversion.begin(), codesToSkipConversion.end(), e.errorCode) !=
        codesToSkipConversion.end()) {
      return error;
    }
    switch (code) {
      case FSErrorCode::ITEM_NAME_IN_USE:
        // The item is an optional Thrift field: without the `__isset` test, an unset one would
        // pass for a real item with default values.
        return std::make_exception_ptr(ErrorWithTarnelToFpeNodeMetadata(
            e.__isset.item ? std::optional<TarnelToFpeNodeMetadata>(e.item) : std::nullopt));
      case FSErrorCode::ITEM_DOESNT_EXIST:
        // Only the method is known here, not the item, so the error goes out without an
        // identifier.
        return std::make_exception_ptr(
            makeNoSuchItemError(std::nullopt, "ITEM_DOESNT_EXIST", moduleName(methodName)));
      case FSErrorCode::PARENT_DOESNT_EXIST:
        return std::make_exception_ptr(
            makeNoSuchItemError(std::nullopt, "PARENT_DOESNT_EXIST", moduleName(methodName)));
      case FSErrorCode::NOT_EMPTY:
        return std::make_exception_ptr(fileProviderError(-1007));
      case FSErrorCode::NEW_ITEM_NOT_FOUND_AND_MISSING_CONTENT:
        return std::make_exception_ptr(ErrorForNewItemNotFoundMissingContent());
      // A distinct type matters here, as its code equals the one for a name in use;
      // make_exception_ptr is given the concrete class and so keeps it.
      case FSErrorCode::ITEM_EXISTS_RETRY_WITH_SHA1:
        return std::make_exception_ptr(ErrorForMissingSha1InFpeNodeMetadata());
      case FSErrorCode::SERVER_UNREACHABLE:
        return std::make_exception_ptr(fileProviderError(fp::code::kServerUnreachable));
      default:
        // Also reached by codes that have a name but no case above, such as
        // NEW_PARENT_DOESNT_EXIST when the caller's skip list does not hold it.
        KIVFP_LOG_INFO << "Unknown error code: " << code;
        return std::make_exception_ptr(fileProviderError(fp::code::kServerUnreachable));
    }
  } catch (...) {
    // Whatever is neither an FpeError nor an FpeOperationException ends here, a Thrift transport
    // error for instance. The handler can examine the original pointer; the caller is told that
    // the server is unreachable.
    if (errorHandler_) {
      errorHandler_(error, methodName);
    }
    return std::make_exception_ptr(fileProviderError(fp::code::kServerUnreachable));
  }
}

// Builds the error for codes that were left unconverted, using the identifiers of the item
// concerned. For `itemModified`, NEW_PARENT_DOESNT_EXIST names the parent and ITEM_DOESNT_EXIST
// the item itself. Any other pairing, ITEM_DOESNT_EXIST during `itemCreated` among them, gives the
// server-unreachable error, and so does a null `item`.
FpeError TarnelIPC::itemOperationError(const FpeOperationException& e, const std::string& methodName,
                                       const ItemIdentifiers* item) const {
  // Both comparisons must match, character for character, the labels passed by `itemCreated` and
  // `itemModified` below; a changed label would silently lead to the generic error.
  const bool created = methodName == "itemCreated(_:item:)";
  const bool modified = methodName == "itemModified(_:item:)";
  if (item && (created || modified) && e.errorCode == FSErrorCode::NEW_PARENT_DOESNT_EXIST) {
    // The parent's identifier is reported, not the item's: the missing thing is the folder that
    // the item was to go into.
    return makeNoSuchItemError(item->parentItemIdentifier, "NEW_PARENT_DOESNT_EXIST", moduleName(methodName));
  }
  if (item && modified && e.errorCode == FSErrorCode::ITEM_DOESNT_EXIST) {
    return makeNoSuchItemError(item->itemIdentifier, "ITEM_DOESNT_EXIST", moduleName(methodName));
  }
  KIVFP_LOG_INFO << "Unexpected fpeOperationError error code: " << static_cast<int>(e.errorCode);
  return fileProviderError(fp::code::kServerUnreachable);
}

void TarnelIPC::fpeReady(const FpeReadyParams& readyParams) {
  perform("fpeReady(_:)", kNoCodes, [&](FileProviderExtensionToTarnelClient& c) { c.fpeReady(readyParams); });
}

int64_t TarnelIPC::getItemSyncAnchor(int64_t itemInodeId) {
  // The lambda's return type decides what `perform` returns, so a call without a result uses a
  // lambda that returns nothing.
  return perform("getItemSyncAnchor(_:)", kNoCodes,
                 [&](FileProviderExtensionToTarnelClient& c) { return c.getItemSyncAnchor(itemInodeId); });
}

int64_t TarnelIPC::getWorkingSetSyncAnchor() {
  return perform("getWorkingSetSyncAnchor()", kNoCodes,
                 [&](FileProviderExtensionToTarnelClient& c) { return c.getWorkingSetSyncAnchor(); });
}

void TarnelIPC::enumerateFolderItemsAsync(const EnumerationRequest& enumerationRequest) {
  perform("enumerateFolderItemsAsync(_:)", kNoCodes,
          [&](FileProviderExtensionToTarnelClient& c) { c.enumerateFolderItemsAsync(enumerationRequest); });
}

void TarnelIPC::enumerateFolderChangesAsync(const ChangeEnumerationRequest& enumerationRequest) {
  perform("enumerateFolderChangesAsync(_:)", kNoCodes,
          [&](FileProviderExtensionToTarnelClient& c) { c.enumerateFolderChangesAsync(enumerationRequest); });
}

void TarnelIPC::enumerateWorkingSetItemsAsync(const EnumerationRequest& enumerationRequest) {
  perform("enumerateWorkingSetItemsAsync(_:)", kNoCodes, [&](FileProviderExtensionToTarnelClient& c) {
    c.enumerateWorkingSetItemsAsync(enumerationRequest);
  });
}

void TarnelIPC::enumerateWorkingSetChangesAsync(const ChangeEnumerationRequest& enumerationRequest) {
  perform("enumerateWorkingSetChangesAsync(_:)", kNoCodes, [&](FileProviderExtensionToTarnelClient& c) {
    c.enumerateWorkingSetChangesAsync(enumerationRequest);
  });
}

TarnelToFpeNodeMetadata TarnelIPC::getItem(int64_t itemInodeId) {
  // Thrift's C++ clients hand back structs and lists through a first reference argument. The
  // lambda fills a local and returns it, so that the result can pass through `perform` as a value;
  // the other methods with such results do the same.
  return perform("getItem(_:)", kNoCodes, [&](FileProviderExtensionToTarnelClient& c) {
    TarnelToFpeNodeMetadata item;
    c.getItem(item, itemInodeId);
    return item;
  });
}

ReservedInodeLookup TarnelIPC::getReservedInodeLookup(int64_t inodeId) {
  return perform("getReservedInodeLookup(_:)", kNoCodes, [&](FileProviderExtensionToTarnelClient& c) {
    ReservedInodeLookup lookup;
    c.getReservedInodeLookup(lookup, inodeId);
    return lookup;
  });
}

void TarnelIPC::knownFolderRedirectionResult(KnownFolderRedirectionResultCode::type resultCode,
                                             const std::string& preservedContentPath) {
  perform("knownFolderRedirectionResult(_:preservedContentPath:)", kNoCodes,
          [&](FileProviderExtensionToTarnelClient& c) {
            c.knownFolderRedirectionResult(resultCode, preservedContentPath);
          });
}

std::vector<UnsyncedKnownFolderItem> TarnelIPC::getUnsyncedKnownFolderItems() {
  return perform("getUnsyncedKnownFolderItems()", kNoCodes, [&](FileProviderExtensionToTarnelClient& c) {
    std::vector<UnsyncedKnownFolderItem> items;
    c.getUnsyncedKnownFolderItems(items);
    return items;
  });
}

TarnelToFpeNodeMetadata TarnelIPC::getItemByParentAndName(int64_t parentInodeId, const std::string& name) {
  return perform("getItemByParentAndName(_:name:)", kNoCodes, [&](FileProviderExtensionToTarnelClient& c) {
    TarnelToFpeNodeMetadata item;
    c.getItemByParentAndName(item, parentInodeId, name);
    return item;
  });
}

void TarnelIPC::fetchItemContentsAsync(int64_t inodeId) {
  perform("fetchItemContentsAsync(_:)", kNoCodes,
          [&](FileProviderExtensionToTarnelClient& c) { c.fetchItemContentsAsync(inodeId); });
}

void TarnelIPC::registerEnumerator(const std::string& enumeratorIdentifier, int64_t itemInodeId) {
  perform("registerEnumerator(_:itemInodeId:)", kNoCodes, [&](FileProviderExtensionToTarnelClient& c) {
    c.registerEnumerator(enumeratorIdentifier, itemInodeId);
  });
}

void TarnelIPC::unregisterEnumerator(const std::string& enumeratorIdentifier, int64_t itemInodeId) {
  perform("unregisterEnumerator(_:itemInodeId:)", kNoCodes, [&](FileProviderExtensionToTarnelClient& c) {
    c.unregisterEnumerator(enumeratorIdentifier, itemInodeId);
  });
}

int64_t TarnelIPC::itemCreated(const FpeNodeMetadata& fpeNodeMetadata, const ItemIdentifiers& item) {
  // The item is passed by address because `performItemOperation` also serves deletions, which have
  // none. The pointer refers to the caller's argument and must not be kept beyond the call.
  return performItemOperation(
      "itemCreated(_:item:)", kCreatedOrModifiedCodes, &item,
      [&](FileProviderExtensionToTarnelClient& c) { return c.itemCreated(fpeNodeMetadata); });
}

void TarnelIPC::itemDeleted(int64_t inodeId, bool isRecursive) {
  // Deletion has no identifiers to offer, hence the null item; only the inode id is known here.
  performItemOperation("itemDeleted(_:isRecursive:)", kDeletedCodes, nullptr,
                       [&](FileProviderExtensionToTarnelClient& c) { c.itemDeleted(inodeId, isRecursive); });
}

void TarnelIPC::itemModified(const FpeNodeMetadata& fpeNodeMetadata, const ItemIdentifiers& item) {
  performItemOperation("itemModified(_:item:)", kCreatedOrModifiedCodes, &item,
                       [&](FileProviderExtensionToTarnelClient& c) { c.itemModified(fpeNodeMetadata); });
}

// The number returned is the engine's request id, not a result: the zip is still to be done, and
// the later answer carries this id so that PackageManager can find its record.
int64_t TarnelIPC::zipFolderContents(const std::string& contentPath, const std::string& pathToZip) {
  return perform("zipFolderContents(_:pathToZip:)", kNoCodes, [&](FileProviderExtensionToTarnelClient& c) {
    return c.zipFolderContents(contentPath, pathToZip);
  });
}

// As with the zip, the value is the id that the later answer will carry. `contentPath` is the
// zipped file and `pathToUnzip` the folder to unzip into.
int64_t TarnelIPC::unzipPackage(const std::string& contentPath, const std::string& pathToUnzip) {
  return perform("unzipPackage(_:pathToUnzip:)", kNoCodes, [&](FileProviderExtensionToTarnelClient& c) {
    return c.unzipPackage(contentPath, pathToUnzip);
  });
}

void TarnelIPC::updateMaterializedSet(const std::vector<int64_t>& addedItemIds,
                                      const std::vector<int64_t>& deletedItemIds,
                                      bool enumeratedFromScratch) {
  perform("updateMaterializedSet(_:deletedItemIds:enumeratedFromScratch:)", kNoCodes,
          [&](FileProviderExtensionToTarnelClient& c) {
            c.updateMaterializedSet(addedItemIds, deletedItemIds, enumeratedFromScratch);
          });
}

void TarnelIPC::performFpeAction(const std::vector<int64_t>& inodeIds,
                                 CloudProviderContextMenuItem::type menuItem) {
  perform("performFpeAction(_:menuItem:)", kNoCodes,
          [&](FileProviderExtensionToTarnelClient& c) { c.performFpeAction(inodeIds, menuItem); });
}

void TarnelIPC::setPreference(const std::string& preferenceKey, bool preferenceValue) {
  perform("setPreference(_:preferenceValue:)", kNoCodes,
          [&](FileProviderExtensionToTarnelClient& c) { c.setPreference(preferenceKey, preferenceValue); });
}

bool TarnelIPC::getPreference(const std::string& preferenceKey, bool defaultValueIfNotSet) {
  // The default travels to the engine, which settles the value; nothing here substitutes it when
  // the call fails.
  return perform("getPreference(_:defaultValueIfNotSet:)", kNoCodes,
                 [&](FileProviderExtensionToTarnelClient& c) {
                   return c.getPreference(preferenceKey, defaultValueIfNotSet);
                 });
}

void TarnelIPC::importDidFinish() {
  perform("importDidFinish()", kNoCodes,
          [&](FileProviderExtensionToTarnelClient& c) { c.importDidFinish(); });
}

void TarnelIPC::sendMetric(const MetricInfo& metricInfo) {
  perform("sendMetric(_:)", kNoCodes,
          [&](FileProviderExtensionToTarnelClient& c) { c.sendMetric(metricInfo); });
}

void TarnelIPC::sendMetricForNoSuchItem(int64_t inodeId, const std::string& moduleName) {
  // The label differs from the C++ name, so a search of errors or logs for this method has to use
  // the label. Inside this body the parameter `moduleName` hides the helper function of the same
  // name.
  perform("sendMetric(forNoSuchItem:moduleName:)", kNoCodes,
          [&](FileProviderExtensionToTarnelClient& c) { c.sendMetricForNoSuchItem(inodeId, moduleName); });
}

void TarnelIPC::cancelDownload(int64_t inodeId) {
  perform("cancelDownload(_:)", kNoCodes,
          [&](FileProviderExtensionToTarnelClient& c) { c.cancelDownload(inodeId); });
}

void TarnelIPC::sendMetricForNoSuchItemWithFailureReason(const std::string& failureReason,
                                                         const std::string& moduleName) {
  // Labelled differently from its C++ name too, and again the parameter hides the `moduleName`
  // helper.
  perform("sendMetricForNoSuchItem(withFailureReason:moduleName:)", kNoCodes,
          [&](FileProviderExtensionToTarnelClient& c) {
            c.sendMetricForNoSuchItemWithFailureReason(failureReason, moduleName);
          });
}

void TarnelIPC::sendTimeMetric(int64_t inodeId, int64_t duration, const std::string& metricName) {
  perform("sendTimeMetric(_:duration:metricName:)", kNoCodes,
          [&](FileProviderExtensionToTarnelClient& c) { c.sendTimeMetric(inodeId, duration, metricName); });
}

void TarnelIPC::sendEnumerationPageCountMetric(int64_t inodeId, int64_t count) {
  perform("sendEnumerationPageCountMetric(_:count:)", kNoCodes,
          [&](FileProviderExtensionToTarnelClient& c) { c.sendEnumerationPageCountMetric(inodeId, count); });
}

void TarnelIPC::setFpeInodeIDsForThumbnailError(ThumbnailStatusCode::type status,
                                                const InodeIDsForErroredThumbnails& inodeIDs) {
  perform(
      "setFpeInodeIDsForThumbnailError(_:inodeIDs:)", kNoCodes,
      [&](FileProviderExtensionToTarnelClient& c) { c.setFpeInodeIDsForThumbnailError(status, inodeIDs); });
}

InodeIDsForErroredThumbnails TarnelIPC::getFpeInodeIDsForThumbnailError(ThumbnailStatusCode::type status) {
  // Another label that does not match the method's C++ name; the getter reads back, by status, the
  // lists that `setFpeInodeIDsForThumbnailError` sends to the engine.
  return perform("getFpeInodeIDs(forThumbnailError:)", kNoCodes, [&](FileProviderExtensionToTarnelClient& c) {
    InodeIDsForErroredThumbnails ids;
    c.getFpeInodeIDsForThumbnailError(ids, status);
    return ids;
  });
}

}  // namespace kiv::extension
