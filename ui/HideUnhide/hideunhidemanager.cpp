/*
 * Runs the window in which the user picks the files and folders to hide, from the first request to
 * the written choices. Opening it creates a visit and asks for the root's children; expanding a
 * folder asks for that folder's. Answers hop to the main thread through VisitDelegate, are merged
 * into the tree in state_ and spread through its check boxes. applyChanges() writes the resulting
 * lists and closes the window, while windowShouldClose() holds back a close that would lose edits.
 * windowWillClose() ends the visit and puts a fresh tree in place for the next window.
 */
#include "ui/HideUnhide/hideunhidemanager.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <unordered_map>

#include "platform/foundation/text.h"
#include "platform/ui/core/alert.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/window.h"
#include "shared/logging/lumlog.h"
#include "ui/HideUnhide/hideunhideviews.h"
#include "ui/IPC/kivipc.h"
#include "ui/IPC/syncipc.h"
#include "ui/Model/appcontext.h"
#include "ui/Model/localizedstrings.h"

namespace kiv::ui {

namespace kui = kiv::platform::ui;

namespace {

// How long a folder's children may take: fetching a large folder from the cloud is slow.
constexpr double kFolderChildrenWaitSeconds = 1140;
constexpr std::int32_t kFolderChildrenSuccess = 0;
constexpr std::int32_t kHiddenStateHidden = 2;

// States 0 and 1 both count as shown, and so does an unknown value, so that an item is not
// displayed as hidden by mistake. Mixed does not come from here: a folder gets it from its
// children or from the user's clicks.
CheckboxTriState convertKivIPCHiddenStateToCheckboxTriState(std::int32_t hiddenState) {
  switch (hiddenState) {
    case 0:
    case 1:
      return CheckboxTriState::checked;
    case kHiddenStateHidden:
      return CheckboxTriState::unchecked;
    default:
      LUM_LOG_WARNING << "Unknown KivIPCHiddenState found, marking as unhidden";
      return CheckboxTriState::checked;
  }
}

std::vector<ItemIdentifier> identifiersOf(const std::vector<FolderTreeModel::Ptr>& items) {
  std::vector<ItemIdentifier> ids;
  ids.reserve(items.size());
  for (const auto& item : items) {
    ids.push_back(item->id);
  }
  return ids;
}

std::string describeIds(const std::vector<ItemIdentifier>& ids) {
  std::ostringstream out;
  out << "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    out << (i ? ", " : "") << logText(ids[i]);
  }
  out << "]";
  return out.str();
}

// The first node of the tree with the identifier, searched depth first without recursion.
FolderTreeModel::Ptr findNode(const FolderTreeModel::Ptr& root, const ItemIdentifier& id) {
  // An explicit stack keeps a deep tree from exhausting the call stack. The root must not be null.
  // Children are pushed in order, so the last one is visited first.
  std::vector<FolderTreeModel::Ptr> stack{root};
  while (!stack.empty()) {
    FolderTreeModel::Ptr node = std::move(stack.back());
    stack.pop_back();
    if (node->id == id) {
      return node;
    }
    for (const auto& child : node->children()) {
      stack.push_back(child);
    }
  }
  return nullptr;
}

}  // namespace

// These strings go out as the user_response of the root folder summary, so changing one changes
// the metric.
std::string_view text(HideUnhideUserAction action) {
  switch (action) {
    case HideUnhideUserAction::changesApplied:
      return "hide_unhide_changes_applied";
    case HideUnhideUserAction::changesDiscarded:
      return "hide_unhide_changes_discarded";
    case HideUnhideUserAction::closedWithNoChanges:
      return "hide_unhide_preferences_closed_with_no_changes";
  }
  return "";
}

// The delegate of one visit's requests: hands each answer to the main thread while the visit lasts.
class HideUnhideManager::VisitDelegate : public FolderChildrenRequestDelegate,
                                         public std::enable_shared_from_this<VisitDelegate> {
 public:
  explicit VisitDelegate(std::weak_ptr<HideUnhideManager> manager) : manager_(std::move(manager)) {}

  // Everything the main thread needs is copied into the task, as neither the request nor the
  // results reference can be counted on once this method has returned.
  bool folderChildrenRequest(FolderChildrenRequest& request, const std::vector<ItemInfo>& results,
                             std::int32_t returnCode, bool folderFetchRequired) override {
    std::weak_ptr<VisitDelegate> visit = weak_from_this();
    kui::Application::shared().performOnMain(
        [visit, manager = manager_, folder = request.itemId, results, returnCode, folderFetchRequired] {
          auto locked = manager.lock();
          auto current = visit.lock();
          // The visit is compared as well as locked: if something still holds the delegate of a
          // closed window, lock() succeeds, but visit_ is by then null or the delegate of a newer
          // window. Without this an old answer would land in the new tree.
          if (!locked || !current || locked->visit_ != current) {
            LUM_LOG_INFO << "Dropping folder children of an earlier window: " << logText(folder);
            return;
          }
          locked->applyFolderChildrenAnswer(folder, results, returnCode, folderFetchRequired);
        });
    return true;  // further answers under the same id are handled alike
  }

 private:
  const std::weak_ptr<HideUnhideManager> manager_;
};

// Wires the manager to the running application. The functions lock the context when they are
// called, not here, so the environment does not keep it alive. Once the context is gone the
// feature reads as disabled, requests give no id, writes fail and the website name is empty.
HideUnhideManager::Environment HideUnhideManager::applicationEnvironment(std::weak_ptr<AppContext> context) {
  Environment environment;
  environment.isEnabled = [context] {
    auto delegate = context.lock();
    return delegate && delegate->features.isHideUnhideEnabled;
  };
  environment.performRequest = [context](std::shared_ptr<AsyncRequest> request,
                                         double waitSeconds) -> std::optional<std::int32_t> {
    auto delegate = context.lock();
    const auto link = delegate ? delegate->syncIPC() : nullptr;
    return link ? link->performRequest(std::move(request), waitSeconds) : std::nullopt;
  };
  environment.writeHiddenStates = [context](const std::vector<ItemIdentifier>& hide,
                                            const std::vector<ItemIdentifier>& mixed,
                                            const std::vector<ItemIdentifier>& unhide) {
    auto delegate = context.lock();
    auto client = delegate && delegate->syncIPC() ? delegate->syncIPC()->client() : nullptr;
    if (!client) {
      LUM_LOG_ERROR << "Error updating hidden states: no connection to the sync application";
      return false;
    }
    try {
      client->call([&](auto& c) { c.writeHiddenStates(hide, mixed, unhide); });
      // True means that the call returned without an exception. applyChanges() takes it as
      // permission to close the window, so a failure must not end up here.
      return true;
    } catch (const std::exception& e) {
      LUM_LOG_ERROR << "Error updating hidden states: " << e.what();
      return false;
    }
  };
  environment.websiteName = [context] {
    auto delegate = context.lock();
    return delegate ? delegate->websiteName : std::string();
  };
  environment.link = context;
  return environment;
}

// Only state is set up here. weak_from_this() does not work inside a constructor, so the callbacks
// are wired when the window is created, and the manager must be owned by a shared_ptr by then.
HideUnhideManager::HideUnhideManager(Environment environment)
    : environment_(std::move(environment)),
      state_(std::make_shared<HideUnhideState>(HideUnhideState::makeRootNode())),
      windowState_(std::make_shared<HideUnhideWindowState>()) {}

HideUnhideManager::~HideUnhideManager() = default;

void HideUnhideManager::showHideUnhideSettings() {
  // An environment without an isEnabled function counts as disabled.
  if (!environment_.isEnabled || !environment_.isEnabled()) {
    LUM_LOG_WARNING << "Hide/Unhide is disabled";
    return;
  }
  kui::Application& app = kui::Application::shared();
  // One window at a time: an open one is brought forward with its tree and edits, and no new
  // request is sent.
  if (window_) {
    window_->show();
    app.activate(true);
    return;
  }
  LUM_LOG_INFO << "Showing Hide Unhide Settings";
  createHideUnhideWindowController();
  if (!window_) {
    LUM_LOG_ERROR << "Hide Unhide failed to instantiate window controller";
    return;
  }
  window_->center();
  window_->show();
  app.activate(true);
  // The root's spinner is on screen from now until its answer is applied.
  state_->currentFolderTree->timestampFolderExpanded = FolderTreeModel::Clock::now();
  // Comes after the window's creation, which also made visit_: a request sent earlier would carry
  // no delegate or an old one.
  requestFolderChildren(rootFolderIdentifier());
}

void HideUnhideManager::createHideUnhideWindowController() {
  windowState_->isWindowActive = true;
  if (!followsActivation_) {
    // The check boxes draw in other colours while the user is in another application.
    followsActivation_ = true;
    // Registered once per manager, however often the window is reopened. The callback works on
    // windowState_, which stays the same object from one window to the next.
    kui::Application::shared().onActiveChanged([weak = weak_from_this()](bool active) {
      if (auto self = weak.lock()) {
        self->windowState_->isWindowActive = active;
      }
    });
  }
  // A new delegate for each window is what tells its answers from those still under way for an
  // earlier one.
  visit_ = std::make_shared<VisitDelegate>(weak_from_this());
  auto window = kui::Window::create("HideUnhideWindow");
  window->setTitle("Kiv");
  window->setStyleMask(kui::Window::kTitled | kui::Window::kClosable | kui::Window::kMiniaturizable |
                       kui::Window::kFullSizeContentView);
  window->setTitlebarAppearsTransparent(true);
  window->setContentSize(550, 615);
  std::weak_ptr<HideUnhideManager> weak = weak_from_this();
  // The callbacks hold the manager weakly, since the manager owns the window. If it is gone, the
  // content is an empty box and closing is allowed.
  window->setContent([weak] {
    auto self = weak.lock();
    return self ? hideUnhideContent(*self) : kui::Node(kui::kind::kBox, {});
  });
  window->setShouldClose([weak] {
    auto self = weak.lock();
    return !self || self->windowShouldClose();
  });
  std::weak_ptr<kui::Window> weakWindow = window;
  // The window would keep itself alive if its own callback held it strongly. The comparison makes
  // sure that only the current window ends the visit.
  window->onClosed([weak, weakWindow] {
    auto self = weak.lock();
    if (self && self->window_ && self->window_ == weakWindow.lock()) {
      self->windowWillClose();
    }
  });
  window_ = std::move(window);
}

void HideUnhideManager::requestFolderChildren(const ItemIdentifier& itemId) {
  auto request = std::make_shared<FolderChildrenRequest>(visit_, itemId);
  LUM_LOG_INFO << "Sending folder children request for: " << logText(itemId);
  if (environment_.performRequest) {
    environment_.performRequest(std::move(request), kFolderChildrenWaitSeconds);
  }
  // Counts attempts: the number goes up even when no request function is set or the request gets
  // no id. windowWillClose() reports it and starts again at zero.
  ++folderFetchAttemptedCount_;
}

FolderTreeModel::Ptr HideUnhideManager::nodeFromItemInfo(const ItemInfo& info) {
  const CheckboxTriState state = convertKivIPCHiddenStateToCheckboxTriState(info.hiddenState);
  // The depth is the length of the path plus one: an item with one parent in pathIds gets 2, one
  // with an empty path gets 1.
  return FolderTreeModel::make(info.id, info.name, state, static_cast<int>(info.pathIds.size()) + 1,
                               info.isMFO);
}

// Membership and order follow the new list, but a child already known keeps its node, and with it
// the loaded subtree and the user's edits. A child missing from the new list is left out, together
// with whatever was edited below it.
std::vector<FolderTreeModel::Ptr> HideUnhideManager::mergeChildrenLists(
    const FolderTreeModel& currentNode, std::vector<FolderTreeModel::Ptr> newChildren) {
  if (newChildren.empty()) {
    return {};
  }
  // Looking up by identifier in a map keeps the merge of a large folder linear on average, where
  // searching the old list for each child would be quadratic.
  std::unordered_map<ItemIdentifier, FolderTreeModel::Ptr, ItemIdentifierHash> current;
  for (const auto& child : currentNode.children()) {
    current[child->id] = child;
  }
  std::vector<FolderTreeModel::Ptr> merged;
  merged.reserve(newChildren.size());
  for (auto& fresh : newChildren) {
    const auto found = current.find(fresh->id);
    if (found == current.end()) {
      merged.push_back(std::move(fresh));
      continue;
    }
    FolderTreeModel::Ptr kept = found->second;
    kept->name = fresh->name;
    // Must be read before the next line replaces the starting state. Suppose a child started
    // checked and the user unchecked it: an answer of checked leaves it unchecked and still a
    // pending change, while an answer of unchecked makes both states equal and no change remains.
    // A child without an edit takes over the reported state.
    const bool unchanged = kept->startingHiddenState == kept->hiddenState;
    kept->startingHiddenState = fresh->startingHiddenState;
    if (unchanged) {
      kept->hiddenState = fresh->hiddenState;
    }
    // A file keeps the isMFO value it was first given.
    if (fresh->isFolder()) {
      kept->isMFO = fresh->isMFO;
    }
    merged.push_back(std::move(kept));
  }
  return merged;
}

// Brings one answer into the tree, in an order that matters: find the folder, build nodes from the
// usable records, count or merge them, reconcile the check boxes, clear the waiting flag, and then
// pass over the whole tree. It runs on the main thread, called by the visit's delegate.
void HideUnhideManager::applyFolderChildrenAnswer(const ItemIdentifier& folder,
                                                  const std::vector<ItemInfo>& results,
                                                  std::int32_t returnCode, bool folderFetchRequired) {
  {
    // One line for the whole answer, each result as its id and name: a large folder's answer is
    // logged in one pass.
    std::string names;
    for (const ItemInfo& info : results) {
      names.append(" ").append(info.id.id).append(" \"").append(info.name).append("\"");
    }
    LUM_LOG_INFO << "Folder Children Response for " << logText(folder) << ", code " << returnCode
                 << ", results [" << names << " ], folderFetchRequired "
                 << (folderFetchRequired ? "true" : "false");
  }
  // The folder can be gone although the visit is the same: a newer answer for its parent may have
  // left it out while this request was under way.
  FolderTreeModel::Ptr node = findNode(state_->currentFolderTree, folder);
  if (!node) {
    LUM_LOG_INFO << "Dropping folder children of a folder not in the tree: " << logText(folder);
    return;
  }
  if (returnCode != kFolderChildrenSuccess) {
    // What was loaded and edited below the folder stays; the folder only stops waiting.
    LUM_LOG_WARNING << "Folder children of " << logText(folder) << " failed with code " << returnCode
                    << "; keeping the " << node->children().size() << " loaded children";
    node->isPending = false;
    kui::Application::shared().setNeedsDisplay();
    return;
  }
  std::vector<FolderTreeModel::Ptr> children;
  children.reserve(results.size());
  for (const ItemInfo& info : results) {
    // An item without an identifier cannot be written back, and a name that is not UTF-8 cannot
    // be shown: such records are left out of the tree (and so out of the written lists).
    if (!info.__isset.id || !info.id.__isset.id || info.id.id.empty() ||
        !kiv::platform::text::isValidUtf8(info.name)) {
      LUM_LOG_WARNING
          << "Leaving out a folder child without an identifier or with a name that is not UTF-8 in "
          << logText(folder);
      continue;
    }
    children.push_back(nodeFromItemInfo(info));
  }
  // The root's children are taken over without a merge. They are also the basis of the summary
  // metric, so their starting states are counted here, before the user can change them.
  const bool isRoot = folder == rootFolderIdentifier();
  if (isRoot) {
    for (const auto& child : children) {
      const bool hidden = child->startingHiddenState == CheckboxTriState::unchecked;
      // Picks one of four counters by kind and state: a folder that starts unchecked adds to
      // initialFoldersHidden_, a file that starts checked to initialFilesUnhidden_.
      int& counter = child->isFolder() ? (hidden ? initialFoldersHidden_ : initialFoldersUnhidden_)
                                       : (hidden ? initialFilesHidden_ : initialFilesUnhidden_);
      ++counter;
    }
    node->setChildren(std::move(children));
  } else {
    node->setChildren(mergeChildrenLists(*node, std::move(children)));
  }
  const CheckboxTriState state = node->hiddenState;
  // Decides which side wins, folder or children. A checked folder without a displayed change, or a
  // mixed one, takes its state from its children and passes it up. An unchecked folder, or one the
  // user has just checked, pushes its state down to the new children. For example, a folder that
  // was hidden and is then checked before its children arrive hands them the checked state.
  if (state != CheckboxTriState::unchecked &&
      (!node->displayedStateChanged() || state == CheckboxTriState::mixed)) {
    node->updateHiddenStateBasedOnDirectChildren(true);
    node->propagateStateUp();
  } else {
    // The argument is true only for an unchecked folder without a displayed change, which
    // separates a folder that was hidden already from one the user has just hidden.
    node->propagateStateDown(state == CheckboxTriState::unchecked && !node->displayedStateChanged());
  }
  // Read before the flag is cleared, so that the time since expansion is reported once per wait. A
  // further answer for a folder no longer waiting updates the tree without a second metric.
  const bool wasPending = node->isPending;
  node->isPending = false;
  node->isExpanded = true;
  node->folderFetchRequired = folderFetchRequired;
  // Has to follow the spreading of states above: the lists and counts that applyChanges() and
  // windowShouldClose() read must reflect the final check boxes.
  state_->traverseTreeAndUpdateState();
  if (wasPending) {
    folderChildrenShown(*node);
  }
  kui::Application::shared().setNeedsDisplay();
}

// Reports how long the user waited, from the expansion to the merged children. It needs the
// timestamp set by expandOrCollapse() or, for the root, by showHideUnhideSettings(); without one
// it logs an error and sends nothing.
void HideUnhideManager::folderChildrenShown(const FolderTreeModel& node) {
  if (!node.timestampFolderExpanded) {
    LUM_LOG_ERROR << "timestampFolderExpanded property was nil even though folder was expanded";
    return;
  }
  const auto elapsed = FolderTreeModel::Clock::now() - *node.timestampFolderExpanded;
  node.sendFolderExpansionTimeElapsedMetrics(environment_.link, elapsed);
  char seconds[32];
  // One decimal is enough for the log: 2.34 seconds is written as 2.3.
  std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(elapsed).count());
  // The root's time is sent as a metric like the others; only its log line differs.
  if (node.isRootIdentifier()) {
    LUM_LOG_INFO << "UI displayed root folder after " << seconds << " seconds.";
    return;
  }
  const std::string id = node.id.__isset.id ? node.id.id : "(unknown ID)";
  const char* local = node.folderFetchRequired ? "was not" : "was";
  if (node.children().empty()) {
    LUM_LOG_INFO << "UI finished expanding empty folder with ID " << id << ", " << seconds
                 << " seconds after expansion. Folder " << local << " available locally.";
  } else {
    LUM_LOG_INFO << "UI displayed children of folder with ID " << id << ", " << seconds
                 << " seconds after expansion (total children: " << node.children().size() << "). Folder "
                 << local << " available locally.";
  }
}

// Every expansion asks for the children again, even when they are loaded, so the list is
// refreshed; the merge then keeps the edits.
void HideUnhideManager::expandOrCollapse(FolderTreeModel& folder) {
  folder.isExpanded = !folder.isExpanded;
  if (folder.isExpanded) {
    folder.timestampFolderExpanded = FolderTreeModel::Clock::now();
    LUM_LOG_INFO << "User expanded folder with ID " << (folder.id.__isset.id ? folder.id.id : "(unknown ID)")
                 << ".";
    requestFolderChildren(folder.id);
  } else {
    // Marked as waiting while collapsed, so the next expansion begins in the waiting state and its
    // answer is timed by folderChildrenShown().
    folder.isPending = true;
  }
  kui::Application::shared().setNeedsDisplay();
}

void HideUnhideManager::toggle(FolderTreeModel& item) {
  state_->toggle(item);
  kui::Application::shared().setNeedsDisplay();
}

// Sends the three lists in one call and closes the window only if that succeeded. The metrics come
// after the write, so choices that could not be sent are not reported as made.
void HideUnhideManager::applyChanges() {
  const auto hide = state_->itemsToHide;
  const auto mixed = state_->itemsToMarkMixed;
  const auto unhide = state_->itemsToUnhide;
  const auto hideIds = identifiersOf(hide);
  const auto mixedIds = identifiersOf(mixed);
  const auto unhideIds = identifiersOf(unhide);
  LUM_LOG_INFO << "Sending items for engine to hide: " << describeIds(hideIds);
  LUM_LOG_INFO << "Sending items for engine to mark as mixed: " << describeIds(mixedIds);
  LUM_LOG_INFO << "Sending items for engine to unhide: " << describeIds(unhideIds);
  const bool sent =
      environment_.writeHiddenStates && environment_.writeHiddenStates(hideIds, mixedIds, unhideIds);
  if (!sent) {
    // Nothing was applied: the window stays with the user's choices, so none is lost.
    auto alert = std::make_shared<kui::Alert>();
    alert->messageText =
        localizedString("Your changes could not be applied", "hide unhide send failed title");
    alert->informativeText = localizedString(
        "The hidden states could not be sent to the sync application. Your choices are kept; try again.",
        "hide unhide send failed message");
    alert->accessibilityId = "HideUnhideApplyFailedPopup";
    alert->addButton(LocalizedStrings::ok(), "HideUnhideApplyFailedOkButton");
    // Nothing is left to do after the sheet, as the window and its tree are untouched.
    displayAlertAsSheet(alert, [](int) {});
    return;
  }
  sendHideUnhideActionMetrics(hide, "hide_from_preferences");
  // Keeps the items that were hidden at the start. A folder that went from unchecked to mixed
  // counts as an unhide, since part of it is shown again; one that went from checked to mixed does
  // not.
  const auto wasHidden = [](const std::vector<FolderTreeModel::Ptr>& items) {
    std::vector<FolderTreeModel::Ptr> selected;
    std::copy_if(items.begin(), items.end(), std::back_inserter(selected),
                 [](const auto& item) { return item->startingHiddenState == CheckboxTriState::unchecked; });
    return selected;
  };
  sendHideUnhideActionMetrics(wasHidden(unhide), "unhide_from_preferences");
  sendHideUnhideActionMetrics(wasHidden(mixed), "unhide_from_preferences");
  // Must precede closeWindow(): windowWillClose() replaces state_, and the summary would then
  // count the children of an empty root.
  sendRootFolderSummaryMetric(HideUnhideUserAction::changesApplied);
  closeWindow();
}

// With pending changes the answer is no, and the alert takes over: its confirming button closes
// the window through closeWindow(). Without changes the summary is sent here, as neither of the
// other two ways out, applying and discarding, is involved.
bool HideUnhideManager::windowShouldClose() {
  if (state_->countItemsBeingHidden != 0 || state_->countItemsBeingUnhidden != 0) {
    displayDiscardChangesAlert();
    return false;
  }
  sendRootFolderSummaryMetric(HideUnhideUserAction::closedWithNoChanges);
  return true;
}

void HideUnhideManager::windowWillClose() {
  LUM_LOG_INFO << "Closing Hide Unhide Window";
  // Drops the tree and its edits, so the next window starts from a bare root.
  state_ = std::make_shared<HideUnhideState>(HideUnhideState::makeRootNode());
  // From here on, answers still under way fail the check in VisitDelegate and are dropped.
  visit_.reset();
  Metrics::send(environment_.link, Metrics::MetricName::hideUnhidePreferencesFolderFetchCount,
                {{Metrics::MetricParam::user_response, "fetches_requested_from_preferences_session"},
                 {Metrics::MetricParam::numeric_value, std::to_string(folderFetchAttemptedCount_)}});
  folderFetchAttemptedCount_ = 0;
  window_.reset();
}

void HideUnhideManager::displayDiscardChangesAlert() {
  auto alert = std::make_shared<kui::Alert>();
  alert->messageText = localizedString("Close without applying changes?", "hide unhide discard title");
  alert->informativeText = localizedString("There are unsaved changes. If you close now, they will be lost.",
                                           "hide unhide discard");
  alert->accessibilityId = "HideUnhideDiscardChangesPopup";
  // The order of the buttons matters: the response handler below takes the first one as the
  // consent to discard.
  alert->addButton(localizedString("Close Without Applying", "hide unhide discard button"),
                   "HideUnhidePopupConfirmButton");
  alert->addButton(LocalizedStrings::cancel(), "HideUnhidePopupCancelButton");
  std::weak_ptr<HideUnhideManager> weak = weak_from_this();
  displayAlertAsSheet(alert, [weak](int response) {
    LUM_LOG_INFO << "Hide Unhide discard changes alert closed with button: " << response << ".";
    auto self = weak.lock();
    if (self && response == kui::Alert::kFirstButtonReturn) {
      // Sent while the discarded choices are still in state_, so the summary shows what the user
      // had selected at the end.
      self->sendRootFolderSummaryMetric(HideUnhideUserAction::changesDiscarded);
      self->closeWindow();
    }
  });
}

void HideUnhideManager::displayAlertAsSheet(const std::shared_ptr<kui::Alert>& alert,
                                            std::function<void(int)> completionHandler) {
  // Without a window the alert is not shown and the completion handler is not called, so nothing
  // may depend on the handler being run.
  if (!window_) {
    LUM_LOG_WARNING << "Failed to get window";
    return;
  }
  alert->beginSheetModal(window_, std::move(completionHandler));
}

void HideUnhideManager::closeWindow() {
  if (!window_) {
    LUM_LOG_ERROR << "Window controller unexpectedly nil";
    return;
  }
  const auto window = window_;  // closing ends the visit and drops the manager's reference
  window->close();
}

// Describes one item for the action metric, with its depth as the numeric value. A file also gets
// its extension, but the parameter is left out when there is none, so that no empty value is sent.
Metrics::Params HideUnhideManager::hideUnhideActionParams(const FolderTreeModel& item,
                                                          const std::string& response) {
  Metrics::Params params{{Metrics::MetricParam::user_response, response},
                         {Metrics::MetricParam::numeric_value, std::to_string(item.depth)},
                         {Metrics::MetricParam::itemType, item.isFolder() ? "folder" : "file"}};
  if (!item.isFolder()) {
    if (auto extension = Metrics::fileExtension(item.name); extension && !extension->empty()) {
      params[Metrics::MetricParam::itemExtension] = *extension;
    }
  }
  return params;
}

void HideUnhideManager::sendHideUnhideActionMetrics(const std::vector<FolderTreeModel::Ptr>& items,
                                                    const std::string& response) const {
  for (const auto& item : items) {
    Metrics::send(environment_.link, Metrics::MetricName::hideUnhideAction,
                  hideUnhideActionParams(*item, response));
  }
}

// Compares the root's direct children at the start and at the end; deeper items are not counted.
// It also clears the starting counts, so it is meant to run once per visit, before the tree is
// replaced.
void HideUnhideManager::sendRootFolderSummaryMetric(HideUnhideUserAction userAction) {
  int filesHidden = 0;
  int filesShown = 0;
  int foldersHidden = 0;
  int foldersShown = 0;
  for (const auto& child : state_->currentFolderTree->children()) {
    // A mixed folder counts as shown, because only unchecked means hidden.
    const bool hidden = child->hiddenState == CheckboxTriState::unchecked;
    int& counter =
        child->isFolder() ? (hidden ? foldersHidden : foldersShown) : (hidden ? filesHidden : filesShown);
    ++counter;
  }
  using P = Metrics::MetricParam;
  // The parameter names do not tell what they carry. The four starting counts are status for
  // hidden files, initial_scanned_items_count for shown files, tag_status for hidden folders and
  // msynced_folders_count for shown folders. The final counts follow in the same order, from
  // deleted_scanned_items_count to sync_item_count.
  Metrics::send(environment_.link, Metrics::MetricName::hideUnhideRootFolderSummary,
                {{P::user_response, std::string(text(userAction))},
                 {P::status, std::to_string(initialFilesHidden_)},
                 {P::initial_scanned_items_count, std::to_string(initialFilesUnhidden_)},
                 {P::tag_status, std::to_string(initialFoldersHidden_)},
                 {P::msynced_folders_count, std::to_string(initialFoldersUnhidden_)},
                 {P::deleted_scanned_items_count, std::to_string(filesHidden)},
                 {P::detected_changes_count, std::to_string(filesShown)},
                 {P::numeric_value, std::to_string(foldersHidden)},
                 {P::sync_item_count, std::to_string(foldersShown)}});
  // The next visit's root answer adds to these counters, so leftovers would inflate its starting
  // counts.
  initialFilesHidden_ = 0;
  initialFilesUnhidden_ = 0;
  initialFoldersHidden_ = 0;
  initialFoldersUnhidden_ = 0;
}

}  // namespace kiv::ui
