/*
 * Holds the checkbox tree behind the window and works out from it which items to hide, mark mixed
 * or unhide. Each node keeps its current state beside its starting state, and the difference
 * between the two is the pending change. A click copies the new state to everything below the
 * item, recomputes the folders above it, then rebuilds the lists and counts from the whole tree.
 * Code that changes node states directly must run traverseTreeAndUpdateState afterwards, or the
 * lists and the apply button's state go stale.
 */
#include "ui/HideUnhide/hideunhidestate.h"

#include <cstdio>

#include "ui/IPC/kivipc.h"

namespace kiv::ui {

namespace {

constexpr std::int32_t kFolderItemType = 1;

}  // namespace

std::string_view rawValue(CheckboxTriState state) {
  switch (state) {
    case CheckboxTriState::checked:
      return "checked";
    case CheckboxTriState::mixed:
      return "mixed";
    case CheckboxTriState::unchecked:
      return "unchecked";
  }
  // Reached only by a value outside the enumeration.
  return "checked";
}

// Reads back exactly what rawValue writes, case included; other text gives nothing.
std::optional<CheckboxTriState> checkboxTriState(std::string_view text) {
  for (auto state : {CheckboxTriState::checked, CheckboxTriState::mixed, CheckboxTriState::unchecked}) {
    if (rawValue(state) == text) {
      return state;
    }
  }
  return std::nullopt;
}

// Nodes must be owned by a shared_ptr: setChildren takes a weak pointer to the parent and the
// traversal calls shared_from_this.
FolderTreeModel::Ptr FolderTreeModel::make(ItemIdentifier id, std::string name, CheckboxTriState state,
                                           int depth, bool isMFO) {
  return std::make_shared<FolderTreeModel>(std::move(id), std::move(name), state, depth, isMFO);
}

FolderTreeModel::FolderTreeModel(ItemIdentifier id, std::string name, CheckboxTriState state, int depth,
                                 bool isMFO)
    : id(std::move(id)),
      name(std::move(name)),
      hiddenState(state),
      startingHiddenState(state),
      depth(depth),
      isMFO(isMFO) {}

// Replaces the whole list. Parent links are weak so that parent and child do not keep each other
// alive. Files take the folder's isMFO, while subfolders keep their own.
void FolderTreeModel::setChildren(std::vector<Ptr> children) {
  children_ = std::move(children);
  for (const Ptr& child : children_) {
    child->parent_ = weak_from_this();
    if (!child->isFolder()) {
      child->isMFO = isMFO;
    }
  }
}

bool FolderTreeModel::isFolder() const {
  return id.itemType == kFolderItemType;
}

bool FolderTreeModel::isRootIdentifier() const {
  return id == rootFolderIdentifier();
}

// Walks with an explicit stack, so deep trees do not use up the call stack. A child gets its state
// before it is pushed, so each level copies from one already updated. Passing true also moves the
// starting state of changed nodes, so they do not count as pending.
void FolderTreeModel::propagateStateDown(bool updateStartingHiddenState) {
  std::vector<FolderTreeModel*> folders{this};
  while (!folders.empty()) {
    FolderTreeModel* folder = folders.back();
    folders.pop_back();
    for (const Ptr& child : folder->children_) {
      if (child->hiddenState != folder->hiddenState) {
        child->hiddenState = folder->hiddenState;
        if (updateStartingHiddenState) {
          child->startingHiddenState = folder->hiddenState;
        }
      }
      folders.push_back(child.get());
    }
  }
}

// A folder without loaded children keeps its own state, as there is nothing to derive it from.
void FolderTreeModel::updateHiddenStateBasedOnDirectChildren(bool /*markWasChanged*/) {
  if (children_.empty()) {
    return;
  }
  CheckboxTriState joint = children_.front()->hiddenState;
  for (const Ptr& child : children_) {
    if (child->hiddenState == CheckboxTriState::mixed || child->hiddenState != joint) {
      joint = CheckboxTriState::mixed;
      break;
    }
  }
  CheckboxTriState next = joint;
  // Hiding every child is not the same as hiding the folder: a checked folder whose only file is
  // unchecked becomes mixed, while one already unchecked stays so. The root may become unchecked.
  if (hiddenState != CheckboxTriState::unchecked && joint == CheckboxTriState::unchecked) {
    next = isRootIdentifier() ? CheckboxTriState::unchecked : CheckboxTriState::mixed;
  }
  hiddenState = next;
}

// Must go from the nearest folder upwards, because each one reads only its direct children.
void FolderTreeModel::propagateStateUp() {
  for (Ptr folder = parent(); folder; folder = folder->parent()) {
    folder->updateHiddenStateBasedOnDirectChildren(true);
  }
}

// Seconds carry one decimal, so 2500 ms is sent as "2.5".
Metrics::Params FolderTreeModel::folderExpansionTimeElapsedParams(Clock::duration elapsed) const {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(elapsed).count());
  return {{Metrics::MetricParam::download_time, seconds},
          {Metrics::MetricParam::sync_item_count, std::to_string(children_.size())},
          {Metrics::MetricParam::msynced_folders_count, folderFetchRequired ? "0" : "1"},
          {Metrics::MetricParam::numeric_value, std::to_string(depth)}};
}

void FolderTreeModel::sendFolderExpansionTimeElapsedMetrics(const std::weak_ptr<SyncAppLink>& link,
                                                            Clock::duration elapsed) const {
  Metrics::send(link, Metrics::MetricName::hideUnhidePreferencesFolderExpansionTimeElapsed,
                folderExpansionTimeElapsedParams(elapsed));
}

HideUnhideState::HideUnhideState(FolderTreeModel::Ptr currentFolderTree)
    : currentFolderTree(std::move(currentFolderTree)), applyState(std::make_shared<HideUnhideApplyState>()) {}

FolderTreeModel::Ptr HideUnhideState::makeRootNode() {
  return FolderTreeModel::make(rootFolderIdentifier(), "All Files", CheckboxTriState::checked, 0, false);
}

void HideUnhideState::traverseTreeAndUpdateState() {
  using S = CheckboxTriState;
  std::vector<FolderTreeModel::Ptr> hide;
  std::vector<FolderTreeModel::Ptr> mixed;
  std::vector<FolderTreeModel::Ptr> unhide;
  int hidden = 0;
  int unhidden = 0;
  int offline = 0;
  const FolderTreeModel* root = currentFolderTree.get();
  std::vector<FolderTreeModel*> work{currentFolderTree.get()};
  while (!work.empty()) {
    FolderTreeModel* node = work.back();
    work.pop_back();
    // Children are appended after the node is classified; the root itself is never classified.
    const auto appendChildren = [&] {
      for (const auto& child : node->children()) {
        work.push_back(child.get());
      }
    };
    // Keeps the parent alive while the raw pointer below is in use.
    const auto parentPtr = node->parent();
    const FolderTreeModel* parent = parentPtr.get();
    if (node == root || parent == nullptr) {
      appendChildren();
      continue;
    }
    const S s = node->startingHiddenState;
    const S h = node->hiddenState;
    const bool parentIsRoot = parent == root;
    // Counts every newly hidden item, though the list names only the topmost: hiding a folder with
    // two shown files counts 3 and lists 1. If all three have isMFO, the offline count is 1, since
    // the files sit below an isMFO folder that is itself unchecked.
    const auto countHidden = [&] {
      ++hidden;
      if (node->isMFO && !(parent->isMFO && parent->hiddenState == S::unchecked)) {
        ++offline;
      }
    };
    if (s == h) {
      // Unchanged: listed only when it must stay hidden below a hidden folder being shown again.
      if (!parentIsRoot && parent->startingHiddenState == S::unchecked &&
          parent->hiddenState != S::unchecked && h == S::unchecked) {
        // Take a hidden folder with two hidden files, one of which is checked again. The folder
        // turns mixed, and the other file lands here so that it stays hidden, without being
        // counted.
        hide.push_back(node->shared_from_this());
      }
    } else if (h == S::mixed) {
      mixed.push_back(node->shared_from_this());
      // A folder that was shown and turns mixed adds nothing; one that was hidden comes back into
      // view and counts.
      unhidden += s == S::unchecked ? 1 : 0;
    } else if (h == S::checked) {
      unhide.push_back(node->shared_from_this());
      unhidden += s == S::unchecked ? 1 : 0;
    } else {
      // Below a hidden folder the folder's own entry covers the item. The root is never listed, so
      // its children are listed even when it is unchecked.
      if (parentIsRoot || parent->hiddenState != S::unchecked) {
        hide.push_back(node->shared_from_this());
      }
      countHidden();
    }
    appendChildren();
  }
  itemsToHide = std::move(hide);
  itemsToMarkMixed = std::move(mixed);
  itemsToUnhide = std::move(unhide);
  countItemsBeingHidden = hidden;
  countItemsBeingUnhidden = unhidden;
  countMFOItemsBeingHidden = offline;
  applyState->shouldDisable = hidden == 0 && unhidden == 0;
}

// A mixed item becomes unchecked. Starting states are left alone so the change stays pending, and
// the recount comes last because it reads the states both propagations set.
void HideUnhideState::toggle(FolderTreeModel& item) {
  item.hiddenState = item.hiddenState == CheckboxTriState::unchecked ? CheckboxTriState::checked
                                                                     : CheckboxTriState::unchecked;
  item.propagateStateDown(false);
  item.propagateStateUp();
  traverseTreeAndUpdateState();
}

}  // namespace kiv::ui
