/*
 * Makes one hidden search result visible by rewriting hidden states in the sync application.
 * unhideItem reads the states of the folders on the item's path, then either writes at once or has
 * fetchFolders send one request for each folder concerned and returns. The answers arrive through
 * folderChildrenRequest and fill the slots of an UnhideOperation; the last one hands it to
 * completeUnhideOperation on the main thread. Both ways end in writeHiddenStates, and finish runs
 * only if that write succeeded. The two maps are touched on queue_ alone, and whoever removes an
 * operation from them first, the last answer or an abandon, decides how it ends.
 */
#include "ui/Search/unhide.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "platform/dispatch/queue.h"
#include "platform/foundation/formatters.h"
#include "shared/logging/lumlog.h"

namespace kiv::ui {

namespace kd = kiv::platform::dispatch;

namespace {

constexpr char kUnhideModule[] = "unhide.cpp";

// One generator serves every caller. A Boost random generator may not be used by two threads at
// once, hence the lock.
std::string unhideOperationId() {
  static std::mutex lock;
  static boost::uuids::random_generator generator;
  std::lock_guard<std::mutex> guard(lock);
  return boost::uuids::to_string(generator());
}

// For the log only. Both flags are checked, since the item may lack an identifier and the
// identifier may lack its id.
std::string unhideIdText(const ItemInfo& item) {
  return item.__isset.id && item.id.__isset.id ? "Optional(\"" + item.id.id + "\")" : "nil";
}

std::string folderListText(const std::vector<ItemIdentifier>& ids) {
  std::string text = "[";
  for (const auto& id : ids) {
    // A size above 1 means that something already follows the bracket, so a separator is due: A
    // and B give "[A, B]", no ids give "[]".
    text += (text.size() > 1 ? ", " : "") + id.id;
  }
  return text + "]";
}

}  // namespace

// One unhide waiting for its folders. `requests` and `childrenResults` run in parallel: slot n of
// both belongs to the nth folder asked for. The answers change it on queue_; once the last has
// taken it out of the maps, the main thread reads it without the queue.
struct UnhideController::UnhideOperation {
  std::string id;
  std::size_t completedCountFolderChildrenRequests = 0;
  std::size_t totalFolderChildrenRequestsSent = 0;
  // The children of each folder, in the order of the folders on the path.
  std::vector<std::optional<std::vector<ItemInfo>>> childrenResults;
  // Kept until the operation ends, so that no other request takes their place as a key.
  std::vector<std::shared_ptr<FolderChildrenRequest>> requests;
  // A copy, because the caller's item may be gone by the time the folders answer.
  ItemInfo itemToUnhide;
  ItemPointOfView pov = ItemPointOfView::context_menu;
  ItemReason reason = ItemReason::search;
  double startTime = 0;
};

std::int32_t convertNumToHiddenState(std::optional<std::int32_t> number) {
  // The three states are the consecutive numbers 0 to 2, so a range check is enough: 2 is kept,
  // while 3, -1 and a missing number all become 0. A missing number is logged as -1.
  if (number && *number >= uiipc::HiddenState::UNHIDDEN && *number <= uiipc::HiddenState::HIDDEN) {
    return *number;
  }
  LUM_LOG_WARNING << "Unknown integer value for KivIPCHiddenState: " << (number ? *number : -1)
                  << ", defaulting to UNHIDDEN";
  return uiipc::HiddenState::UNHIDDEN;
}

UnhideController::UnhideController(ItemLink link, std::function<void(const ItemInfo&)> unhidden,
                                   std::function<double()> now)
    : link_(std::move(link)),
      unhidden_(std::move(unhidden)),
      now_(now ? std::move(now) : [] { return kiv::platform::continuousSeconds(); }),
      queue_(kd::Queue::serial("unhideOperationsQueue")) {}

UnhideController::~UnhideController() = default;

std::size_t UnhideController::pendingOperations() {
  return queue_->syncValue([this] { return unhideOperations_.size(); });
}

void UnhideController::unhideItem(const ItemInfo& item, ItemPointOfView from, ItemReason in) {
  LUM_LOG_INFO << "User unhid item: id=" << unhideIdText(item)
               << ", type=" << (item.id.__isset.itemType ? std::to_string(item.id.itemType) : "nil");
  // Taken before the first call, so that the time reported at the end includes the state query and
  // the wait for the folders.
  const double startTime = now_();
  const auto client = link_.client();
  if (!client) {
    // Shown as unhidden without a write, it would turn up hidden again on the next search.
    LUM_LOG_WARNING << "Cannot unhide item without a connection to the sync application";
    return;
  }
  // An unset path is treated as an empty one: there is no folder that could be hidden, so the
  // states are not asked for.
  const std::vector<ItemIdentifier> pathIds =
      item.__isset.pathIds ? item.pathIds : std::vector<ItemIdentifier>{};
  if (pathIds.empty()) {
    unhideDirectly(item, from, in, startTime);
    return;
  }
  std::map<std::string, std::int32_t> states;
  try {
    client->call([&](auto& c) { c.getHiddenStates(states, pathIds); });
  } catch (const std::exception& e) {
    // Without the folders' states it is unknown whether a plain write would be enough, so nothing
    // is written.
    LUM_LOG_WARNING << "Failed to get hidden states: " << e.what();
    return;
  }
  // The path runs from the top folder down, and the search stops at the first hidden one. With A
  // mixed, B hidden and C mixed it stops at index 1, so B and C are fetched and A is not. A folder
  // absent from the answer counts as unhidden.
  for (std::size_t i = 0; i < pathIds.size(); ++i) {
    const auto found = states.find(pathIds[i].id);
    const auto state = convertNumToHiddenState(
        found == states.end() ? std::nullopt : std::optional<std::int32_t>(found->second));
    if (state == uiipc::HiddenState::HIDDEN) {
      fetchFolders(item, i, from, in, startTime);
      return;
    }
  }
  unhideDirectly(item, from, in, startTime);
}

void UnhideController::unhideDirectly(const ItemInfo& item, ItemPointOfView from, ItemReason in,
                                      double startTime) {
  // After a failed write the row must stay hidden and no metric may be sent, so finish is skipped.
  if (!writeHiddenStates({}, {}, item.id)) {
    return;
  }
  finish(item, from, in, startTime, 0);
}

void UnhideController::fetchFolders(const ItemInfo& item, std::size_t hidden, ItemPointOfView from,
                                    ItemReason in, double startTime) {
  auto operation = std::make_shared<UnhideOperation>();
  operation->id = unhideOperationId();
  operation->itemToUnhide = item;
  operation->pov = from;
  operation->reason = in;
  operation->startTime = startTime;
  // With three folders and `hidden` at 1, the folders at 1 and 2 get slots 0 and 1. Each request
  // gets the controller as a weak pointer, so a waiting request does not keep it alive.
  for (std::size_t i = hidden; i < item.pathIds.size(); ++i) {
    operation->requests.push_back(std::make_shared<FolderChildrenRequest>(weak_from_this(), item.pathIds[i]));
  }
  operation->totalFolderChildrenRequestsSent = operation->requests.size();
  operation->childrenResults.resize(operation->requests.size());
  // Every folder is known before the first request goes out, so that no early answer is lost.
  queue_->sync([&] {
    unhideOperations_[operation->id] = operation;
    for (std::size_t slot = 0; slot < operation->requests.size(); ++slot) {
      pendingFolders_[operation->requests[slot].get()] = {operation->id, slot};
    }
  });
  for (const auto& request : operation->requests) {
    // If a later request cannot be sent, the earlier ones are already on their way. Abandoning
    // removes their entries too, so their answers find nothing waiting.
    if (!link_.performRequest(request, kFolderWaitSeconds)) {
      abandon(operation->id, "the folder request for " + request->itemId.id + " could not be sent");
      return;
    }
  }
  // The timer is not cancelled when the operation completes. It then looks up an id that is no
  // longer there, and abandon does nothing.
  link_.after(kOperationTimeout, [weak = weak_from_this(), id = operation->id] {
    if (auto self = weak.lock()) {
      self->abandon(id, "it timed out");
    }
  });
}

void UnhideController::removeOperation(const std::string& operationId) {
  unhideOperations_.erase(operationId);
  // Both maps must be cleared together: folderChildrenRequest looks the operation up with at(),
  // which throws if a folder entry outlives its operation.
  std::erase_if(pendingFolders_, [&](const auto& entry) { return entry.second.first == operationId; });
}

void UnhideController::abandon(const std::string& operationId, const std::string& why) {
  // Look-up and removal are one step on the queue, so an operation that has just completed or was
  // already dropped is neither touched nor logged as abandoned.
  const bool existed = queue_->syncValue([&] {
    const bool found = unhideOperations_.count(operationId) != 0;
    removeOperation(operationId);
    return found;
  });
  if (existed) {
    LUM_LOG_WARNING << "Unhide abandoned, nothing written: " << why;
  }
}

// Takes one folder's answer. It returns true only while the same request must go on waiting for
// the complete list; an unknown request, an error and a final answer all return false.
bool UnhideController::folderChildrenRequest(FolderChildrenRequest& request,
                                             const std::vector<ItemInfo>& results, std::int32_t returnCode,
                                             bool folderFetchRequired) {
  LUM_LOG_INFO << "Folder Children Response for " << request.itemId.id << " - ReturnCode: " << returnCode
               << ", Results: " << results.size()
               << " items, FolderFetchRequired: " << (folderFetchRequired ? "true" : "false");
  std::shared_ptr<UnhideOperation> complete;
  bool keepWaiting = false;
  queue_->sync([&] {
    // The key is the address of the request, not the folder's id, so two unhides that need the
    // same folder keep separate entries. No entry means that the operation was abandoned or that
    // this request was already answered.
    const auto pending = pendingFolders_.find(&request);
    if (pending == pendingFolders_.end()) {
      return;
    }
    // These are copies, not references: the map entry that holds the id is erased further down
    // while the id is still in use. The shared pointer likewise keeps the operation alive after
    // its removal.
    const auto [operationId, slot] = pending->second;
    const auto operation = unhideOperations_.at(operationId);
    if (returnCode != 0) {
      // Without the whole list, children hidden only through this folder would come into view.
      LUM_LOG_WARNING << "Unhide abandoned, nothing written: the children of " << request.itemId.id
                      << " could not be fetched (code " << returnCode << ")";
      removeOperation(operationId);
      return;
    }
    if (folderFetchRequired) {
      // Not the whole folder yet: its complete list follows under the same request.
      keepWaiting = true;
      return;
    }
    // Erased before counting, so a repeated answer to this request cannot be counted twice.
    pendingFolders_.erase(pending);
    operation->childrenResults[slot] = results;
    // True for the last answer alone, whatever the order. Removing the operation here, still on
    // the queue, means that the time-out can no longer abandon it.
    if (++operation->completedCountFolderChildrenRequests == operation->totalFolderChildrenRequestsSent) {
      removeOperation(operationId);
      complete = operation;
    }
  });
  if (complete) {
    // Posted after the queue block has ended. The task holds the controller strongly, so it lives
    // until the write is done.
    link_.onMain([self = shared_from_this(), complete] { self->completeUnhideOperation(*complete); });
  }
  return keepWaiting;
}

void UnhideController::completeUnhideOperation(const UnhideOperation& operation) {
  const ItemInfo& item = operation.itemToUnhide;
  // The whole path, including folders above the hidden one whose children were not fetched.
  const std::vector<ItemIdentifier>& newMixedItems = item.pathIds;
  std::vector<ItemIdentifier> itemsToHide;
  for (const auto& children : operation.childrenResults) {
    for (const auto& child : children.value_or(std::vector<ItemInfo>{})) {
      const bool onPath =
          std::find(newMixedItems.begin(), newMixedItems.end(), child.id) != newMixedItems.end();
      // A folder on the path is written as mixed and the item as unhidden, so neither may also be
      // listed as hidden. For x in A/B/C, with B holding C, b1 and b2 and C holding x and c1, the
      // list becomes b1, b2, c1.
      if (!onPath && child.id.id != item.id.id) {
        itemsToHide.push_back(child.id);
      }
    }
  }
  if (!writeHiddenStates(itemsToHide, newMixedItems, item.id)) {
    return;
  }
  finish(item, operation.pov, operation.reason, operation.startTime,
         itemsToHide.size() + newMixedItems.size());
}

bool UnhideController::writeHiddenStates(const std::vector<ItemIdentifier>& itemsToHide,
                                         const std::vector<ItemIdentifier>& newMixedItems,
                                         const ItemIdentifier& itemToUnhide) {
  // Asked for again, since the connection may have gone while the folders were fetched. The throw
  // leads to the same log line and result as a failed call.
  const auto client = link_.client();
  try {
    if (!client) {
      throw std::runtime_error("no connection to the sync application");
    }
    LUM_LOG_INFO << "Writing hidden states - hide: " << folderListText(itemsToHide)
                 << ", mixed: " << folderListText(newMixedItems) << ", unhide: " << itemToUnhide.id;
    client->call(
        [&](auto& c) { c.writeHiddenStatesSyncNoMetrics(itemsToHide, newMixedItems, {itemToUnhide}); });
    return true;
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Failed to unhide item: " << e.what();
    return false;
  }
}

void UnhideController::finish(const ItemInfo& item, ItemPointOfView from, ItemReason in, double startTime,
                              std::size_t otherItemsAffectedCount) {
  ItemInfo shown = item;
  shown.__set_hiddenState(uiipc::HiddenState::UNHIDDEN);
  // The row is updated before the metrics are sent, and from a copy, so the caller's item keeps
  // its old state.
  if (unhidden_) {
    unhidden_(shown);
  }
  sendUnhideItemMetrics(item, from, in, now_() - startTime, otherItemsAffectedCount);
}

void UnhideController::sendUnhideItemMetrics(const ItemInfo& item, ItemPointOfView from, ItemReason in,
                                             double secondsTaken, std::size_t otherItemsAffectedCount) {
  const auto client = link_.client();
  // An item without a type counts as a file.
  const bool folder = item.id.__isset.itemType && item.id.itemType == 1;
  // The item counts as one level: three folders above it give 4, none gives 1.
  const std::size_t depth = (item.__isset.pathIds ? item.pathIds.size() : 0) + 1;
  Metrics::Params action{{Metrics::MetricParam::user_response, "unhide_from_search"},
                         {Metrics::MetricParam::numeric_value, std::to_string(depth)},
                         {Metrics::MetricParam::pointOfView, std::string(Metrics::text(from))},
                         {Metrics::MetricParam::tag_reason, std::string(Metrics::text(in))},
                         {Metrics::MetricParam::itemType, folder ? "folder" : "file"}};
  if (!folder) {
    if (auto extension = Metrics::fileExtension(item.name)) {
      action[Metrics::MetricParam::itemExtension] = *extension;
    }
  }
  Metrics::sendThrough(client, Metrics::MetricName::hideUnhideAction, 0, 1, action, kUnhideModule);
  // The item itself is added to the count: 3 hidden children and 3 mixed folders make 7. With no
  // others it is "unhide only" and 1.
  Metrics::Params composite{
      {Metrics::MetricParam::user_response, otherItemsAffectedCount > 0 ? "hide/unhide" : "unhide only"},
      {Metrics::MetricParam::pointOfView, "search_results"},
      {Metrics::MetricParam::numeric_value, std::to_string(otherItemsAffectedCount + 1)}};
  Metrics::sendThrough(client, Metrics::MetricName::hideUnhideCompositeAction, 1,
                       static_cast<std::int64_t>(std::trunc(secondsTaken)), composite, kUnhideModule);
}

}  // namespace kiv::ui
