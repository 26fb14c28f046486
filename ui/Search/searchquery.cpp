// The search view's query: typing becomes a search after a pause, answers are shown while they
// still belong to the field's text, full pages are followed by the next one when the table is
// scrolled to its end, and the keyboard moves through the results.
#include <algorithm>

#include "platform/ui/core/node.h"
#include "shared/logging/lumlog.h"
#include "ui/IPC/kivipc.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Search/searchviewcontroller.h"
#include "ui/Thumbnails/thumbnailview.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

namespace {

// Turns the text of the search field into paged results and moves the selection through them.
// controlTextDidChange starts a timer that calls searchForText, which sends the request and
// records its id and text. Answers enter through searchRequest and searchMoreRequest, which post
// to the main thread, where showFirstPage replaces the list and appendPage extends it after
// comparing id and text with the recorded ones. canSearchMore is shared by the paging and the
// table methods: while it is set, the results are followed by one extra spinner row, and scrolling
// to that row asks for the next page.
bool isSearchSpace(char c, bool lineBreaks) {
  if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
    return lineBreaks;
  }
  return c == ' ' || c == '\t';
}

// Joins the components with " > " and puts the root name in front when there is one. Path A, B
// with root Kiv gives "Kiv > A > B", an empty path gives "Kiv", and without a root the result is
// "A > B".
std::string pathText(const ItemInfo& item, const std::optional<std::string>& root) {
  std::string joined;
  for (const auto& component : item.path) {
    if (!joined.empty()) {
      joined += " > ";
    }
    joined += component;
  }
  if (!root) {
    return joined;
  }
  return joined.empty() ? *root : *root + " > " + joined;
}

}  // namespace

// Cuts blanks from both ends and leaves inner ones alone. With lineBreaks false, " a b " becomes
// "a b" but a trailing newline stays, and it also protects the blanks before it. A text of blanks
// only ends with begin equal to end and gives an empty string.
std::string trimmedSearchText(const std::string& text, bool lineBreaks) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isSearchSpace(text[begin], lineBreaks)) {
    ++begin;
  }
  while (end > begin && isSearchSpace(text[end - 1], lineBreaks)) {
    --end;
  }
  return text.substr(begin, end - begin);
}

void SearchViewController::controlTextDidChange() {
  searchStatusMessage.text.clear();
  textEditingInProgress = true;
  // Calling the stored function cancels the pending search, so of several quick keystrokes only
  // the last one leads to a request.
  if (typeaheadTimer_) {
    typeaheadTimer_();
    typeaheadTimer_ = nullptr;
  }
  // Tests the raw text: an emptied field goes back to the home state, whereas a field of blanks
  // merely returns below without scheduling a search.
  if (searchTextField->text().empty()) {
    resetToHome(true);
    return;
  }
  const std::string text = trimmedSearchText(searchTextField->text(), false);
  if (text.empty()) {
    return;
  }
  searchSpinner.hidden = false;
  logoImageView.hidden = true;
  std::weak_ptr<SearchViewController> weak = weak_from_this();
  typeaheadTimer_ = environment_.schedule(kTypeaheadDelay, false, [weak, text] {
    if (auto self = weak.lock()) {
      // The timer has fired, so its cancel function is dropped before the search; the next
      // keystroke would otherwise call it for a timer that is over.
      self->typeaheadTimer_ = nullptr;
      self->searchForText(text);
    }
  });
}

// Called by the typing timer and, without a delay, by setSearchFolder. The caller passes trimmed,
// non-empty text.
void SearchViewController::searchForText(const std::string& text) {
  LUM_LOG_INFO << "User searched for \"" << text << "\".";
  startProgressBarAnimation();
  searchStatusMessage.text.clear();
  const ItemIdentifier folder = searchFolder_ ? searchFolder_->id : rootFolderIdentifier();
  auto request = std::make_shared<SearchRequest>(weak_from_this(), text, maxSearchResults, folder);
  const auto id = environment_.performRequest(request, kSearchWaitSeconds);
  // Without an id the previous search's id and text stay recorded, and no search metric is sent.
  if (!id) {
    LUM_LOG_ERROR << "Failed to get a request id for the current search";
    return;
  }
  // These two values decide later whether an answer still counts: the id governs paging, the text
  // governs whether a first page is shown.
  currentSearchID = *id;
  latestSearch = text;
  environment_.sendMetric(Metrics::MetricName::search);
}

// Takes the answer to a first page and hands the work to the main thread as two tasks, first the
// list and then the spinner, progress bar and announcement. The tasks copy what they need from the
// request and hold the controller weakly, so they do nothing once it is gone.
bool SearchViewController::searchRequest(SearchRequest& request, const std::vector<ItemInfo>& results,
                                         std::int32_t returnCode) {
  // A page filled to the limit suggests there is more. With a limit of 50, 50 results count as
  // full and 49 as the end; a failed answer is not full whatever it carries.
  const bool full = returnCode == 0 && results.size() == static_cast<std::size_t>(maxSearchResults);
  std::weak_ptr<SearchViewController> weak = weak_from_this();
  environment_.main([weak, id = request.requestId, terms = request.terms, results, returnCode, full] {
    if (auto self = weak.lock()) {
      self->showFirstPage(id, terms, results, returnCode, full);
    }
  });
  environment_.main([weak, count = results.size()] {
    if (auto self = weak.lock()) {
      self->finishSearch(count);
    }
  });
  return full;
}

bool SearchViewController::isCurrentSearch(std::optional<std::int32_t> id) const {
  return id && currentSearchID && *id == *currentSearchID;
}

void SearchViewController::showFirstPage(std::optional<std::int32_t> id, const std::string& terms,
                                         const std::vector<ItemInfo>& results, std::int32_t code, bool full) {
  // Only the answer to the search now current decides whether pages follow: an older search's
  // answer neither starts nor ends the paging of the newer one.
  const bool current = isCurrentSearch(id);
  const std::string field = searchTextField->text();
  // The text must match in both directions. If "cat" was searched and the field now reads "cats",
  // the answer is dropped; so is an answer for "cat" once "cats" has become the latest search.
  if (trimmedSearchText(field, true) != latestSearch || latestSearch != terms) {
    LUM_LOG_INFO << "Latest search was " << latestSearch << ", current value is: " << field
                 << ", search results for: " << terms;
    if (current) {
      canSearchMore = false;  // nothing of it is shown, so nothing of it is paged
    }
    return;
  }
  if (current) {
    canSearchMore = full;
  }
  // The list, activeResults and canSearchMore are set before reloadData, because numberOfRows and
  // viewForRow read them.
  searchResults = results;
  activeResults = KivResults::search;
  prepareDisplayResults();
  searchResultsTableView->reloadData();
  // A new list starts unselected, so that selecting its first row shows that row in the preview
  // even when the row before had the same index.
  searchResultsTableView->deselectAll();
  previewItem.reset();
  updatePreviewPane();
  searchResultsTableView->scrollTo(0);
  // From here on Return acts on the selected row; doCommand ignores it while this flag is set,
  // since the list may still belong to older text.
  textEditingInProgress = false;
  if (code == 0 && !results.empty()) {
    searchStatusShown = false;
    selectRowAlone(0);
    searchResultsView.hidden = false;
    resultsSeparator.hidden = false;
    searchResultsTablePreviewSeparator.hidden = false;
    return;
  }
  // The message is written after the deselection above, because tableViewSelectionDidChange clears
  // its text.
  searchStatusShown = true;
  searchResultsView.hidden = false;
  resultsSeparator.hidden = false;
  searchResultsTablePreviewSeparator.hidden = true;
  if (code == 0) {
    searchStatusMessage.text = localizedString("No search results were found.", "Search status");
    return;
  }
  if (code == 1) {
    LUM_LOG_WARNING << "Unable to complete search. Internet connection is offline.";
    searchStatusMessage.text =
        localizedString("Unable to complete search. Internet connection is offline.", "Search status");
  } else if (code == 2) {
    LUM_LOG_WARNING << "Unable to complete search. Search attempt timed out.";
    searchStatusMessage.text =
        localizedString("Unable to complete search. Search attempt timed out.", "Search status");
  } else {
    LUM_LOG_ERROR << "Unable to complete search. Unknown error occurred.";
    searchStatusMessage.text =
        localizedString("Unable to complete search. Unknown error occurred.", "Search status");
  }
  requestAccessibilityAnnouncement(localizedString("Error performing search.", "Search announcement"),
                                   kHighPriority);
}

// The count is the size of the answered page, not the total number of matches, so a full first
// page announces exactly maxSearchResults.
void SearchViewController::finishSearch(std::size_t received) {
  searchSpinner.hidden = true;
  logoImageView.hidden = false;
  setProgressBarPercentage(100, true);
  std::string text;
  if (received == 1) {
    text = localizedString("1 search result was found.", "Search announcement");
  } else if (received > 1) {
    text =
        localizedFormat("%d search results were found.", "Search announcement", {std::to_string(received)});
  } else {
    text = localizedString("No search results were found.", "Search announcement");
  }
  requestAccessibilityAnnouncement(text, kHighPriority);
}

void SearchViewController::tableViewDidScroll(double visibleBottom, double contentHeight) {
  // True as soon as the visible area reaches into the spinner row at the end. With a content
  // height of 1000 and a row height of 40, it starts just above 960.
  if (visibleBottom > contentHeight - kMoreResultsRowHeight && activeResults == KivResults::search &&
      currentSearchID && canSearchMore) {
    searchMore(*currentSearchID);
  }
}

void SearchViewController::searchMore(std::int32_t requestID) {
  if (!environment_.hasLink()) {
    return;
  }
  // Scrolling reports many positions in a row; this keeps them from requesting the same page
  // several times.
  if (searchRequestInProgress) {
    LUM_LOG_INFO << "Search request (requestId:\"" << requestID << "\") still in progress.";
    return;
  }
  LUM_LOG_INFO << "User searched more for term \"" << latestSearch << "\". RequestId \"" << requestID
               << "\".";
  // Set before sending: an answer that cleared the flag before performRequest returned would
  // otherwise be overwritten with true, and no further page could be requested.
  searchRequestInProgress = true;
  auto request = std::make_shared<SearchMoreRequest>(weak_from_this(), requestID, maxSearchResults);
  if (!environment_.performRequest(request, kSearchWaitSeconds)) {
    searchRequestInProgress = false;
  }
}

// The return code reaches the main thread only through full. A failed page therefore ends the
// paging, and its spinner row disappears with the reload.
bool SearchViewController::searchMoreRequest(SearchMoreRequest& request, const std::vector<ItemInfo>& results,
                                             std::int32_t returnCode) {
  const bool full = returnCode == 0 && results.size() == static_cast<std::size_t>(maxSearchResults);
  std::weak_ptr<SearchViewController> weak = weak_from_this();
  environment_.main([weak, id = request.requestId, results, full] {
    if (auto self = weak.lock()) {
      self->appendPage(id, results, full);
    }
  });
  searchRequestInProgress = false;
  return full;
}

void SearchViewController::appendPage(std::int32_t id, const std::vector<ItemInfo>& results, bool full) {
  // A page of a search no longer current belongs to a list no longer shown.
  if (!isCurrentSearch(id)) {
    LUM_LOG_INFO << "Dropping a page of search " << id << "; the current search is "
                 << currentSearchID.value_or(-1);
    return;
  }
  const std::string field = searchTextField->text();
  if (trimmedSearchText(field, true) != latestSearch) {
    LUM_LOG_INFO << "Latest search was " << latestSearch << ", current value is: " << field
                 << ", search results for: " << latestSearch;
    canSearchMore = false;
    return;
  }
  // Set before the reload because it decides the extra row. With 50 rows shown, a full page of 50
  // gives 101 rows with the spinner, while a page of 20 gives 70 without it.
  canSearchMore = full;
  // Read before the reload so that the row can be selected again afterwards; appending leaves the
  // index of each earlier row unchanged.
  const auto selected = searchResultsTableView->selectedRow();
  if (searchResults) {
    searchResults->insert(searchResults->end(), results.begin(), results.end());
  }
  searchResultsTableView->reloadData();
  // Selected again where it is: the user scrolled down to this page, and the list stays there.
  if (selected) {
    searchResultsTableView->selectRow(*selected);
  }
  std::string text;
  if (results.empty()) {
    text = localizedString("No more search results were found.", "Search announcement");
  } else if (results.size() == 1) {
    text = localizedString("1 more search result was found.", "Search announcement");
  } else {
    text = localizedFormat("%d more search results were found.", "Search announcement",
                           {std::to_string(results.size())});
  }
  requestAccessibilityAnnouncement(text, kHighPriority);
}

int SearchViewController::numberOfRows() {
  if (!activeResults) {
    return 0;
  }
  if (*activeResults == KivResults::recents) {
    return recentItemCount();
  }
  // The extra row exists only in the table, not in searchResults, so its index equals the number
  // of results.
  const int results = searchResults ? static_cast<int>(searchResults->size()) : 0;
  return results + (canSearchMore ? 1 : 0);
}

double SearchViewController::heightOfRow(int row) {
  const int results = searchResults ? static_cast<int>(searchResults->size()) : 0;
  if (canSearchMore && row == results) {
    return kMoreResultsRowHeight;
  }
  return kpui::Table::kStandardRowHeight;
}

kpui::Node SearchViewController::viewForRow(int row) {
  if (activeResults != KivResults::search || !searchResults || searchResults->empty()) {
    return kpui::Node(kpui::kind::kBox, {});
  }
  const int results = static_cast<int>(searchResults->size());
  if (canSearchMore && row >= results) {
    return kpui::Node(kpui::kind::kProgressRing, "MoreSearchResultsSpinner").prop("animating", "true");
  }
  // Clamps a row past the end to the last result, so a table that asks for the former spinner row
  // after paging ended does not read beyond the vector.
  const ItemInfo& item = (*searchResults)[static_cast<std::size_t>(std::min(row, results - 1))];
  kpui::Node cell(kpui::kind::kHStack, "ItemCell");
  kpui::Node icon(kpui::kind::kImage, "SearchResultsItemIcon");
  std::weak_ptr<ThumbnailRequestDelegate> delegate = weak_from_this();
  // The controller is passed as the delegate together with the row, so a thumbnail that arrives
  // later comes back through thumbnailRequest. Until then the plain icon is drawn.
  if (auto picture = thumbnailManager_->getThumbnail(item, delegate, row,
                                                     Metrics::MetricItemInteractionReason::search)) {
    icon = typedThumbnailImage(*picture, 32);
    // The thumbnail node replaces the icon node, so the identifier has to be set again.
    icon.accessibilityId = "SearchResultsItemIcon";
  }
  cell.child(std::move(icon));
  cell.child(kpui::label("SearchResultsItemName", item.name));
  cell.child(kpui::label("SearchResultsItemPath", pathText(item, environment_.rootFolderName())));
  if (item.__isset.hiddenState && item.hiddenState == 2) {
    cell.child(kpui::Node(kpui::kind::kImage, "SearchResultsHiddenIcon"));
  }
  return cell;
}

void SearchViewController::tableViewSelectionDidChange() {
  searchStatusMessage.text.clear();
  std::optional<ItemInfo> item;
  if (activeResults == KivResults::search) {
    if (const auto row = searchResultsTableView->selectedRow()) {
      // The spinner row can be selected too. Its index lies past the results, so getKivItem
      // returns nothing, which empties the preview and passes false to the menu update.
      item = getKivItem(*row, KivResults::search);
    }
  }
  previewItem = item;
  updatePreviewPane();
  updateItemNSMenuGroupEnabledStatus(item.has_value());
}

// Returns a copy, or nothing for an index outside the chosen list, so callers may pass a table row
// unchecked.
std::optional<ItemInfo> SearchViewController::getKivItem(int index, KivResults fromResults) const {
  if (fromResults == KivResults::recents) {
    const auto& recents = recentsData()->recents();
    if (!recents || index < 0 || index >= static_cast<int>(recents->size())) {
      return std::nullopt;
    }
    return (*recents)[static_cast<std::size_t>(index)].item;
  }
  if (fromResults != KivResults::search || !searchResults || index < 0 ||
      index >= static_cast<int>(searchResults->size())) {
    return std::nullopt;
  }
  return (*searchResults)[static_cast<std::size_t>(index)];
}

void SearchViewController::selectRowAlone(int row) {
  searchResultsTableView->scrollRowToVisible(row);
  searchResultsTableView->selectRow(row);
}

// Handles the keys of the search field and returns whether the command was dealt with here. While
// recents are active, only moving down and cancel are handled.
bool SearchViewController::doCommand(kpui::TextField::Command command) {
  using Command = kpui::TextField::Command;
  if (activeResults == KivResults::recents) {
    if (command == Command::moveDown) {
      return selectFirstRecentItem();
    }
    if (command == Command::cancel) {
      // Cancel works in two steps: with text in the field it returns to the home state, and with
      // an empty field it hides the window.
      if (!searchTextField->text().empty()) {
        resetToHome(true);
      } else {
        environment_.hideWindow();
      }
      return true;
    }
    return false;
  }
  const int rows = searchResultsTableView->numberOfRows();
  const auto selected = searchResultsTableView->selectedRow();
  switch (command) {
    case Command::moveUp:
      selectRowAlone(selected ? std::max(0, *selected - 1) : 0);
      return true;
    case Command::moveDown:
      // Stops at the last row: with 5 rows and row 4 selected, min(5, 4) stays at 4. Without a
      // selection either arrow key starts at row 0.
      selectRowAlone(selected ? std::min(*selected + 1, rows - 1) : 0);
      return true;
    case Command::cancel:
      if (!searchTextField->text().empty()) {
        resetToHome(true);
      } else {
        environment_.hideWindow();
      }
      selectRowAlone(0);
      return true;
    case Command::insertNewline: {
      if (textEditingInProgress || !activeResults) {
        // Reported as handled although nothing opens, as is Return on a row without an item.
        return true;
      }
      const auto row = searchResultsTableView->selectedRow();
      const auto item = row ? getKivItem(*row, *activeResults) : std::nullopt;
      if (!item) {
        return true;
      }
      // The same state that gives a row its hidden icon sends the item to viewItemOnKiv instead of
      // openItem.
      if (item->__isset.hiddenState && item->hiddenState == 2) {
        viewItemOnKiv(*item, PointOfView::keyboard, Reason::search);
      } else {
        openItem(*item, PointOfView::keyboard, Reason::search);
      }
      return true;
    }
  }
  return false;
}

}  // namespace kiv::ui
