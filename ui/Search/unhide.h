// Unhiding one item from the search results. The sync application keeps the hidden states; when
// none of the item's folders is hidden the item alone is written as unhidden. When one is, the
// children of every folder from that hidden one down to the item's parent are fetched first, and
// then one write makes the item unhidden, every folder on its path mixed and every other child of
// those folders hidden, so that nothing else comes into view.
//
// An operation that waits for folders is kept on the serial queue "unhideOperationsQueue" with
// each of its folder requests, all recorded before the first is sent. Any folder that cannot be
// fetched completely (its request not sent, an error code, its time-out) or an operation that
// takes longer than kOperationTimeout abandons the unhide: nothing is written, the item stays
// hidden.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "item_types.h"
#include "ui/IPC/itemrequests.h"
#include "ui/Search/itemactions.h"

namespace kiv::platform::dispatch {
class Queue;
}

namespace kiv::ui {

// A hidden-state number as the sync application sends it; anything else (or nothing) is logged
// and counts as unhidden.
std::int32_t convertNumToHiddenState(std::optional<std::int32_t> number);

// Make it with std::make_shared: requests and timers hold it weakly.
class UnhideController : public FolderChildrenRequestDelegate,
                         public std::enable_shared_from_this<UnhideController> {
 public:
  static constexpr double kFolderWaitSeconds = 10;
  static constexpr std::chrono::seconds kOperationTimeout{60};

  // `unhidden` gets the item, its state now unhidden, on the main thread after the write: the
  // search view updates its row. `now` is the continuous clock in seconds.
  UnhideController(ItemLink link, std::function<void(const ItemInfo&)> unhidden,
                   std::function<double()> now = {});
  ~UnhideController() override;

  // Main thread. Without a connection to the sync application nothing happens.
  void unhideItem(const ItemInfo& item, ItemPointOfView from, ItemReason in);

  // A folder's children: on the request manager's queue, or on the main thread at the time-out.
  bool folderChildrenRequest(FolderChildrenRequest& request, const std::vector<ItemInfo>& results,
                             std::int32_t returnCode, bool folderFetchRequired) override;

  // The operations waiting for folders (for tests).
  std::size_t pendingOperations();

 private:
  struct UnhideOperation;

  void unhideDirectly(const ItemInfo& item, ItemPointOfView from, ItemReason in, double startTime);
  void fetchFolders(const ItemInfo& item, std::size_t hidden, ItemPointOfView from, ItemReason in,
                    double startTime);
  // On the queue: forgets the operation and its folders.
  void removeOperation(const std::string& operationId);
  void abandon(const std::string& operationId, const std::string& why);
  // Main thread: the write, the row and the metrics once every folder answered.
  void completeUnhideOperation(const UnhideOperation& operation);
  // Writes the states; false (logged) when it could not.
  bool writeHiddenStates(const std::vector<ItemIdentifier>& itemsToHide,
                         const std::vector<ItemIdentifier>& newMixedItems,
                         const ItemIdentifier& itemToUnhide);
  void finish(const ItemInfo& item, ItemPointOfView from, ItemReason in, double startTime,
              std::size_t otherItemsAffectedCount);
  void sendUnhideItemMetrics(const ItemInfo& item, ItemPointOfView from, ItemReason in, double secondsTaken,
                             std::size_t otherItemsAffectedCount);

  const ItemLink link_;
  const std::function<void(const ItemInfo&)> unhidden_;
  const std::function<double()> now_;
  const std::shared_ptr<kiv::platform::dispatch::Queue> queue_;
  // On queue_ only.
  std::map<std::string, std::shared_ptr<UnhideOperation>> unhideOperations_;
  // Each folder request waiting for its answer: its operation and its place in it.
  std::map<const FolderChildrenRequest*, std::pair<std::string, std::size_t>> pendingFolders_;
};

}  // namespace kiv::ui
