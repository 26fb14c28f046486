/*
 * Lets the framework list one folder through the engine. The factory turns an item identifier into
 * an inode, builds the shared base, then registers a fresh identifier with the engine; that
 * identifier and the inode go with the page and change requests and with the final unregistration.
 * Page and change calls fetch a client, build a request and hand registerAndSend the steps for
 * recording, sending, removing and reporting. The enumerator's fields are fixed at construction,
 * so calls share no changing state here; pending work is recorded in the enumerator manager.
 */
#include "FileProviderExt/fpcontainerenumerator.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cctype>
#include <limits>
#include <sstream>
#include <utility>

#include "FileProviderExt/enumeratormanager.h"
#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/fpeutils.h"
#include "FileProviderExt/ipcmanager.h"
#include "FileProviderExt/metrics.h"

namespace kiv::extension {

namespace fp = kiv::platform::fileprovider;

namespace {

// The adjacent literals join into one string with no gap or line break. The test compares the
// whole text, so a changed parameter label has to be changed there too.
constexpr const char* kInitModuleName =
    "FPContainerEnumerator.init(enumeratorManager:enumeratedItemIdentifier:ipcManager:"
    "fileProviderItemFactory:"
    "enumeratedItemIsIWorkFile:)";

}  // namespace

// Boost writes the UUID with lower-case hex digits, so only a to f change here; digits and the
// four hyphens stay as they are.
std::string makeEnumeratorIdentifier() {
  std::string text = boost::uuids::to_string(boost::uuids::random_generator()());
  // The parameter is unsigned char because std::toupper is undefined for negative values other
  // than EOF, which a plain char could hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Checks come first and registration last, so a throw at any step leaves the engine with no
// enumerator that nobody would unregister. The result is returned only after registerEnumerator
// has come back without an error.
std::shared_ptr<FPContainerEnumerator> FPContainerEnumerator::make(
    std::shared_ptr<EnumeratorManager> enumeratorManager, const fp::ItemIdentifier& enumeratedItemIdentifier,
    std::shared_ptr<IPCManager> ipcManager, std::shared_ptr<FileProviderItemFactory> fileProviderItemFactory,
    bool enumeratedItemIsIWorkFile) {
  KIVFP_LOG_INFO << "Enumerated item identifier: " << enumeratedItemIdentifier;
  const auto inode = FpeUtils::convertItemIdtoInodeId(enumeratedItemIdentifier);
  // The range is checked while the value is still unsigned, so the cast below cannot turn it
  // negative: 9223372036854775807 passes, 9223372036854775808 is refused. The empty optional has
  // to be tested before it is dereferenced.
  if (!inode || *inode > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    KIVFP_LOG_ERROR << "Failed to init for enumeratedItemIdentifier " << enumeratedItemIdentifier;
    // The metric goes out before the throw. Its own failures are swallowed, so the caller gets the
    // no-such-item error even when the engine cannot be reached.
    sendNoSuchItemMetricWithFailureReason(*ipcManager, "INVALID_ITEM_IDENTIFIER", kInitModuleName);
    throw FpeError::nonExistentItem(enumeratedItemIdentifier);
  }
  auto base = std::make_shared<BaseFileProviderEnumerator>(
      enumeratedItemIdentifier, ipcManager, BaseFileProviderEnumerator::kDefaultPageSize,
      BaseFileProviderEnumerator::kDefaultBatchSize, std::move(fileProviderItemFactory),
      enumeratedItemIsIWorkFile);
  // The constructor is private, which std::make_shared cannot reach, hence the plain new. The cast
  // relies on the range check above.
  std::shared_ptr<FPContainerEnumerator> enumerator(new FPContainerEnumerator(
      std::move(base), static_cast<std::int64_t>(*inode), std::move(enumeratorManager)));
  KIVFP_LOG_INFO << "folderId: " << enumerator->folderInodeId_
                 << ", returning: " << enumerator->enumeratorIdentifier_;
  // Either step throws its error on: nothing was registered.
  auto client = enumerator->base_->engineClient();
  // The same identifier and inode pair is passed to unregisterEnumerator by invalidate, so neither
  // may change during the object's life.
  client->registerEnumerator(enumerator->enumeratorIdentifier_, enumerator->folderInodeId_);
  return enumerator;
}

// Only stores its arguments and draws the identifier; the engine hears of the object in make, not
// here.
FPContainerEnumerator::FPContainerEnumerator(std::shared_ptr<BaseFileProviderEnumerator> base,
                                             std::int64_t folderInodeId,
                                             std::shared_ptr<EnumeratorManager> enumeratorManager)
    : base_(std::move(base)),
      folderInodeId_(folderInodeId),
      enumeratorIdentifier_(makeEnumeratorIdentifier()),
      enumeratorManager_(std::move(enumeratorManager)) {}

// Static and given the IPC manager directly, because it is needed when no enumerator exists yet.
// Nothing may escape it: an exception here would replace the error that make is about to throw.
void FPContainerEnumerator::sendNoSuchItemMetricWithFailureReason(IPCManager& ipcManager,
                                                                  const std::string& failureReason,
                                                                  const std::string& moduleName) {
  try {
    // The client is fetched on the IPC manager's queue, while the metric itself is sent from the
    // calling thread.
    auto client = ipcManager.queue().syncValue([&] { return ipcManager.getFpeToTarnelClient(); });
    Metrics::sendNoSuchItemMetricWithFailureReason(*client, failureReason, moduleName);
  } catch (...) {
    KIVFP_LOG_ERROR << "Error: " << errorText(std::current_exception());
  }
}

// The opaque page becomes a numeric marker, which goes both into the request and into the
// manager's entry. An initial page gives marker 0, and the test sees 1 and 2 for the pages after
// it.
void FPContainerEnumerator::enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer,
                                           const fp::Page& page) {
  const auto pageMarker = FpeUtils::convertPageToPageMarker(page);
  KIVFP_LOG_INFO << "Observer: " << observer->description()
                 << ", enumeratorIdentifier: " << enumeratorIdentifier_ << ", folderId: " << folderInodeId_
                 << " from page: " << pageMarker;
  // A null client means the observer has already been given its ending, so returning without
  // touching it again keeps it to a single finish.
  const auto client = base_->engineClientOrFinish(*observer);
  if (!client) {
    return;
  }
  const EnumerationRequest request =
      base_->pageRequest(folderInodeId_, pageMarker, enumeratorIdentifier_, *observer);
  KIVFP_LOG_DEBUG << "Sending IPC to Tarnel to enumerate folderId: " << folderInodeId_
                  << ", enumeratorIdentifier: " << enumeratorIdentifier_
                  << " from pageMarker: " << pageMarker;
  // The steps are, in order: record the enumeration with the manager, send the request, take the
  // record out again, and report an error as a metric. They capture locals such as request and
  // client by reference, so they may run only while this call is on the stack.
  registerAndSend(
      *enumeratorManager_, *observer,
      [&] {
        return enumeratorManager_->addFolderEnumerationInfo(folderInodeId_, enumeratorIdentifier_, base_,
                                                            observer, pageMarker, client);
      },
      [&] { client->enumerateFolderItemsAsync(request); },
      [&] { return enumeratorManager_->removeFolderEnumeratorInfo(request, observer); },
      [&](const std::exception_ptr& error) { Metrics::sendNoSuchItemMetricIfNeeded(*client, error); });
}

// Follows the same path as enumerateItems, but starts from the anchor's numeric value and uses the
// manager's separate change entries. Adding and removing must both use the change variants, or an
// entry would be looked for in the wrong place.
void FPContainerEnumerator::enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer,
                                             const fp::SyncAnchor& anchor) {
  const auto prev = anchorValue(anchor);
  KIVFP_LOG_INFO << "Observer: " << observer->description()
                 << ", enumeratorIdentifier: " << enumeratorIdentifier_ << ", syncAnchor: " << prev;
  KIVFP_LOG_INFO << "prevSyncAnchor " << prev;
  const auto client = base_->engineClientOrFinish(*observer);
  if (!client) {
    return;
  }
  const ChangeEnumerationRequest request =
      base_->changesRequest(folderInodeId_, prev, enumeratorIdentifier_, *observer);
  KIVFP_LOG_INFO << "Enumerating changes for folderId: " << folderInodeId_
                 << ", enumeratorIdentifier: " << enumeratorIdentifier_ << ", prevSyncAnchor: " << prev;
  registerAndSend(
      *enumeratorManager_, *observer,
      [&] {
        return enumeratorManager_->addFolderChangeEnumerationInfo(folderInodeId_, enumeratorIdentifier_,
                                                                  base_, observer, prev, client);
      },
      [&] { client->enumerateFolderChangesAsync(request); },
      [&] { return enumeratorManager_->removeFolderChangeEnumeratorInfo(request, observer); },
      [&](const std::exception_ptr& error) { Metrics::sendNoSuchItemMetricIfNeeded(*client, error); });
}

// The client is fetched inside the lambda, so a failure to get it is handled by
// completeWithSyncAnchor like a failed request: the completion gets an empty optional instead of
// an exception reaching the framework.
void FPContainerEnumerator::currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) {
  completeWithSyncAnchor([&] { return base_->engineClient()->getItemSyncAnchor(folderInodeId_); }, completion,
                         "folderInodeId: " + std::to_string(folderInodeId_));
}

void FPContainerEnumerator::invalidate() {
  KIVFP_LOG_INFO << "Invalidating " << description()
                 << " for enumeratorItemIdentifier: " << base_->enumeratedItemIdentifier();
  // Fetching the client can throw as well as the call, so both are inside the try. A failure is
  // only logged, and the engine may then still hold the registration.
  try {
    base_->engineClient()->unregisterEnumerator(enumeratorIdentifier_, folderInodeId_);
  } catch (...) {
    KIVFP_LOG_ERROR << "unregisterEnumerator: Error " << errorText(std::current_exception());
  }
}

// Holds both the address and the identifier, so log lines can tell apart two enumerators of the
// same folder.
std::string FPContainerEnumerator::description() const {
  std::ostringstream out;
  out << "<FPContainerEnumerator: " << static_cast<const void*>(this) << ", " << enumeratorIdentifier_ << ">";
  return out.str();
}

}  // namespace kiv::extension
