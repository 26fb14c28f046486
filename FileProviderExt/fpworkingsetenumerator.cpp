/*
 * Serves the framework's requests for the working set by forwarding them to the engine
 * asynchronously. For items and for changes the path is the same: decode the position, get an
 * engine client, build the request through the shared base enumerator, then register the observer
 * with the enumerator manager and send. The sync anchor is instead fetched by a direct call and
 * handed to a completion. The object's own members are const, so pending work is held by the
 * manager and not here.
 */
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

// The IPC manager and the item factory are moved into the base enumerator, so engine access goes
// through base_; only the enumerator manager is kept here directly.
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
  // Without a client the method leaves before registering, so no entry is left in the manager for
  // a request that was never sent.
  const auto client = base_->engineClientOrFinish(*observer);
  if (!client) {
    return;
  }
  KIVFP_LOG_DEBUG << "Sending IPC to Tarnel to enumerate working set from page marker: " << pageMarker;
  const EnumerationRequest request =
      base_->pageRequest(kWorkingSetFolderInodeId, pageMarker, enumeratorIdentifier_, *observer);
  // Another working-set page at the engine: this request waits for nothing, it is refused.
  registerAndSend(
      *enumeratorManager_, *observer,
      [&] {
        // The three callables register the observer, send the request and take the registration
        // back. They capture locals by reference, so they may run only until registerAndSend()
        // returns. The entry takes its own observer, base and client arguments for the time after
        // that.
        return enumeratorManager_->addWorkingSetEnumerationInfo(enumeratorIdentifier_, base_, observer,
                                                                pageMarker, client);
      },
      [&] { client->enumerateWorkingSetItemsAsync(request); },
      [&] { return enumeratorManager_->removeActiveWorkingSetEnumeratorInfo(observer); });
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
  // Mirrors enumerateItems(), with the decoded anchor in place of the page marker.
  const ChangeEnumerationRequest request =
      base_->changesRequest(kWorkingSetFolderInodeId, prev, enumeratorIdentifier_, *observer);
  KIVFP_LOG_DEBUG << "Sending IPC to Tarnel to enumerate working set changes from sync anchor: " << prev;
  registerAndSend(
      *enumeratorManager_, *observer,
      [&] {
        // Changes have their own add and remove pair. The two must stay matched: removing through
        // the item variant would address the other working-set slot.
        return enumeratorManager_->addWorkingSetChangesEnumerationInfo(enumeratorIdentifier_, base_, observer,
                                                                       prev, client);
      },
      [&] { client->enumerateWorkingSetChangesAsync(request); },
      [&] { return enumeratorManager_->removeActiveWorkingSetChangesEnumeratorInfo(observer); });
}

void FPWorkingSetEnumerator::currentSyncAnchor(
    std::function<void(std::optional<fp::SyncAnchor>)> completion) {
  // The client is obtained inside the callable, so getting it and asking for the anchor both
  // happen under completeWithSyncAnchor(), which also receives the completion. There is no
  // observer to finish on this path.
  completeWithSyncAnchor([&] { return base_->engineClient()->getWorkingSetSyncAnchor(); }, completion,
                         "the working set");
}

// Only logs. A request that is still pending stays registered with the manager, and this object
// holds no registration of its own to give up.
void FPWorkingSetEnumerator::invalidate() {
  KIVFP_LOG_INFO << "Invalidating " << description();
}

std::string FPWorkingSetEnumerator::description() const {
  std::ostringstream out;
  // The cast to a void pointer prints the object's address, which tells apart several enumerators
  // in the log.
  out << "<FPWorkingSetEnumerator: " << static_cast<const void*>(this) << ", " << enumeratorIdentifier_
      << ">";
  return out.str();
}

}  // namespace kiv::extension
