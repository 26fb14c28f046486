// The search window's content: the search field and its typeahead search of the sync application,
// the results table with paging, the status message, the progress bar, the folder scope and the
// banner. The results come through the application's matched requests; the view is a tree of the
// view layer built from the controller's state (searchview.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "item_types.h"
#include "platform/ui/core/node.h"
#include "platform/ui/core/table.h"
#include "platform/ui/core/textfield.h"
#include "ui/IPC/itemrequests.h"
#include "ui/Model/appcontext.h"
#include "ui/Model/metrics.h"
#include "ui/Recents/recentsrequester.h"
#include "ui/Recents/recentsview.h"
#include "ui/Search/itemactions.h"
#include "ui/Search/itemactionsprotocol.h"
#include "ui/Search/previewviewcontroller.h"
#include "ui/Search/searchcontrols.h"
#include "ui/Thumbnails/thumbnailmanager.h"

namespace kiv::platform::ui {
class Menu;
class OpenPanel;
}  // namespace kiv::platform::ui

namespace kiv::ui {

class AppContext;
class SearchResultsContextMenu;
class UnhideController;

// What the results area shows; none is the blank state.
enum class KivResults : std::int32_t { search = 0, recents = 1 };

// A part of the view that the controller shows, hides or labels.
struct Outlet {
  explicit Outlet(std::string id, bool hidden = false, std::string text = {})
      : accessibilityId(std::move(id)), hidden(hidden), text(std::move(text)) {}
  std::string accessibilityId;
  bool hidden = false;
  std::string text;
};

// Unless said, main thread only. The request delegate methods run on the request manager's queue
// (or the main thread for a time-out) and hand all view work to the main thread.
class SearchViewController : public SearchRequestDelegate,
                             public SearchMoreRequestDelegate,
                             public ThumbnailRequestDelegate,
                             public ItemActions,
                             public kiv::platform::ui::TableDataSource,
                             public std::enable_shared_from_this<SearchViewController> {
 public:
  using Task = std::function<void()>;
  // What the controller uses of the application; the defaults are the application's, a test
  // replaces them.
  struct Environment {
    // Sends the request through the application's link (SyncIPC::performRequest); the request id,
    // or nothing when refused or not sent.
    std::function<std::optional<std::int32_t>(std::shared_ptr<AsyncRequest>, double waitSeconds)>
        performRequest;
    // Whether the application has a link with the sync application.
    std::function<bool()> hasLink;
    // Runs the task on the main thread, later, in the order queued.
    std::function<void(Task)> main;
    // Runs the task on the main thread after the delay, once or repeating; the answer cancels it.
    std::function<std::function<void()>(std::chrono::milliseconds, bool repeating, Task)> schedule;
    // The window's metrics, and the menu item chosen in it (Metrics::sendMenuItem), for its
    // application.
    std::function<void(Metrics::MetricName)> sendMetric;
    std::function<void(Metrics::MetricMenuItemType)> sendMenuItem;
    std::function<void(const std::string& text, int priority)> announce;
    // Hides the search window.
    std::function<void()> hideWindow;
    // The drive's root folder as shown (AppDelegate::getRootFolderWithoutDomainPrefix).
    std::function<std::optional<std::string>()> rootFolderName;
    // The user default "DisableSearchShortcut".
    std::function<bool()> searchShortcutDisabled;
    // The item actions' way to the sync application; without a client function the actions only
    // log.
    ItemLink itemLink;
    // The sync application's feature switches now.
    std::function<FeatureFlags()> features;
    // Optional from here on: a test may leave them out.
    // The folder scope's chooser: the sync application's answer for a local path (nothing without
    // a client or when the call failed), the drive's local root, the product's name, the panel
    // run modally, and the search window shown again after it.
    std::function<std::optional<uiipc::ItemInfoResult>(const std::string& path)> itemInfo;
    std::function<std::string()> kivFolderPath;
    std::function<std::string()> appDisplayName;
    std::function<int(kiv::platform::ui::OpenPanel&)> runPanel;
    std::function<void()> showWindow;
    // Whether an update waits (AppUpdateManager::updateIsAvailable).
    std::function<bool()> updateIsAvailable;
    // The onboarding coordinator, whose deferred what's-new item waits behind the banner; null
    // when there is none.
    std::function<std::shared_ptr<FTUXManager>()> ftuxManager;
    // The application's short version, when the bundle has one.
    std::function<std::optional<std::string>()> appVersion;
    // The footer's and the gear button's work: the drive's folder revealed in the file viewer, the
    // transfers window, a new gear menu.
    std::function<void()> openKivFolderInFinder;
    std::function<void()> showTransfers;
    std::function<std::shared_ptr<kiv::platform::ui::Menu>()> gearMenu;
    // Quits the application to install the waiting update (AppDelegate::quitToUpdate).
    std::function<void(const std::string& pointOfView)> quitToUpdate;
    // The application menu's item group (AppContext::itemMenuGroup); null when it has none.
    std::function<std::shared_ptr<kiv::platform::ui::MenuItem>()> itemMenuGroup;
  };
  // The application's: its link, names, switches and managers, held weakly.
  static Environment applicationEnvironment(std::weak_ptr<AppContext> context);

  static constexpr std::int32_t maxSearchResults = 20;
  static constexpr double kSearchWaitSeconds = 10;
  static constexpr std::chrono::milliseconds kTypeaheadDelay{500};
  static constexpr std::chrono::milliseconds kProgressTick{500};
  static constexpr double kMoreResultsRowHeight = 20;
  static constexpr int kHighPriority = 90;
  // The window's width, against which the progress bar's share is drawn.
  static constexpr double kWindowWidth = 680;

  static std::shared_ptr<SearchViewController> create(Environment environment);
  ~SearchViewController() override;
  SearchViewController(const SearchViewController&) = delete;
  SearchViewController& operator=(const SearchViewController&) = delete;

  // Life cycle: once after creation, then on each show and hide of the window.
  void viewDidLoad();
  void viewWillAppear();
  void viewDidAppear();
  void viewDidDisappear();
  // The view as it stands (searchview.cpp).
  kiv::platform::ui::Node view() const;
  // The recents list's part of the view.
  kiv::platform::ui::Node recentsNode() const;

  // --- search query and paging ---
  void controlTextDidChange();
  // A command of the search field's editor; true when handled.
  bool doCommand(kiv::platform::ui::TextField::Command command);
  void searchForText(const std::string& text);
  void searchMore(std::int32_t requestID);
  // The table's visible part moved: its bottom edge and the rows' height.
  void tableViewDidScroll(double visibleBottom, double contentHeight);
  void tableViewSelectionDidChange();
  bool searchRequest(SearchRequest& request, const std::vector<ItemInfo>& results,
                     std::int32_t returnCode) override;
  bool searchMoreRequest(SearchMoreRequest& request, const std::vector<ItemInfo>& results,
                         std::int32_t returnCode) override;

  // The results table's data source.
  int numberOfRows() override;
  kiv::platform::ui::Node viewForRow(int row) override;
  double heightOfRow(int row) override;

  // The item of a row of the list shown (the results, or the recent items), nothing beyond it.
  std::optional<ItemInfo> getKivItem(int index, KivResults fromResults) const;

  // --- the recents list's part (home state) ---
  int recentItemCount() const;
  // Selects the first recent item; false when there is none.
  bool selectFirstRecentItem();

  // --- recents, thumbnails and preview (searchrecents.cpp) ---
  // One thumbnail manager for the results table, the recents list and the preview pane.
  const std::shared_ptr<ThumbnailManager>& thumbnailManager() const { return thumbnailManager_; }
  // The recent items' requests and their list model.
  const std::shared_ptr<RecentsRequester>& recentsRequester() const { return recentsRequester_; }
  const std::shared_ptr<RecentsData>& recentsData() const { return recentsRequester_->recentsData(); }
  bool recentsRequestInProgress() const { return recentsRequester_->recentsRequestInProgress(); }
  bool recentsShouldBeHiddenUntilNextAttempt() const {
    return recentsRequester_->recentsShouldBeHiddenUntilNextAttempt();
  }
  const std::shared_ptr<PreviewViewController>& previewViewController() const {
    return previewViewController_;
  }
  // A result row's thumbnail answer, on the request manager's queue: stored, the row and the
  // preview drawn again on the main thread.
  bool thumbnailRequest(ThumbnailRequest& request, const std::string& thumbnail,
                        std::int32_t returnCode) override;
  // Shows previewItem in the preview pane (nothing: the pane empties).
  void updatePreviewPane();

  // --- display states ---
  void prepareDisplayResults();
  void resetToHome(bool clearSearchField);
  void resetToBlank();
  void tryToShrinkWindow();
  void startProgressBarAnimation();
  void increaseProgressBar();
  void setProgressBarPercentage(std::int32_t percentage, bool shouldAnimate);
  void updateItemNSMenuGroupEnabledStatus(bool hasSelection);
  void requestAccessibilityAnnouncement(const std::string& text, int priority);

  // --- item actions (searchviewactions.cpp) ---
  void openItem(const ItemInfo& item, PointOfView from, Reason in) override;
  void revealItemInFinder(const ItemInfo& item, PointOfView from, Reason in) override;
  void viewItemOnKiv(const ItemInfo& item, PointOfView from, Reason in) override;
  void share(const ItemInfo& item, PointOfView from, Reason in) override;
  void copyItemSharedLink(const ItemInfo& item, PointOfView from, Reason in) override;
  void askKivAI(const ItemInfo& item);
  void summarizeWithKivAI(const ItemInfo& item);
  void unhideItem(const ItemInfo& item, PointOfView from, Reason in);
  // The results table's double-click, and the open and copy-link shortcuts.
  void doubleClick(int row);
  void openShortcut();
  void copySharedLinkShortcut();
  // The results table's context menu, prepared for a row before it opens.
  std::shared_ptr<kiv::platform::ui::Menu> searchResultsContextMenu() const;
  void updateContextMenuForItem(int row);

  // --- folder scope and banner (searchinfolder.cpp) ---
  const std::optional<ItemInfo>& searchFolder() const { return searchFolder_; }
  // Every assignment updates the scope's labels and, with text in the field, searches again.
  void setSearchFolder(std::optional<ItemInfo> folder);
  void clearSearchFolder();
  // The search-in-folder button and labels: the user picks a folder of the drive.
  void chooseSearchFolder();
  // The update-available button follows whether an update waits.
  void updateAvailable();
  // The banner after an update: shown while the onboarding manager keeps a what's-new item
  // waiting behind it; its link and its dismiss control both let the item go.
  void updateBannerForFTUX();
  void searchViewFTUXBannerClicked();
  void dismissSearchViewFTUX();
  std::string appDisplayName() const;
  // The footer buttons and the gear button.
  void openKivFolder();
  void showTransfers();
  void showGearMenu();
  // The update-available button.
  void updateButtonPushed();
  // The pointer entering or leaving a hovering control; the window is drawn again.
  void hover(SearchButton SearchViewController::*control, bool entered);
  void hoverGearButton(bool entered);

  // --- state, as the controller keeps it (main thread unless atomic) ---
  std::optional<std::vector<ItemInfo>> searchResults;
  std::string latestSearch;
  // Written on the request manager's queue, read on the main thread.
  std::atomic<bool> searchRequestInProgress{false};
  std::optional<std::int32_t> currentSearchID;
  // Written on the main thread, for the current search only; read by the table.
  std::atomic<bool> canSearchMore{false};
  bool textEditingInProgress = false;
  std::optional<KivResults> activeResults;
  std::int32_t requestProgressPercentage = 0;
  // The item the preview pane shows.
  std::optional<ItemInfo> previewItem;

  // The controls (view layer objects) and the outlets shown, hidden or labelled.
  std::shared_ptr<kiv::platform::ui::TextField> searchTextField;
  std::shared_ptr<kiv::platform::ui::Table> searchResultsTableView;
  Outlet resultsSeparator{"resultsSeparator"};
  Outlet searchSpinner{"SearchSpinner", true};
  Outlet logoImageView{"Kiv"};
  Outlet searchResultsView{"searchResultsView"};
  Outlet searchResultsBox{"searchResultsBox", true};
  Outlet searchResultsTablePreviewSeparator{"searchResultsTablePreviewSeparator", true};
  Outlet recentsView{"RecentsView"};
  Outlet previewView{"PreviewView", true};
  Outlet requestProgressBar{"requestProgressBar", true};
  // The status message; present while shown in the results area.
  Outlet searchStatusMessage{"SearchStatusMessage"};
  bool searchStatusShown = false;
  Outlet searchInFolderButton{"searchInFolderButton"};
  Outlet searchingInFolderLabel{"SearchingInFolderLabel", true, "Searching in:"};
  Outlet searchInFolderLabel{"SearchInFolderLabel", true};
  Outlet clearSearchInFolderButton{"ClearSearchInFolderButton", true};
  // The look of the buttons above: dimmed until hovered, or tinted.
  SearchButton searchInFolderControl;
  SearchButton clearSearchInFolderControl;
  SearchPopUpButton gearMenuButton;
  // The update-available button's content: the blue image and its text.
  SearchButtonViewController updateAvailableContent;
  Outlet updateAvailableButton{"updateAvailableButton", true};
  Outlet ftuxBox{"ftuxBox", true};
  Outlet ftuxSeparator{"ftuxSeparator", true};
  Outlet ftuxUpdateLabel{"ftuxUpdateLabel"};
  Outlet ftuxLinkButton{"ftuxLinkButton"};

 protected:
  explicit SearchViewController(Environment environment);

 private:
  bool isCurrentSearch(std::optional<std::int32_t> id) const;
  // The steps of an answer on the main thread: the first page shown, the search finished, a next
  // page appended.
  void showFirstPage(std::optional<std::int32_t> id, const std::string& terms,
                     const std::vector<ItemInfo>& results, std::int32_t code, bool full);
  void finishSearch(std::size_t received);
  void appendPage(std::int32_t id, const std::vector<ItemInfo>& results, bool full);
  void selectRowAlone(int row);
  // The recents part made with the controller (searchrecents.cpp): the thumbnail manager, the
  // requester and the preview pane; the list itself once the controller can act on its items.
  void makeRecentsAndPreview();
  void loadRecentsList();

  // searchviewactions.cpp: made in viewDidLoad.
  void setUpItemActions();
  // Shows the unhidden item's new state in its row.
  void itemUnhidden(const ItemInfo& item);
  // The key equivalents' target: the selected item of the list shown.
  std::optional<ItemInfo> selectedItem(const char* shortcut) const;

  const Environment environment_;
  std::shared_ptr<ItemActionsController> itemActions_;
  // The gear button's copy of the gear menu, made once as the view loads.
  std::shared_ptr<kiv::platform::ui::Menu> gearMenu_;
  std::shared_ptr<UnhideController> unhideController_;
  std::shared_ptr<SearchResultsContextMenu> resultsContextMenu_;
  // The row of the last double or context click; -1 before any.
  int clickedRow_ = -1;
  std::optional<ItemInfo> searchFolder_;
  std::vector<std::uint64_t> observers_;  // in-process notifications, for the controller's life
  std::function<void()> typeaheadTimer_;
  std::function<void()> requestProgressBarTimer_;
  std::shared_ptr<ThumbnailManager> thumbnailManager_;
  std::shared_ptr<RecentsRequester> recentsRequester_;
  std::shared_ptr<RecentsView> recentsList_;
  std::shared_ptr<PreviewViewController> previewViewController_;
};

// The text with white space trimmed from both ends; line breaks too when `lineBreaks`.
std::string trimmedSearchText(const std::string& text, bool lineBreaks);

}  // namespace kiv::ui
