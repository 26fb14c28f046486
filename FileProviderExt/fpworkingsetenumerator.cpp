#include "FileProviderExt/fpworkingsetenumerator.h"

#include <sstream>
#include <utility>

#include "FileProviderExt/enumeratormanager.h"
#include "FileProviderExt/fpcontainerenumerator.h"
#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/fpeutils.h"
#include "FileProviderExt/ipcmanager.h"

namespace kiv::extension {

namespace fp = kiv::platform::fileprovider;

FPWorkingSetEnumerator::FPWorkingSetEnumerator(
    std::shared_ptr<EnumeratorManager> enumeratorManager, std::shared_ptr<IPCManager> ipcManager,
    std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory)
    : base_(std::make_shared<BaseFileProviderEnumerator>(
          fp::kWorkingSetContainerItemIdentifier, std::move(ipcManager),
          BaseFileProviderEnumerator::kDefaultPageSize, BaseFileProviderEnumerator::kDefaultBatchSize,
          std::move(fileProviderItemFactory), false)),
      enumeratorIdentifier_(makeEnumeratorIdentifier()),
      enumeratorManager_(std::move(enumeratorManager)) {}

void FPWorkingSetEnumerator::enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer,
                                            const fp::Page& page) {
  const auto pageMarker = FpeUtils::convertPageToPageMarker(page);
  KIVFP_LOG_INFO << "Observer: " << observer->description()
                 << ", enumeratorIdentifier: " << enumeratorIdentifier_ << ", page: " << pageMarker;
  const auto client = base_->engineClientOrFinish(*observer);
  if (!client) {
    return;
  }
  KIVFP_LOG_DEBUG << "Sending IPC to Tarnel to enumerate working set from page marker: " << pageMarker;
  EnumerationRequest request;
  request.__set_folderInodeId(kWorkingSetFolderInodeId);
  request.__set_pageMarker(pageMarker);
  request.__set_suggestedPageSize(base_->getPageSize(*observer));
  request.__set_enumeratorIdentifier(enumeratorIdentifier_);
  const bool registered = enumeratorManager_->onQueue([&] {
    return enumeratorManager_->addWorkingSetEnumerationInfo(enumeratorIdentifier_, base_, observer,
                                                            pageMarker, client);
  });
  if (!registered) {
    // Another working-set page is at the engine: this request waits for nothing, it is refused.
    observer->finishEnumeratingWithError(frameworkErrorOf(EnumeratorManager::overlappingRequestError(false)));
    return;
  }
  // An answer that came first has ended the observer already.
  sendRegistered(
      *observer, [&] { client->enumerateWorkingSetItemsAsync(request); },
      [&] {
        return enumeratorManager_->onQueue(
            [&] { return enumeratorManager_->removeActiveWorkingSetEnumeratorInfo(observer); });
      });
}

void FPWorkingSetEnumerator::enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer,
                                              const fp::SyncAnchor& anchor) {
  const auto prev = anchorValue(anchor);
  KIVFP_LOG_INFO << "Observer: " << observer->description()
                 << ", enumeratorIdentifier: " << enumeratorIdentifier_ << ", sync anchor: " << prev;
  const auto client = base_->engineClientOrFinish(*observer);
  if (!client) {
    return;
  }
  ChangeEnumerationRequest request;
  request.__set_folderInodeId(kWorkingSetFolderInodeId);
  request.__set_syncAnchor(prev);
  request.__set_suggestedBatchSize(base_->getBatchSize(*observer));
  request.__set_enumeratorIdentifier(enumeratorIdentifier_);
  const bool registered = enumeratorManager_->onQueue([&] {
    return enumeratorManager_->addWorkingSetChangesEnumerationInfo(enumeratorIdentifier_, base_, observer,
                                                                   prev, client);
  });
  if (!registered) {
    observer->finishEnumeratingWithError(frameworkErrorOf(EnumeratorManager::overlappingRequestError(true)));
    return;
  }
  KIVFP_LOG_DEBUG << "Sending IPC to Tarnel to enumerate working set changes from sync anchor: " << prev;
  // An answer that came first has ended the observer already.
  sendRegistered(
      *observer, [&] { client->enumerateWorkingSetChangesAsync(request); },
      [&] {
        return enumeratorManager_->onQueue(
            [&] { return enumeratorManager_->removeActiveWorkingSetChangesEnumeratorInfo(observer); });
      });
}

void FPWorkingSetEnumerator::currentSyncAnchor(
    std::function<void(std::optional<fp::SyncAnchor>)> completion) {
  std::int64_t anchor = 0;
  try {
    auto client = base_->engineClient();
    KIVFP_LOG_DEBUG << "Sending IPC to Tarnel to get working set sync anchor:";
    anchor = client->getWorkingSetSyncAnchor();
  } catch (...) {
    KIVFP_LOG_ERROR << "Error: " << errorText(std::current_exception());
    completion(std::nullopt);
    return;
  }
  if (anchor < 0) {
    KIVFP_LOG_ERROR << "Error: negative working set sync anchor " << anchor;
    completion(std::nullopt);
    return;
  }
  KIVFP_LOG_INFO << "Calling completion handler with sync anchor " << anchor;
  completion(anchorData(anchor));
}

void FPWorkingSetEnumerator::invalidate() {
  KIVFP_LOG_INFO << "Invalidating " << description();
}

std::string FPWorkingSetEnumerator::description() const {
  std::ostringstream out;
  out << "<FPWorkingSetEnumerator: " << static_cast<const void*>(this) << ", " << enumeratorIdentifier_
      << ">";
  return out.str();
}

}  // namespace kiv::extension
