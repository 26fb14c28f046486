/*
 * Decides what the two item context menus show and routes a chosen entry to the item actions. For
 * the results table, one function turns an item and the feature switches into flags, and a menu
 * built once copies those flags onto its entries when it is prepared for a row. The chosen entry
 * then asks the host afresh for the clicked row's item, so preparing and choosing share no stored
 * item. The recents menu is instead built anew on each call, and its buttons carry their own copy
 * of the item.
 */
#include "ui/Search/itemcontextmenu.h"

#include <utility>

#include "ui/Model/localizedstrings.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

namespace {
constexpr ItemPointOfView kResultsMenuPov = ItemPointOfView::context_menu;
constexpr ItemReason kResultsMenuReason = ItemReason::search;
}  // namespace

// View on the web and Copy Shared Link keep their default of true. With all switches on, a hidden
// file (state 2) loses Open and Reveal and gains Unhide, while a mixed folder (state 1) has all
// three.
ResultsMenuState resultsMenuState(const ItemInfo& item, const FeatureFlags& features) {
  // An item without a hidden state counts as unhidden: it can be opened and gets no Unhide entry.
  const std::int32_t hidden = item.__isset.hiddenState ? item.hiddenState : uiipc::HiddenState::UNHIDDEN;
  ResultsMenuState state;
  state.open = hidden != uiipc::HiddenState::HIDDEN;
  state.revealInFinder = state.open;
  // Compared with UNHIDDEN rather than HIDDEN, so that a mixed folder can be unhidden too.
  state.unhide = features.isHideUnhideEnabled && hidden != uiipc::HiddenState::UNHIDDEN;
  state.askKivAI = features.isLaunchAxInWebEnabled;
  state.summarizeWithKivAI = features.isLaunchSummarizeInWebEnabled;
  state.share = features.isUsmEnabled;
  // Both the id and its type must be set before the type is read. The -1 matches neither branch
  // below, which leaves the title empty, as for a package.
  const std::int32_t type = item.__isset.id && item.id.__isset.itemType ? item.id.itemType : -1;
  if (type == 1) {
    state.unhideTitle = localizedString(
        "Unhide Folder",
        "Title shown in a folder's context menu when it's hidden. If selected, the folder will be unhidden.");
  } else if (type == 0) {
    state.unhideTitle = localizedString(
        "Unhide File",
        "Title shown in a file's context menu when it's hidden. If selected, the file will be unhidden.");
  }
  return state;
}

// The order of the add calls is the order of the menu. The callbacks hold `this` and a reference
// to `actions`, so both must live for as long as an entry can be chosen.
SearchResultsContextMenu::SearchResultsContextMenu(ResultsMenuHost host, ItemActionsController& actions)
    : host_(std::move(host)), menu_(kpui::Menu::create()) {
  auto add = [this](const std::string& id, const std::string& title, std::function<void()> action) {
    auto item = kpui::MenuItem::create(title, std::move(action));
    item->accessibilityId = id;
    menu_->addItem(item);
    return item;
  };
  open_ =
      add("OpenContextMenuItem", LocalizedStrings::openItem(), onClickedItem([&actions](const ItemInfo& i) {
            actions.openItem(i, kResultsMenuPov, kResultsMenuReason);
          }));
  reveal_ = add("RevealInFinderContextMenuItem", LocalizedStrings::revealInFinder(),
                onClickedItem([&actions](const ItemInfo& i) {
                  actions.revealItemInFinder(i, kResultsMenuPov, kResultsMenuReason);
                }));
  view_ = add("ViewOnKivContextMenuItem", LocalizedStrings::viewOnKivDotCom(),
              onClickedItem([&actions](const ItemInfo& i) {
                actions.viewItemOnKiv(i, kResultsMenuPov, kResultsMenuReason);
              }));
  copy_ = add("CopySharedLinkContextMenuItem", LocalizedStrings::copySharedLink(),
              onClickedItem([&actions](const ItemInfo& i) {
                actions.copyItemSharedLink(i, kResultsMenuPov, kResultsMenuReason);
              }));
  // Unhiding goes through the host, not the actions. The title stays empty until the first update
  // for a file or folder.
  unhide_ = add("UnhideItemContextMenuItem", "", onClickedItem([this](const ItemInfo& i) {
                  host_.unhideItem(i, kResultsMenuPov, kResultsMenuReason);
                }));
  share_ =
      add("ShareContextMenuItem", LocalizedStrings::share(), onClickedItem([&actions](const ItemInfo& i) {
            actions.share(i, kResultsMenuPov, kResultsMenuReason);
          }));
  askAI_ = add("AskKivAIContextMenuItem", LocalizedStrings::askKivAI(),
               onClickedItem([&actions](const ItemInfo& i) { actions.askKivAI(i); }));
  summarize_ = add("SummarizeWithKivAIContextMenuItem", LocalizedStrings::summarizeWithKivAI(),
                   onClickedItem([&actions](const ItemInfo& i) { actions.summarizeWithKivAI(i); }));
}

std::function<void()> SearchResultsContextMenu::onClickedItem(
    std::function<void(const ItemInfo&)> act) const {
  // The row is looked up when the entry is chosen, not when the menu is built. `act` gets a
  // reference to a local copy that ends with the call.
  return [this, act = std::move(act)] {
    if (const auto item = host_.itemAtRow(host_.clickedRow())) {
      act(*item);
    }
  };
}

void SearchResultsContextMenu::updateContextMenuForItem(int row) {
  const auto item = host_.itemAtRow(row);
  if (!item) {
    return;
  }
  const auto state = resultsMenuState(*item, host_.features());
  open_->hidden = !state.open;
  reveal_->hidden = !state.revealInFinder;
  unhide_->hidden = !state.unhide;
  askAI_->hidden = !state.askKivAI;
  summarize_->hidden = !state.summarizeWithKivAI;
  share_->hidden = !state.share;
  // The title is set even when the entry is hidden, so a later package can inherit it.
  if (state.unhideTitle) {
    unhide_->title = *state.unhideTitle;
  }
}

kpui::Node ItemContextMenuView::body(bool isUsmEnabled) const {
  kpui::Node menu(kpui::kind::kVStack, "");
  // The buttons capture this shared pointer and copies of the item and location, never the view
  // itself, so they still work after the view is gone.
  const auto actionsRef = actions;
  auto entry = [&](const std::string& id, const std::string& title,
                   void (ItemActions::*call)(const ItemInfo&, ItemPointOfView, ItemReason)) {
    // Calling through the member pointer is still a virtual call, so the implementation's override
    // runs.
    menu.child(kpui::button(id, title, [actionsRef, call, item = item, location = location] {
      ((*actionsRef).*call)(item, ItemPointOfView::context_menu, location);
    }));
  };
  entry("OpenContextMenuItem", LocalizedStrings::openItem(), &ItemActions::openItem);
  entry("RevealInFinderContextMenuItem", LocalizedStrings::revealInFinder(),
        &ItemActions::revealItemInFinder);
  entry("ViewOnKivContextMenuItem", LocalizedStrings::viewOnKivDotCom(), &ItemActions::viewItemOnKiv);
  if (isUsmEnabled) {
    entry("ShareContextMenuItem", LocalizedStrings::share(), &ItemActions::share);
  }
  entry("CopySharedLinkContextMenuItem", LocalizedStrings::copySharedLink(),
        &ItemActions::copyItemSharedLink);
  return menu;
}

}  // namespace kiv::ui
