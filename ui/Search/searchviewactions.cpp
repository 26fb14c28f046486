// The search view's item actions: carried out by the item actions and unhide controllers, chosen
// from the results table's double-click, its context menu and the key equivalents.
#include "shared/logging/lumlog.h"
#include "ui/Search/itemcontextmenu.h"
#include "ui/Search/searchviewcontroller.h"
#include "ui/Search/unhide.h"

namespace kiv::ui {

namespace {

// Stands in for an action whose controller does not exist, which is the case before
// setUpItemActions has run or when it found no client. It only logs, so the action methods need no
// other handling for a missing controller.
void itemActionUnavailable(const char* action, const ItemInfo& item) {
  LUM_LOG_INFO << action << " is not available for " << item.id.id;
}

// The hidden state is an optional field: its value counts only while its __isset flag is on. An
// item that came without one is therefore treated as not hidden, just like one marked UNHIDDEN.
bool isHiddenFromFinder(const ItemInfo& item) {
  return item.__isset.hiddenState && item.hiddenState == uiipc::HiddenState::HIDDEN;
}

}  // namespace

// Without a client nothing below is made: both controllers stay null, the table gets no menu and
// no double-click handler here, and the action methods fall back to a log line. The controller
// must already be owned by a shared_ptr, or weak_from_this gives an empty pointer and the
// callbacks find no controller. They hold it weakly because it owns the objects that keep them; a
// strong capture would form a cycle.
void SearchViewController::setUpItemActions() {
  if (!environment_.itemLink.client) {
    return;
  }
  std::weak_ptr<SearchViewController> weak = weak_from_this();
  itemActions_ = std::make_shared<ItemActionsController>(environment_.itemLink, [weak] {
    auto self = weak.lock();
    return self ? self->clickedRow_ : -1;
  });
  unhideController_ = std::make_shared<UnhideController>(environment_.itemLink, [weak](const ItemInfo& item) {
    if (auto self = weak.lock()) {
      self->itemUnhidden(item);
    }
  });
  ResultsMenuHost host;
  // The list is chosen when the callback runs, not when the menu is made: the same row number
  // means a search result or a recent item, depending on activeResults at that moment.
  host.itemAtRow = [weak](int row) -> std::optional<ItemInfo> {
    auto self = weak.lock();
    if (!self || !self->activeResults) {
      return std::nullopt;
    }
    return self->getKivItem(row, *self->activeResults);
  };
  host.clickedRow = [weak] {
    auto self = weak.lock();
    return self ? self->clickedRow_ : -1;
  };
  host.features = [features = environment_.features] { return features ? features() : FeatureFlags{}; };
  host.unhideItem = [weak](const ItemInfo& item, PointOfView from, Reason in) {
    if (auto self = weak.lock()) {
      self->unhideItem(item, from, in);
    }
  };
  // Dereferences itemActions_, so that controller has to be made before the menu.
  resultsContextMenu_ = std::make_shared<SearchResultsContextMenu>(std::move(host), *itemActions_);
  searchResultsTableView->setMenu(resultsContextMenu_->menu());
  searchResultsTableView->onMenuForRow([weak](int row) {
    if (auto self = weak.lock()) {
      self->updateContextMenuForItem(row);
    }
  });
  searchResultsTableView->onDoubleClick([weak](int row) {
    if (auto self = weak.lock()) {
      self->doubleClick(row);
    }
  });
}

std::shared_ptr<kiv::platform::ui::Menu> SearchViewController::searchResultsContextMenu() const {
  return resultsContextMenu_ ? resultsContextMenu_->menu() : nullptr;
}

// The row is stored before the menu is updated, because the menu's host and itemActions_ read
// clickedRow_ through their callbacks and would otherwise see the row of an earlier click.
void SearchViewController::updateContextMenuForItem(int row) {
  clickedRow_ = row;
  if (resultsContextMenu_) {
    resultsContextMenu_->updateContextMenuForItem(row);
  }
}

void SearchViewController::openItem(const ItemInfo& item, PointOfView from, Reason in) {
  itemActions_ ? itemActions_->openItem(item, from, in) : itemActionUnavailable("Open", item);
}

void SearchViewController::revealItemInFinder(const ItemInfo& item, PointOfView from, Reason in) {
  itemActions_ ? itemActions_->revealItemInFinder(item, from, in)
               : itemActionUnavailable("Reveal in Finder", item);
}

void SearchViewController::viewItemOnKiv(const ItemInfo& item, PointOfView from, Reason in) {
  itemActions_ ? itemActions_->viewItemOnKiv(item, from, in) : itemActionUnavailable("View on the web", item);
}

void SearchViewController::share(const ItemInfo& item, PointOfView from, Reason in) {
  itemActions_ ? itemActions_->share(item, from, in) : itemActionUnavailable("Share", item);
}

void SearchViewController::copyItemSharedLink(const ItemInfo& item, PointOfView from, Reason in) {
  itemActions_ ? itemActions_->copyItemSharedLink(item, from, in)
               : itemActionUnavailable("Copy shared link", item);
}

void SearchViewController::askKivAI(const ItemInfo& item) {
  itemActions_ ? itemActions_->askKivAI(item) : itemActionUnavailable("Ask the AI", item);
}

void SearchViewController::summarizeWithKivAI(const ItemInfo& item) {
  itemActions_ ? itemActions_->summarizeWithKivAI(item) : itemActionUnavailable("Summarize", item);
}

void SearchViewController::unhideItem(const ItemInfo& item, PointOfView from, Reason in) {
  unhideController_ ? unhideController_->unhideItem(item, from, in) : itemActionUnavailable("Unhide", item);
}

// The results may have been reset by resetToHome in the meantime, hence the check. Ids are taken
// as unique, so the first match ends the loop. Once the state is UNHIDDEN, isHiddenFromFinder is
// false for the row and the next double-click opens the item instead of viewing it on the web.
void SearchViewController::itemUnhidden(const ItemInfo& item) {
  if (!searchResults) {
    return;
  }
  for (auto& result : *searchResults) {
    if (result.id == item.id) {
      result.__set_hiddenState(uiipc::HiddenState::UNHIDDEN);
      searchResultsTableView->reloadData();
      return;
    }
  }
}

void SearchViewController::doubleClick(int row) {
  clickedRow_ = row;
  const auto item = activeResults ? getKivItem(row, *activeResults) : std::nullopt;
  if (!item) {
    return;
  }
  // A hidden item goes to the web view rather than to openItem; openShortcut makes the same choice
  // for the keyboard.
  if (isHiddenFromFinder(*item)) {
    viewItemOnKiv(*item, PointOfView::double_click, Reason::search);
  } else {
    openItem(*item, PointOfView::double_click, Reason::search);
  }
}

// The shortcut's name serves the log line only. The selection lives in the recents model or in the
// table, depending on the list shown, and the item is returned as a copy. No selection, or a
// selected row without an item, gives nothing.
std::optional<ItemInfo> SearchViewController::selectedItem(const char* shortcut) const {
  if (!activeResults) {
    LUM_LOG_INFO << shortcut << " shortcut triggered when results = nil, recents.enabled = true";
    return std::nullopt;
  }
  if (*activeResults == KivResults::recents) {
    const auto* recent = recentsData()->selection();
    return recent ? std::optional<ItemInfo>(recent->item) : std::nullopt;
  }
  const auto row = searchResultsTableView->selectedRow();
  return row ? getKivItem(*row, KivResults::search) : std::nullopt;
}

void SearchViewController::openShortcut() {
  if (const auto item = selectedItem("open")) {
    // Reading activeResults without a check is sound here, since selectedItem returns an item only
    // when it is set.
    const auto reason = *activeResults == KivResults::recents ? Reason::recents : Reason::search;
    if (isHiddenFromFinder(*item)) {
      viewItemOnKiv(*item, PointOfView::keyboard, reason);
    } else {
      openItem(*item, PointOfView::keyboard, reason);
    }
  }
}

void SearchViewController::copySharedLinkShortcut() {
  // No hidden check here, unlike openShortcut: the link of a hidden item is copied in the same
  // way.
  if (const auto item = selectedItem("copy shared link")) {
    const auto reason = *activeResults == KivResults::recents ? Reason::recents : Reason::search;
    copyItemSharedLink(*item, PointOfView::keyboard, reason);
  }
}

}  // namespace kiv::ui
