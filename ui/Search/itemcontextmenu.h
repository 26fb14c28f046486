// The context menus of the search window's items: the results table's menu, whose items follow the
// clicked item's hidden state and the sync application's feature switches, and the recents row's
// menu of buttons. Choosing an entry calls the item actions. Main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "item_types.h"
#include "platform/ui/core/menu.h"
#include "platform/ui/core/node.h"
#include "ui/Model/appcontext.h"
#include "ui/Search/itemactions.h"

namespace kiv::ui {

// Which entries of the results menu show for one item, and the unhide entry's title (none for a
// package: the entry keeps the title it had).
struct ResultsMenuState {
  bool open = false;
  bool revealInFinder = false;
  bool viewOnKiv = true;
  bool copySharedLink = true;
  bool unhide = false;
  bool askKivAI = false;
  bool summarizeWithKivAI = false;
  bool share = false;
  std::optional<std::string> unhideTitle;
  bool operator==(const ResultsMenuState&) const = default;
};
ResultsMenuState resultsMenuState(const ItemInfo& item, const FeatureFlags& features);

// What the results menu needs of the search view.
struct ResultsMenuHost {
  // The item of a row of the active results; none for a row without one (the more-results row).
  std::function<std::optional<ItemInfo>(int row)> itemAtRow;
  // The row of the last context click.
  std::function<int()> clickedRow;
  // The feature switches now.
  std::function<FeatureFlags()> features;
  // Unhides the item (the unhide operations).
  std::function<void(const ItemInfo&, ItemPointOfView, ItemReason)> unhideItem;
};

// The results table's menu, made once with the search view. `actions` must outlive it.
class SearchResultsContextMenu {
 public:
  SearchResultsContextMenu(ResultsMenuHost host, ItemActionsController& actions);
  SearchResultsContextMenu(const SearchResultsContextMenu&) = delete;
  SearchResultsContextMenu& operator=(const SearchResultsContextMenu&) = delete;

  const std::shared_ptr<kiv::platform::ui::Menu>& menu() const { return menu_; }
  // Prepares the menu for the row under the context click; a row without item leaves the menu as
  // it was.
  void updateContextMenuForItem(int row);

 private:
  // The clicked row's item handed to `act`; nothing without one.
  std::function<void()> onClickedItem(std::function<void(const ItemInfo&)> act) const;

  const ResultsMenuHost host_;
  std::shared_ptr<kiv::platform::ui::Menu> menu_;
  std::shared_ptr<kiv::platform::ui::MenuItem> open_, reveal_, view_, copy_, unhide_, askAI_, summarize_,
      share_;
};

// The menu of a recent item: Open, Reveal in Finder, View on the web site, Share (only with the
// share feature on), Copy Shared Link; no hidden-state checks.
struct ItemContextMenuView {
  ItemInfo item;
  ItemReason location = ItemReason::recents;
  std::shared_ptr<ItemActions> actions;

  kiv::platform::ui::Node body(bool isUsmEnabled) const;
};

}  // namespace kiv::ui
