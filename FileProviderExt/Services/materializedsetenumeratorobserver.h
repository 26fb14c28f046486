// Tells the engine which of the domain's items the system keeps materialized: reads the
// framework's materialized-items enumerator, first completely and then as changes from its sync
// anchor, and sends what was added or updated and what was deleted with updateMaterializedSet.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FileProviderExt/Services/fileprovidermanagerprotocol.h"
#include "platform/dispatch/queue.h"
#include "platform/fileprovider/extension.h"

namespace kiv::extension {

class IPCManager;

// Thread-safe. Every field below is touched on queue() only; the framework's callbacks, the change
// reports and invalidate() move their work there. Calls into the enumerator are never made while
// a synchronous task on queue() waits.
class MaterializedSetEnumeratorObserver
    : public kp::fileprovider::EnumerationObserver,
      public kp::fileprovider::ChangeObserver,
      public std::enable_shared_from_this<MaterializedSetEnumeratorObserver> {
 public:
  static constexpr const char* kQueueLabel = "com.kiv.desktop.materialized_set_enumerator_observer";
  static constexpr int kMaxRetryAttempts = 3;
  static constexpr std::chrono::milliseconds kUpdateRetryDelay{1000};

  // Starts the first complete enumeration before it returns. Without a manager or an enumerator
  // of the materialized items the observer stays idle. `queue` replaces the observer's own.
  static std::shared_ptr<MaterializedSetEnumeratorObserver> make(
      std::shared_ptr<IPCManager> ipcManager,
      std::shared_ptr<FileProviderManagerProtocol> fileProviderManager,
      std::shared_ptr<kp::dispatch::Queue> queue = nullptr);
  MaterializedSetEnumeratorObserver(const MaterializedSetEnumeratorObserver&) = delete;
  MaterializedSetEnumeratorObserver& operator=(const MaterializedSetEnumeratorObserver&) = delete;

  kp::dispatch::Queue& queue() { return *queue_; }

  // The system reports that the set has changed: starts a pass of changes (a complete one before
  // the first anchor). A report during a pass starts one more pass when it ends.
  void enumeratedSetDidChange();
  // Stops the observer for good; idempotent.
  void invalidate();
  bool isInvalidated();
  std::string description() const override;

  // EnumerationObserver
  void didEnumerateItems(const std::vector<kp::fileprovider::ItemPtr>& items) override;
  void finishEnumeratingUpToPage(const std::optional<kp::fileprovider::Page>& nextPage) override;
  // Both observers'.
  void finishEnumeratingWithError(const kp::fileprovider::Error& error) override;
  // ChangeObserver
  void didUpdateItems(const std::vector<kp::fileprovider::ItemPtr>& items) override;
  void didDeleteItemsWithIdentifiers(
      const std::vector<kp::fileprovider::ItemIdentifier>& identifiers) override;
  void finishEnumeratingChangesUpToSyncAnchor(const kp::fileprovider::SyncAnchor& anchor,
                                              bool moreComing) override;

 private:
  MaterializedSetEnumeratorObserver(std::shared_ptr<IPCManager> ipcManager,
                                    std::shared_ptr<kp::fileprovider::Enumerator> enumerator,
                                    std::shared_ptr<kp::dispatch::Queue> queue);

  void enumerateFromScratch();
  // On queue_ below.
  void enumerateFromAnchor();
  void endPass();
  void addOrUpdateItemIds(const std::vector<kp::fileprovider::ItemIdentifier>& updatedItems);
  void deleteItemIds(const std::vector<kp::fileprovider::ItemIdentifier>& deletedItemIdentifiers);
  void resetItemIds();
  void updateEnumeratorSetInTarnel();

  const std::shared_ptr<IPCManager> ipcManager_;
  const std::shared_ptr<kp::fileprovider::Enumerator> enumerator_;
  const std::shared_ptr<kp::dispatch::Queue> queue_;
  // On queue_ only.
  std::optional<kp::fileprovider::SyncAnchor> anchor_;
  std::set<std::uint64_t> updatedItemIds_;
  std::set<std::uint64_t> deletedItemIds_;
  bool enumeratedFromScratch_ = true;
  bool currentlyEnumeratingFromScratch_ = false;
  int retryCount_ = 0;
  bool invalidated_ = false;
  bool isEnumerationInProgress_ = false;
  // A change report came while a pass ran: one more pass follows it.
  bool changedDuringPass_ = false;
};

}  // namespace kiv::extension
