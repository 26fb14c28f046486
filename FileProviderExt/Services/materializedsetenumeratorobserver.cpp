/*
 * Collects the inode ids of materialized items in two sets, updated and deleted, and sends them to
 * the engine at the end of a pass. A complete pass takes the sync anchor, reads all pages and then
 * reads the changes since that anchor; a later pass reads changes only. The framework's callbacks
 * queue their work on queue_, so a finish callback is handled after the items announced before it.
 * Ids leave the sets when the engine has accepted them or when a complete pass starts over. Errors
 * of the enumerator restart the complete pass a limited number of times, while a failed send is
 * repeated after a delay.
 */
#include "FileProviderExt/Services/materializedsetenumeratorobserver.h"

#include <sstream>
#include <utility>

#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/fpeutils.h"
#include "FileProviderExt/ipcmanager.h"
#include "FileProviderExt/tarnelipc.h"

namespace kiv::extension {

namespace fp = kiv::platform::fileprovider;

namespace {

// Null items are skipped. The identifiers are taken on the calling thread, so the queued task does
// not hold on to the items themselves.
std::vector<fp::ItemIdentifier> identifiersOf(const std::vector<fp::ItemPtr>& items) {
  std::vector<fp::ItemIdentifier> identifiers;
  identifiers.reserve(items.size());
  for (const auto& item : items) {
    if (item) {
      identifiers.push_back(item->itemIdentifier());
    }
  }
  return identifiers;
}

// The sets make the lists free of duplicates and ascending; the ids change from unsigned to the
// signed type that the call takes.
std::vector<std::int64_t> asList(const std::set<std::uint64_t>& inodes) {
  return std::vector<std::int64_t>(inodes.begin(), inodes.end());
}

}  // namespace

std::shared_ptr<MaterializedSetEnumeratorObserver> MaterializedSetEnumeratorObserver::make(
    std::shared_ptr<IPCManager> ipcManager, std::shared_ptr<FileProviderManagerProtocol> fileProviderManager,
    std::shared_ptr<kp::dispatch::Queue> queue) {
  // Read before ipcManager and queue are moved into the constructor; a missing manager and a
  // manager without an enumerator both end as a null enumerator.
  auto enumerator = fileProviderManager ? fileProviderManager->enumeratorForMaterializedItems() : nullptr;
  std::shared_ptr<MaterializedSetEnumeratorObserver> observer(new MaterializedSetEnumeratorObserver(
      std::move(ipcManager), enumerator,
      queue ? std::move(queue) : kp::dispatch::Queue::serial(kQueueLabel)));
  if (!enumerator) {
    KIVFP_LOG_WARNING << "No enumerator of the materialized items: the engine is not told of them";
    return observer;
  }
  // Marks the pass as running before it is queued. A change report that comes right after make()
  // is then noted in changedDuringPass_ instead of starting a second pass beside the first.
  observer->queue_->sync([&] { observer->isEnumerationInProgress_ = true; });
  observer->enumerateFromScratch();
  return observer;
}

MaterializedSetEnumeratorObserver::MaterializedSetEnumeratorObserver(
    std::shared_ptr<IPCManager> ipcManager, std::shared_ptr<fp::Enumerator> enumerator,
    std::shared_ptr<kp::dispatch::Queue> queue)
    : ipcManager_(std::move(ipcManager)), enumerator_(std::move(enumerator)), queue_(std::move(queue)) {}

std::string MaterializedSetEnumeratorObserver::description() const {
  std::ostringstream out;
  out << "<MaterializedSetEnumeratorObserver: " << static_cast<const void*>(this) << ">";
  return out.str();
}

// Moves itself to queue_, so it can be called from any thread, unlike enumerateFromAnchor() and
// endPass(). The caller sets isEnumerationInProgress_ beforehand.
void MaterializedSetEnumeratorObserver::enumerateFromScratch() {
  std::weak_ptr<MaterializedSetEnumeratorObserver> weakSelf = weak_from_this();
  queue_->async([weakSelf] {
    const auto self = weakSelf.lock();
    if (!self) {
      return;
    }
    // Stays set until the engine has accepted an update, whereas currentlyEnumeratingFromScratch_
    // is cleared as soon as the last page is in.
    self->enumeratedFromScratch_ = true;
    self->currentlyEnumeratingFromScratch_ = true;
    // Ids left from an interrupted pass are dropped, because the complete listing that starts now
    // replaces them.
    self->resetItemIds();
    // The anchor first, so that the changes read after the pages start where the pages did.
    self->enumerator_->currentSyncAnchor([weakSelf](std::optional<fp::SyncAnchor> anchor) {
      const auto observer = weakSelf.lock();
      if (!observer) {
        return;
      }
      // The anchor arrives in a callback of the enumerator, so storing it takes another step onto
      // queue_. The pages are requested in that same task, after the anchor is in place.
      observer->queue_->async([weakSelf, anchor = std::move(anchor)] {
        if (const auto o = weakSelf.lock()) {
          o->anchor_ = anchor;
          o->enumerator_->enumerateItems(o, fp::initialPageSortedByDate());
        }
      });
    });
  });
}

// Listed items and changed items are treated alike: for the engine both are ids in the updated
// set.
void MaterializedSetEnumeratorObserver::didEnumerateItems(const std::vector<fp::ItemPtr>& items) {
  didUpdateItems(items);
}

void MaterializedSetEnumeratorObserver::didUpdateItems(const std::vector<fp::ItemPtr>& items) {
  std::weak_ptr<MaterializedSetEnumeratorObserver> weakSelf = weak_from_this();
  queue_->async([weakSelf, identifiers = identifiersOf(items)] {
    if (const auto self = weakSelf.lock()) {
      self->addOrUpdateItemIds(identifiers);
    }
  });
}

void MaterializedSetEnumeratorObserver::didDeleteItemsWithIdentifiers(
    const std::vector<fp::ItemIdentifier>& identifiers) {
  std::weak_ptr<MaterializedSetEnumeratorObserver> weakSelf = weak_from_this();
  queue_->async([weakSelf, identifiers] {
    if (const auto self = weakSelf.lock()) {
      self->deleteItemIds(identifiers);
    }
  });
}

void MaterializedSetEnumeratorObserver::finishEnumeratingUpToPage(const std::optional<fp::Page>& nextPage) {
  KIVFP_LOG_DEBUG << "nextPage: " << (nextPage ? "Optional(" + *nextPage + ")" : std::string("nil"));
  // A further page is requested directly on the callback's thread, which is fine because
  // enumerator_ is const and no queue-only field is touched.
  if (nextPage) {
    enumerator_->enumerateItems(shared_from_this(), *nextPage);
    return;
  }
  std::weak_ptr<MaterializedSetEnumeratorObserver> weakSelf = weak_from_this();
  // Queued behind the items of the last page, so those are in the set before the changes are
  // requested. Clearing the flag first lets endPass() send at the end of the change pass.
  queue_->async([weakSelf] {
    if (const auto self = weakSelf.lock()) {
      self->currentlyEnumeratingFromScratch_ = false;
      self->enumerateFromAnchor();
    }
  });
}

void MaterializedSetEnumeratorObserver::enumerateFromAnchor() {
  if (!anchor_) {
    KIVFP_LOG_WARNING << "Attempted to enumerate from anchor before anchor is set";
    // Without an anchor no change pass follows: the pass ends here, so that what the pages listed
    // still reaches the engine and later reports start new passes.
    endPass();
    return;
  }
  enumerator_->enumerateChanges(shared_from_this(), *anchor_);
}

void MaterializedSetEnumeratorObserver::finishEnumeratingChangesUpToSyncAnchor(const fp::SyncAnchor& anchor,
                                                                               bool moreComing) {
  std::weak_ptr<MaterializedSetEnumeratorObserver> weakSelf = weak_from_this();
  queue_->async([weakSelf, anchor, moreComing] {
    const auto self = weakSelf.lock();
    if (!self) {
      return;
    }
    // The new anchor is stored before going on, so each further batch continues where this one
    // stopped, and the next pass starts from the last one.
    self->anchor_ = anchor;
    if (moreComing) {
      self->enumerateFromAnchor();
    } else {
      self->endPass();
    }
  });
}

// Runs on queue_ when no more changes are coming or when there is no anchor to read them from. If
// a report came in during the pass, exactly one more pass follows, however many reports there
// were. For example, three reports set the same flag; it is cleared here and the extra pass ends
// the chain unless another report arrives meanwhile.
void MaterializedSetEnumeratorObserver::endPass() {
  isEnumerationInProgress_ = false;
  // While the pages of a complete listing are still being read the sets are unfinished, so they
  // are held back until that listing ends.
  if (!currentlyEnumeratingFromScratch_) {
    updateEnumeratorSetInTarnel();
  }
  if (changedDuringPass_ && !invalidated_) {
    changedDuringPass_ = false;
    retryCount_ = 0;
    isEnumerationInProgress_ = true;
    if (anchor_) {
      enumerator_->enumerateChanges(shared_from_this(), *anchor_);
    } else {
      enumerateFromScratch();
    }
  }
}

// Serves errors of both the pages and the changes, and either way starts again with a complete
// listing. With kMaxRetryAttempts at 3, the first three errors restart and the fourth gives up.
// The count returns to zero when a change report starts a new pass, not after a successful batch.
void MaterializedSetEnumeratorObserver::finishEnumeratingWithError(const fp::Error& error) {
  std::weak_ptr<MaterializedSetEnumeratorObserver> weakSelf = weak_from_this();
  queue_->async([weakSelf, error] {
    const auto self = weakSelf.lock();
    if (!self) {
      return;
    }
    ++self->retryCount_;
    KIVFP_LOG_WARNING << "Error while attempting enumeration of materialzed set. RetryCount: "
                      << self->retryCount_ << " Error: " << error.domain << " " << error.code << " "
                      << error.description;
    if (self->retryCount_ <= kMaxRetryAttempts) {
      self->enumerateFromScratch();
      return;
    }
    KIVFP_LOG_WARNING << "Max attempts reached while retrying enumeration";
    // Without this, every later change report would be taken for one during a running pass, and no
    // pass would start again.
    self->isEnumerationInProgress_ = false;
  });
}

void MaterializedSetEnumeratorObserver::addOrUpdateItemIds(
    const std::vector<fp::ItemIdentifier>& updatedItems) {
  for (const auto& identifier : updatedItems) {
    // An identifier that is no inode id is logged and left out; the rest of the batch is still
    // recorded.
    if (const auto inode = FpeUtils::convertItemIdtoInodeId(identifier)) {
      updatedItemIds_.insert(*inode);
    } else {
      KIVFP_LOG_WARNING << "Could not convert item identifier " << identifier << " to integer";
    }
  }
}

void MaterializedSetEnumeratorObserver::deleteItemIds(
    const std::vector<fp::ItemIdentifier>& deletedItemIdentifiers) {
  for (const auto& identifier : deletedItemIdentifiers) {
    if (const auto inode = FpeUtils::convertItemIdtoInodeId(identifier)) {
      deletedItemIds_.insert(*inode);
    } else {
      KIVFP_LOG_WARNING << "Could not convert item identifier " << identifier << " to integer";
    }
  }
}

void MaterializedSetEnumeratorObserver::resetItemIds() {
  updatedItemIds_.clear();
  deletedItemIds_.clear();
}

void MaterializedSetEnumeratorObserver::updateEnumeratorSetInTarnel() {
  // A complete listing is sent even when both sets are empty, since the engine has to learn that
  // nothing is materialized. A change pass without any ids has nothing to tell.
  if (updatedItemIds_.empty() && deletedItemIds_.empty() && !enumeratedFromScratch_) {
    KIVFP_LOG_DEBUG << "Empty enumeration, skipping TarnelIPC call";
    return;
  }
  KIVFP_LOG_INFO << "Updating materialized set with updatedItemIds=" << updatedItemIds_.size()
                 << ", deletedItemIds=" << deletedItemIds_.size();
  try {
    if (!ipcManager_) {
      throw FpeError::serverUnreachable();
    }
    auto tarnel = ipcManager_->queue().syncValue([this] { return ipcManager_->getFpeToTarnelClient(); });
    tarnel->updateMaterializedSet(asList(updatedItemIds_), asList(deletedItemIds_), enumeratedFromScratch_);
  } catch (const std::exception& e) {
    if (invalidated_) {
      KIVFP_LOG_INFO << "updateMaterializedSet error ignored because it's been invalidated: " << e.what();
      return;
    }
    KIVFP_LOG_INFO << "Retrying updateMaterializedSet because of failure: " << e.what();
    std::weak_ptr<MaterializedSetEnumeratorObserver> weakSelf = weak_from_this();
    // The sets and enumeratedFromScratch_ are left untouched on failure, so the repeated call
    // sends them together with whatever was collected in the meantime. If another send succeeds
    // first, the repeated one finds nothing to do and returns.
    queue_->asyncAfter(kUpdateRetryDelay, [weakSelf] {
      if (const auto self = weakSelf.lock()) {
        self->updateEnumeratorSetInTarnel();
      }
    });
    return;
  }
  // Reached only after the engine accepted the update; from here on the sets collect differences
  // to what it knows.
  enumeratedFromScratch_ = false;
  resetItemIds();
}

void MaterializedSetEnumeratorObserver::enumeratedSetDidChange() {
  if (!enumerator_) {
    return;
  }
  enum class Start { None, Changes, FromScratch };
  std::optional<fp::SyncAnchor> anchor;
  // Checking and claiming the pass happen in one task, so two simultaneous reports cannot both
  // start one. The anchor is copied out because the enumerator is called after the task, off
  // queue_, where anchor_ must not be read.
  const Start start = queue_->syncValue([&] {
    if (invalidated_) {
      return Start::None;
    }
    if (isEnumerationInProgress_) {
      KIVFP_LOG_INFO << "Enumeration already in progress, skipping triggering another one.";
      changedDuringPass_ = true;
      return Start::None;
    }
    retryCount_ = 0;
    isEnumerationInProgress_ = true;
    anchor = anchor_;
    return anchor ? Start::Changes : Start::FromScratch;
  });
  if (start == Start::Changes) {
    enumerator_->enumerateChanges(shared_from_this(), *anchor);
  } else if (start == Start::FromScratch) {
    enumerateFromScratch();
  }
}

void MaterializedSetEnumeratorObserver::invalidate() {
  KIVFP_LOG_INFO << "Invalidating " << description();
  // Synchronous, so the flags hold once this returns. invalidated_ keeps endPass() from starting
  // another pass and a failed send from being scheduled again; clearing changedDuringPass_ drops a
  // pass that was still owed.
  queue_->sync([this] {
    invalidated_ = true;
    currentlyEnumeratingFromScratch_ = false;
    isEnumerationInProgress_ = false;
    changedDuringPass_ = false;
  });
}

bool MaterializedSetEnumeratorObserver::isInvalidated() {
  return queue_->syncValue([this] { return invalidated_; });
}

}  // namespace kiv::extension
