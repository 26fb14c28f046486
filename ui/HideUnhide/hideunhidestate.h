// The model of the hide and unhide window: the tree of the drive's items with a three-state check
// box on each, the rules that keep a folder's box consistent with its children, and the pass over
// the tree that turns the user's edits into the lists of items to hide, to mark partly hidden and
// to unhide. No walk over the tree recurses: a deep drive cannot exhaust the stack.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "item_types.h"
#include "ui/Model/metrics.h"

namespace kiv::ui {

// checked: shown in Finder; unchecked: hidden; mixed: a shown folder with hidden content.
enum class CheckboxTriState { checked, mixed, unchecked };
std::string_view rawValue(CheckboxTriState state);
// Nothing for any other text.
std::optional<CheckboxTriState> checkboxTriState(std::string_view rawValue);

// One item shown in the window. Main thread only. Children are owned by their folder; the parent
// is held weakly, so a folder dropped from the tree takes its loaded subtree with it.
class FolderTreeModel : public std::enable_shared_from_this<FolderTreeModel> {
 public:
  using Clock = std::chrono::steady_clock;
  using Ptr = std::shared_ptr<FolderTreeModel>;

  // `hiddenState` and `startingHiddenState` both take `state`; pending, collapsed, no children.
  static Ptr make(ItemIdentifier id, std::string name, CheckboxTriState state, int depth, bool isMFO);
  FolderTreeModel(ItemIdentifier id, std::string name, CheckboxTriState state, int depth, bool isMFO);
  FolderTreeModel(const FolderTreeModel&) = delete;
  FolderTreeModel& operator=(const FolderTreeModel&) = delete;

  const ItemIdentifier id;
  std::string name;
  CheckboxTriState hiddenState;
  CheckboxTriState startingHiddenState;
  bool isPending = true;
  bool isExpanded = false;
  int depth = 0;
  bool isMFO = false;
  std::optional<Clock::time_point> timestampFolderExpanded;
  bool folderFetchRequired = false;

  const std::vector<Ptr>& children() const { return children_; }
  // Stores the list and links each child to this node; a file below takes this node's isMFO, a
  // folder keeps its own.
  void setChildren(std::vector<Ptr> children);
  Ptr parent() const { return parent_.lock(); }

  bool isFolder() const;
  // The drive's root: id "0", a folder of the drive's file system.
  bool isRootIdentifier() const;
  bool displayedStateChanged() const { return hiddenState != startingHiddenState; }

  // Gives every loaded descendant this node's state (and, when asked, as its starting state).
  void propagateStateDown(bool updateStartingHiddenState);
  // Recomputes this folder's state from its direct children; a folder without loaded children is
  // left as it is. A shown folder whose children are all hidden stays shown, as mixed, except the
  // root. The flag does not change the result.
  void updateHiddenStateBasedOnDirectChildren(bool markWasChanged);
  // Recomputes every ancestor, nearest first, up to the root.
  void propagateStateUp();

  // The expansion timing metric's parameters, and its sending.
  Metrics::Params folderExpansionTimeElapsedParams(Clock::duration elapsed) const;
  void sendFolderExpansionTimeElapsedMetrics(const std::weak_ptr<SyncAppLink>& link,
                                             Clock::duration elapsed) const;

 private:
  std::vector<Ptr> children_;
  std::weak_ptr<FolderTreeModel> parent_;
};

// Whether the window's Done button is disabled.
struct HideUnhideApplyState {
  bool shouldDisable = true;
};

// Whether the application is the active one (the check boxes' colours follow it).
struct HideUnhideWindowState {
  bool isWindowActive = true;
};

// One window session: the root of its tree and the pending changes. Main thread only.
class HideUnhideState {
 public:
  explicit HideUnhideState(FolderTreeModel::Ptr currentFolderTree);
  HideUnhideState(const HideUnhideState&) = delete;
  HideUnhideState& operator=(const HideUnhideState&) = delete;

  // A fresh root node: "All Files", checked, depth 0, pending.
  static FolderTreeModel::Ptr makeRootNode();

  FolderTreeModel::Ptr currentFolderTree;
  const std::shared_ptr<HideUnhideApplyState> applyState;
  // Changed only by traverseTreeAndUpdateState().
  std::vector<FolderTreeModel::Ptr> itemsToHide;
  std::vector<FolderTreeModel::Ptr> itemsToMarkMixed;
  std::vector<FolderTreeModel::Ptr> itemsToUnhide;
  int countItemsBeingHidden = 0;
  int countItemsBeingUnhidden = 0;
  int countMFOItemsBeingHidden = 0;

  // Recomputes the lists, the counts and the Done button's state from the whole loaded tree, in
  // one pass with one work list.
  void traverseTreeAndUpdateState();

  // What a click on the item's check box does: flips it (mixed counts as shown), pushes the state
  // down and up, and recomputes the lists.
  void toggle(FolderTreeModel& item);
};

}  // namespace kiv::ui
