/*
 * Builds the node tree that describes the hide and unhide window from the manager's current state,
 * and handles its Cancel and Done buttons. hideUnhideContent() stacks the header, the item box and
 * the button bar, and every check box is made by triStateCheckbox(). The nodes are a snapshot:
 * states, expansion and the disabling of Done are copied in, so a change in the model shows only
 * once the content is built again. Clicks go the other way, from a node's action to the manager.
 * The manager must be owned by a shared_ptr, because the builders call shared_from_this().
 */
#include "ui/HideUnhide/hideunhideviews.h"

#include <memory>
#include <utility>
#include <vector>

#include "platform/foundation/uti.h"
#include "platform/ui/core/alert.h"
#include "shared/logging/lumlog.h"
#include "ui/HideUnhide/hideunhidemanager.h"
#include "ui/Model/localizedstrings.h"

namespace kiv::ui {

namespace kui = kiv::platform::ui;
using kui::Node;

namespace {

// Indent of a file's line, which has no expansion button before its check box as a folder's line
// has.
constexpr int kFileLeadingPadding = 22;
// The long-action note shows from this many changed items on.
constexpr int kManyChanges = 20;

// The check box node has its own words for the three states; the enum's raw value goes separately
// into the node's "value" property.
const char* checkBoxState(CheckboxTriState state) {
  switch (state) {
    case CheckboxTriState::checked:
      return "on";
    case CheckboxTriState::mixed:
      return "mixed";
    case CheckboxTriState::unchecked:
      return "off";
  }
  // Reached only by a value outside the enum. Leaving out a default case lets a compiler warn when
  // a new enumerator is not handled.
  return "on";
}

// Row and control ids are built from this text; an item whose id is not set yields the bare
// prefix.
std::string idText(const FolderTreeModel& item) {
  return item.id.__isset.id ? item.id.id : std::string();
}

// The content type whose icon a file row shows: by the name's extension, else a plain item.
std::string fileContentType(const std::string& name) {
  // Only the last dot counts: "a.tar.gz" looks up "gz". A name without a dot, a name ending in one
  // and an extension with no known type all fall through to the plain item.
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot + 1 < name.size()) {
    if (auto type = kp::uti::typeForExtension(name.substr(dot + 1))) {
      return *type;
    }
  }
  return "public.item";
}

Node spinner(const std::string& id) {
  return Node(kui::kind::kProgressRing, id).prop("animating", "true").prop("indeterminate", "true");
}

Node fileRow(HideUnhideManager& manager, const FolderTreeModel::Ptr& item) {
  Node line(kui::kind::kHStack, {});
  line.prop("paddingLeading", std::to_string(kFileLeadingPadding));
  line.child(triStateCheckbox(manager, item, "HideUnhideCheckbox_" + idText(*item), {},
                              fileContentType(item->name), false));
  return Node(kui::kind::kTreeRow, "HideUnhideRow_" + idText(*item)).child(std::move(line));
}

// A folder's own line (its expansion button and check box); its children go below it.
Node folderLine(HideUnhideManager& manager, const FolderTreeModel::Ptr& item) {
  // The button goes away only for a folder that is expanded, loaded and found empty. A collapsed
  // folder keeps it even when its loaded list is empty.
  const bool buttonShown = item->isPending || !item->isExpanded || !item->children().empty();
  Node button(kui::kind::kButton, "HideUnhideItemDropdownButton_" + idText(*item));
  button.prop("style", "borderless").prop("symbol", item->isExpanded ? "chevron.down" : "chevron.right");
  if (buttonShown) {
    // The node tree keeps the action, so it holds both objects weakly: it does not prolong their
    // lives, and a click after either is gone does nothing.
    std::weak_ptr<FolderTreeModel> weakItem = item;
    std::weak_ptr<HideUnhideManager> weakManager = manager.shared_from_this();
    button.action("click", [weakItem, weakManager] {
      auto folder = weakItem.lock();
      auto owner = weakManager.lock();
      if (folder && owner) {
        owner->expandOrCollapse(*folder);
      }
    });
  } else {
    // The button stays in the line, invisible and inert, so an empty folder's line has the same
    // parts as the others.
    button.prop("hidden", "true").prop("disabled", "true").prop("opacity", "0");
  }
  Node line(kui::kind::kHStack, {});
  line.child(std::move(button));
  line.child(triStateCheckbox(manager, item, "HideUnhideCheckbox_" + idText(*item), {}, "folder", false));
  return line;
}

// A folder's row: its line and, while it is expanded, a spinner until its children have arrived.
Node folderRow(HideUnhideManager& manager, const FolderTreeModel::Ptr& item) {
  Node row(kui::kind::kTreeRow, "HideUnhideRow_" + idText(*item));
  row.prop("expanded", item->isExpanded ? "true" : "false");
  row.child(folderLine(manager, item));
  // displayChildren() adds rows only to expanded folders that are no longer pending, so the
  // spinner and child rows never appear together.
  if (item->isExpanded && item->isPending) {
    row.child(spinner("HideUnhideFolderSpinner_" + idText(*item)).prop("scale", "0.5"));
  }
  return row;
}

// Returns the rows for the folder's children and none for the folder itself, as the root is shown
// by the Select All row instead. Siblings keep the order of children().
std::vector<Node> displayChildren(HideUnhideManager& manager, const FolderTreeModel::Ptr& folder) {
  // Post-order over the expanded part of the tree with an explicit stack: a folder's row is made
  // once the rows below it are. The tree indents each level below the root's own rows.
  struct Frame {
    // Shared ownership keeps the folder, and with it the children list being read, alive while its
    // frame is on the stack.
    FolderTreeModel::Ptr folder;
    std::size_t next = 0;
    std::vector<Node> rows;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{folder, 0, {}});
  while (true) {
    Frame& frame = stack.back();
    const auto& children = frame.folder->children();
    if (frame.next < children.size()) {
      // The index moves on before a frame may be pushed. The push can reallocate the stack and
      // leave `frame` dangling, so nothing after it in this pass may touch `frame`.
      const FolderTreeModel::Ptr child = children[frame.next++];
      if (!child->isFolder()) {
        frame.rows.push_back(fileRow(manager, child));
      } else if (child->isExpanded && !child->isPending) {
        stack.push_back(Frame{child, 0, {}});
      } else {
        // A collapsed folder gets its row without a descent, even when its children are loaded.
        frame.rows.push_back(folderRow(manager, child));
      }
      continue;
    }
    Frame done = std::move(stack.back());
    stack.pop_back();
    // An empty stack means the frame just taken off was the starting folder's, so the walk is
    // complete.
    if (stack.empty()) {
      // A member of a local object is not moved implicitly on return; without std::move the rows
      // would be copied.
      return std::move(done.rows);
    }
    Node row = folderRow(manager, done.folder);
    for (auto& below : done.rows) {
      row.child(std::move(below));
    }
    // The parent paused at this folder, so the row lands in the right place. With A (holding a1)
    // and f under the root, a1's row is made first, A's row takes it and joins the root's rows,
    // and f's row follows.
    stack.back().rows.push_back(std::move(row));
  }
}

Node itemSelections(HideUnhideManager& manager) {
  const FolderTreeModel::Ptr root = manager.state()->currentFolderTree;
  Node box(kui::kind::kBox, "HideUnhideItemSelections");
  box.prop("cornerRadius", "6").prop("border", "1");
  Node selectAll(kui::kind::kHStack, "HideUnhideSelectAllRow");
  selectAll.prop("paddingLeading", "12");
  // Never shown or clickable: it stands where a folder's line has its expansion button.
  selectAll.child(Node(kui::kind::kButton, {})
                      .prop("symbol", "chevron.right")
                      .prop("hidden", "true")
                      .prop("disabled", "true"));
  // Select All is the root's own check box under another label, so a click toggles the root and
  // with it the loaded tree. It is disabled while there are no children to act on.
  selectAll.child(triStateCheckbox(manager, root, "HideUnhideSelectAllCheckbox",
                                   localizedString("Select All", "hide unhide select all"), {},
                                   root->isPending || root->children().empty()));
  box.child(std::move(selectAll));
  box.child(Node(kui::kind::kBox, {}).prop("divider", "true"));
  // Tested before the empty case: a root still loading has no children either, and would otherwise
  // be shown as "No items".
  if (root->isPending) {
    box.child(spinner("HideUnhideRootSpinner"));
    return box;
  }
  Node list(kui::kind::kTree, "HideUnhideItemsList");
  list.prop("visibleHeight", "300");
  if (root->children().empty()) {
    list.child(kui::label("HideUnhideNoItemsLabel", localizedString("No items", "hide unhide empty list"))
                   .prop("alignment", "center"));
  } else {
    list.children = displayChildren(manager, root);
  }
  box.child(std::move(list));
  return box;
}

Node doneButtonSection(HideUnhideManager& manager) {
  std::weak_ptr<HideUnhideManager> weak = manager.shared_from_this();
  Node bar(kui::kind::kHStack, "HideUnhideDoneButtonSection");
  bar.prop("paddingTrailing", "32").prop("paddingTop", "16").prop("paddingBottom", "16");
  bar.child(Node(kui::kind::kSpacer, {}));
  bar.child(kui::button("HideUnhideCancelButton", LocalizedStrings::cancel(), [weak] {
              // The locked pointer keeps the manager alive through the call, even if closing the
              // window releases its other owners.
              if (auto self = weak.lock()) {
                cancelAction(*self);
              }
            }).prop("keyboardShortcut", "escape"));
  Node done(kui::kind::kButton, "HideUnhideDoneButton");
  done.prop("title", LocalizedStrings::done()).prop("keyboardShortcut", "return");
  // While nothing has changed, the button gets no click action as well as being disabled.
  if (manager.state()->applyState->shouldDisable) {
    done.prop("disabled", "true");
  } else {
    done.action("click", [weak] {
      if (auto self = weak.lock()) {
        applyAction(*self);
      }
    });
  }
  bar.child(std::move(done));
  return bar;
}

}  // namespace

// An empty label falls back to the item's name, and an empty icon leaves the box without an image.
Node triStateCheckbox(HideUnhideManager& manager, const FolderTreeModel::Ptr& item,
                      const std::string& accessibilityId, const std::string& labelText,
                      const std::string& icon, bool disabled) {
  Node box(kui::kind::kCheckBox, accessibilityId);
  // The fill needs both a state other than unchecked and an active application, so a mixed box is
  // filled like a checked one and both lose the fill when the application is inactive.
  box.prop("title", labelText.empty() ? item->name : labelText)
      .prop("state", checkBoxState(item->hiddenState))
      .prop("value", std::string(rawValue(item->hiddenState)))
      .prop("filled",
            item->hiddenState != CheckboxTriState::unchecked && manager.windowState()->isWindowActive
                ? "true"
                : "false");
  if (!icon.empty()) {
    // "folder" is a marker word that selects the folder image; other text is passed on as a
    // content type.
    if (icon == "folder") {
      box.prop("image", "folder");
    } else {
      box.prop("contentType", icon);
    }
  }
  // Returning here leaves a disabled box without a click action.
  if (disabled) {
    box.prop("disabled", "true");
    return box;
  }
  std::weak_ptr<FolderTreeModel> weakItem = item;
  std::weak_ptr<HideUnhideManager> weakManager = manager.shared_from_this();
  box.action("click", [weakItem, weakManager] {
    auto node = weakItem.lock();
    auto owner = weakManager.lock();
    if (node && owner) {
      owner->toggle(*node);
    }
  });
  return box;
}

Node hideUnhideContent(HideUnhideManager& manager) {
  // websiteName is a callable that may be unset; the text argument is then empty.
  const auto& websiteName = manager.environment().websiteName;
  const std::string website = websiteName ? websiteName() : std::string();
  Node content(kui::kind::kVStack, "HideUnhide");
  content.prop("spacing", "0");
  Node top(kui::kind::kVStack, {});
  top.prop("paddingTop", "24")
      .prop("paddingLeading", "32")
      .prop("paddingTrailing", "32")
      .prop("paddingBottom", "30");
  top.child(
      kui::label("HideUnhideHeader", localizedString("Choose items to show in Finder", "hide unhide header"))
          .prop("font", "system 13 semibold"));
  top.child(kui::label("HideUnhideExplanation",
                       localizedFormat(
                           "Pick the items you’d like to keep visible. Anything you don’t select will be "
                           "hidden in Finder, but you can still search for them. You can return to this "
                           "preference at any time to make hidden items visible again.",
                           "hide unhide explanation", {website}))
                .prop("font", "system 11")
                .prop("maxWidth", "486"));
  top.child(itemSelections(manager));
  content.child(std::move(top));
  content.child(Node(kui::kind::kBox, {}).prop("divider", "true"));
  content.child(doneButtonSection(manager));
  return content;
}

// Both counts at zero give an empty title. Each mix of none, one and several has a whole phrase of
// its own, so a translation never has to be pieced together: 3 hidden and 1 unhidden picks "Hide
// %i items & unhide 1 item?" and fills in the 3.
std::string buildApplyChangesPopupTitle(const HideUnhideState& state) {
  const int h = state.countItemsBeingHidden;
  const int u = state.countItemsBeingUnhidden;
  const std::string hs = std::to_string(h);
  const std::string us = std::to_string(u);
  // Phrases without a number skip the formatting step. Counts are passed as text although the
  // placeholders read %i.
  const auto text = [](const char* key, std::vector<std::string> args = {}) {
    return args.empty() ? localizedString(key, "hide unhide apply title")
                        : localizedFormat(key, "hide unhide apply title", args);
  };
  if (h == 0) {
    return u == 0 ? std::string() : u == 1 ? text("Unhide 1 item?") : text("Unhide %i items?", {us});
  }
  if (h == 1) {
    return u == 0   ? text("Hide 1 item?")
           : u == 1 ? text("Hide 1 item & unhide 1 item?")
                    : text("Hide 1 item & unhide %i items?", {us});
  }
  // The numbered placeholders tie each count to its place, so a translation can put the unhidden
  // count first.
  return u == 0   ? text("Hide %i items?", {hs})
         : u == 1 ? text("Hide %i items & unhide 1 item?", {hs})
                  : text("Hide %1$i items & unhide %2$i items?", {hs, us});
}

std::string buildApplyChangesPopupMessage(const HideUnhideState& state) {
  // The note replaces the question rather than following it. Hidden and unhidden items are added
  // up: 12 and 8 reach the limit of 20, 12 and 7 do not.
  std::string message =
      state.countItemsBeingHidden + state.countItemsBeingUnhidden >= kManyChanges
          ? localizedString("Note: This action may take a little longer due to the number of items.",
                            "hide unhide many items")
          : localizedString("Are you sure you want to make these changes?", "hide unhide confirm");
  // The offline paragraph is appended to either opening, after a blank line.
  if (state.countMFOItemsBeingHidden > 0) {
    message += "\n\n";
    message += state.countMFOItemsBeingHidden == 1
                   ? localizedString(
                         "An item you chose to hide is currently marked for offline access. If you hide "
                         "it, it will continue to be available offline despite being hidden.",
                         "hide unhide one offline item")
                   : localizedString(
                         "Some items you chose to hide are currently marked for offline access. If you "
                         "hide them, they will continue to be available offline despite being hidden.",
                         "hide unhide offline items");
  }
  return message;
}

void applyAction(HideUnhideManager& manager) {
  auto alert = std::make_shared<kui::Alert>();
  alert->messageText = buildApplyChangesPopupTitle(*manager.state());
  alert->informativeText = buildApplyChangesPopupMessage(*manager.state());
  alert->accessibilityId = "HideUnhideApplyChangesPopup";
  // Must be added first: the handler below recognises it by kFirstButtonReturn, so swapping the
  // two calls would make Cancel apply the changes.
  alert->addButton(localizedString("Apply Changes", "hide unhide apply button"),
                   "HideUnhidePopupConfirmButton");
  alert->addButton(LocalizedStrings::cancel(), "HideUnhidePopupCancelButton");
  std::weak_ptr<HideUnhideManager> weak = manager.shared_from_this();
  // The answer may come after the manager is gone, hence the weak pointer. The response is logged
  // before the lock, so it is recorded in that case too.
  manager.displayAlertAsSheet(alert, [weak](int response) {
    LUM_LOG_INFO << "Hide Unhide apply changes alert closed with button: " << response << ".";
    auto self = weak.lock();
    // With another response the pending edits stay as they are and nothing is applied.
    if (self && response == kui::Alert::kFirstButtonReturn) {
      self->applyChanges();
    }
  });
}

void cancelAction(HideUnhideManager& manager) {
  const auto& state = *manager.state();
  // Pending changes hand the decision to the discard alert, and this function neither closes the
  // window nor sends the metric.
  if (state.countItemsBeingHidden != 0 || state.countItemsBeingUnhidden != 0) {
    manager.displayDiscardChangesAlert();
    return;
  }
  // Reached only with both counts at zero, which the reported action states. The metric goes out
  // before the window is closed.
  manager.sendRootFolderSummaryMetric(HideUnhideUserAction::closedWithNoChanges);
  manager.closeWindow();
}

}  // namespace kiv::ui
