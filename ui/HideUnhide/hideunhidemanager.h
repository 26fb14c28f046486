// Runs the hide and unhide window: opens it, asks the sync application for the children of the
// drive's root and of every folder the user expands, turns the answers into the window's tree,
// sends the user's choices back, refuses to close silently while changes are pending, and reports
// each opening of the window as metrics. One opening, from a new window to its close, is a visit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "item_types.h"
#include "ui/HideUnhide/hideunhidestate.h"
#include "ui/IPC/itemrequests.h"

namespace kiv::platform::ui {
class Alert;
class Window;
}  // namespace kiv::platform::ui

namespace kiv::ui {

class AppContext;
class SyncAppLink;

// How a visit ended.
enum class HideUnhideUserAction { changesApplied, changesDiscarded, closedWithNoChanges };
std::string_view text(HideUnhideUserAction action);

// Main thread only, except folderChildrenRequest (any thread: it hands the answer to the main
// thread). Make it with std::make_shared: requests and the window hold it weakly.
class HideUnhideManager : public std::enable_shared_from_this<HideUnhideManager> {
 public:
  // What the manager reaches outside itself; the application's own by default.
  struct Environment {
    // Whether the feature is switched on.
    std::function<bool()> isEnabled;
    // Sends a folder-children request; its id, or nothing when it was not sent.
    std::function<std::optional<std::int32_t>(std::shared_ptr<AsyncRequest>, double waitSeconds)>
        performRequest;
    // Writes the hidden states; false when they could not be sent.
    std::function<bool(const std::vector<ItemIdentifier>& itemsToHide,
                       const std::vector<ItemIdentifier>& newMixedItems,
                       const std::vector<ItemIdentifier>& itemsToUnhide)>
        writeHiddenStates;
    // The company's website named in the window's explanation; none leaves it blank.
    std::function<std::string()> websiteName;
    // Where the metrics go; none drops them.
    std::weak_ptr<SyncAppLink> link;
  };
  // The application's: its switch, its link and its website, held weakly.
  static Environment applicationEnvironment(std::weak_ptr<AppContext> context);

  explicit HideUnhideManager(Environment environment);
  ~HideUnhideManager();
  HideUnhideManager(const HideUnhideManager&) = delete;
  HideUnhideManager& operator=(const HideUnhideManager&) = delete;

  // Opens the window and asks for the root's children, or brings the open window forward.
  void showHideUnhideSettings();
  // Asks for the children of one folder (the root when the window opens, a folder when expanded).
  void requestFolderChildren(const ItemIdentifier& itemId);
  // Sends the pending changes and, once they were sent, closes the window; when they could not be
  // sent the window stays open with its changes and says so.
  void applyChanges();
  // The close button: false, with the discard alert shown, while changes are pending.
  bool windowShouldClose();
  void displayDiscardChangesAlert();
  // Shows the alert as a sheet of the window; without a window the handler is never called.
  void displayAlertAsSheet(const std::shared_ptr<kiv::platform::ui::Alert>& alert,
                           std::function<void(int response)> completionHandler);
  void closeWindow();

  void sendRootFolderSummaryMetric(HideUnhideUserAction userAction);
  void sendHideUnhideActionMetrics(const std::vector<FolderTreeModel::Ptr>& items,
                                   const std::string& response) const;
  // The parameters of one item's action metric.
  static Metrics::Params hideUnhideActionParams(const FolderTreeModel& item, const std::string& response);

  // Applies one folder-children answer of the visit to the tree (main thread): an error or a
  // time-out keeps what was loaded below the folder and only ends its pending state.
  void applyFolderChildrenAnswer(const ItemIdentifier& folder, const std::vector<ItemInfo>& results,
                                 std::int32_t returnCode, bool folderFetchRequired);

  // The views' actions: the expansion button of a folder row (an expanded folder asks for its
  // children again) and a click on an item's check box.
  void expandOrCollapse(FolderTreeModel& folder);
  void toggle(FolderTreeModel& item);

  // The visit's objects, as the window's views see them.
  const std::shared_ptr<HideUnhideState>& state() const { return state_; }
  const std::shared_ptr<HideUnhideWindowState>& windowState() const { return windowState_; }
  std::shared_ptr<kiv::platform::ui::Window> window() const { return window_; }
  int folderFetchAttemptedCount() const { return folderFetchAttemptedCount_; }

  // A child merged into a refreshed folder: a child the user had not changed takes the new state;
  // an edited one keeps the user's state. Children no longer there are dropped.
  static std::vector<FolderTreeModel::Ptr> mergeChildrenLists(const FolderTreeModel& currentNode,
                                                              std::vector<FolderTreeModel::Ptr> newChildren);
  // The tree node of one answer record.
  static FolderTreeModel::Ptr nodeFromItemInfo(const ItemInfo& info);

  const Environment& environment() const { return environment_; }

 private:
  class VisitDelegate;

  void createHideUnhideWindowController();
  void windowWillClose();
  // The expansion metric and log line once a folder's answer is on screen.
  void folderChildrenShown(const FolderTreeModel& node);

  const Environment environment_;
  std::shared_ptr<kiv::platform::ui::Window> window_;
  std::shared_ptr<HideUnhideState> state_;
  std::shared_ptr<HideUnhideWindowState> windowState_;
  // Answers reach the visit through its delegate; a closed visit's delegate is gone, so the late
  // answers of earlier visits are dropped.
  std::shared_ptr<VisitDelegate> visit_;
  bool followsActivation_ = false;
  int folderFetchAttemptedCount_ = 0;
  int initialFilesHidden_ = 0;
  int initialFilesUnhidden_ = 0;
  int initialFoldersHidden_ = 0;
  int initialFoldersUnhidden_ = 0;
};

}  // namespace kiv::ui
