// The views of the hide and unhide window as node trees: the header, the "Select All" row and the
// list of the drive's items with expandable folders and a three-state check box on each, and the
// Cancel and Done bar with the confirmation texts built from the pending counts.
#pragma once

#include <string>

#include "platform/ui/core/node.h"
#include "ui/HideUnhide/hideunhidestate.h"

namespace kiv::ui {

class HideUnhideManager;

// The whole window's content for the manager's current visit. Main thread.
kiv::platform::ui::Node hideUnhideContent(HideUnhideManager& manager);

// One item's check box: its state as "on", "off" or "mixed", its raw state as "value" (what
// assistive technologies read), the name or `labelText` as its title; a click runs the model's
// update chain through the manager.
kiv::platform::ui::Node triStateCheckbox(HideUnhideManager& manager, const FolderTreeModel::Ptr& item,
                                         const std::string& accessibilityId, const std::string& labelText,
                                         const std::string& icon, bool disabled);

// The confirmation alert's title and message for the pending counts.
std::string buildApplyChangesPopupTitle(const HideUnhideState& state);
std::string buildApplyChangesPopupMessage(const HideUnhideState& state);

// The Done and Cancel buttons' actions.
void applyAction(HideUnhideManager& manager);
void cancelAction(HideUnhideManager& manager);

}  // namespace kiv::ui
