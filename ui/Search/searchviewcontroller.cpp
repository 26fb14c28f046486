/*
 * Binds the search window's controller to the application and moves it between its display states.
 * The environment wraps the application's services in functions, and those that need the context
 * hold it weakly. After create, viewDidLoad has to run once to connect the field, the table and
 * the notifications; the appear and disappear methods then follow each show and hide. The display
 * methods share activeResults, the outlets and the progress percentage, from which the view is
 * built. A running timer is represented by its cancel function, which is called before it is
 * cleared or replaced here.
 */
#include "ui/Search/searchviewcontroller.h"

#include <cmath>

#include "platform/defaults/userdefaults.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/menu.h"
#include "platform/ui/core/openpanel.h"
#include "platform/ui/core/workspace.h"
#include "shared/logging/lumlog.h"
#include "ui/Model/appcontext.h"
#include "ui/Model/appnotifications.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/synclink.h"
#include "ui/Update/appupdatemanager.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

// The returned functions can outlive the context. Those that lock it do so anew on each call and
// answer with a neutral value once it is gone, such as nothing, false, an empty string or default
// feature flags, so their callers need no separate check for a closing application.
SearchViewController::Environment SearchViewController::applicationEnvironment(
    std::weak_ptr<AppContext> context) {
  Environment e;
  e.performRequest = [context](std::shared_ptr<AsyncRequest> request, double waitSeconds) {
    return synclink::performRequest(context, std::move(request), waitSeconds);
  };
  e.hasLink = [context] { return synclink::available(context); };
  e.main = [](Task task) { kpui::Application::shared().performOnMain(std::move(task)); };
  e.schedule = [](std::chrono::milliseconds delay, bool repeating, Task task) -> std::function<void()> {
    auto& loop = kpui::Application::shared().mainLoop();
    const auto id = loop.addTimer(delay, repeating, std::move(task));
    // The flag is shared by all copies of the returned function, so removeSource runs at most once
    // for this timer id, however often and through whichever copy the timer is cancelled.
    auto cancelled = std::make_shared<bool>(false);
    return [id, cancelled] {
      if (!*cancelled) {
        *cancelled = true;
        kpui::Application::shared().mainLoop().removeSource(id);
      }
    };
  };
  e.sendMetric = [context](Metrics::MetricName name) { Metrics::send(context, name); };
  e.sendMenuItem = [context](Metrics::MetricMenuItemType item) { Metrics::sendMenuItem(context, item); };
  e.announce = [](const std::string& text, int priority) {
    kpui::Application::shared().announce(text, priority);
  };
  e.hideWindow = [] {};
  e.rootFolderName = [context]() -> std::optional<std::string> {
    auto delegate = context.lock();
    return delegate ? delegate->getRootFolderWithoutDomainPrefix() : std::nullopt;
  };
  e.searchShortcutDisabled = [] {
    auto defaults = kp::UserDefaults::standard();
    // Missing defaults count as "not disabled", so the field then still advertises the shortcut.
    return defaults && defaults->boolValue("DisableSearchShortcut");
  };
  e.itemLink = ItemLink::application(context);
  e.itemMenuGroup = [context]() -> std::shared_ptr<kpui::MenuItem> {
    const auto delegate = context.lock();
    return delegate ? delegate->itemMenuGroup() : nullptr;
  };
  e.features = [context] {
    auto delegate = context.lock();
    return delegate ? delegate->features : FeatureFlags{};
  };
  e.itemInfo = [context](const std::string& path) -> std::optional<uiipc::ItemInfoResult> {
    auto client = synclink::client(context);
    if (!client) {
      return std::nullopt;
    }
    // A failed call is logged and turned into nothing, the same answer as for a missing client.
    // The exception must not leave this function, because callers are told to expect an empty
    // optional.
    try {
      uiipc::ItemInfoResult result;
      client->call([&](auto& c) { c.itemInfo(result, path); });
      return result;
    } catch (const std::exception& error) {
      LUM_LOG_ERROR << "itemInfo error: " << error.what();
      return std::nullopt;
    }
  };
  e.kivFolderPath = [context] {
    auto delegate = context.lock();
    return delegate ? delegate->kivFolderPath : std::string();
  };
  e.appDisplayName = [context] {
    auto delegate = context.lock();
    return ProductNames::of(delegate.get()).appDisplayName;
  };
  e.runPanel = [](kpui::OpenPanel& panel) { return panel.runModal(); };
  e.showWindow = [] {};
  e.updateIsAvailable = [context] {
    auto delegate = context.lock();
    // The manager can be missing while the context is alive, so both are tested before the
    // question is asked; either one missing means no update.
    return delegate && delegate->appUpdateManager() && delegate->appUpdateManager()->updateIsAvailable();
  };
  e.ftuxManager = [context] {
    auto delegate = context.lock();
    return delegate ? delegate->ftuxManager() : nullptr;
  };
  e.appVersion = [context] {
    auto delegate = context.lock();
    return delegate && delegate->appUpdateManager() ? delegate->appUpdateManager()->currentVersionString()
                                                    : std::nullopt;
  };
  e.openKivFolderInFinder = [context] {
    auto delegate = context.lock();
    const std::string path = delegate ? delegate->kivFolderPath : std::string();
    LUM_LOG_INFO << "Open Kiv folder in Finder: " << path;
    kpui::Workspace::shared().selectFile(path, "");
  };
  e.showTransfers = [context] {
    if (auto delegate = context.lock()) {
      delegate->showTransfers();
    }
  };
  e.gearMenu = [context]() -> std::shared_ptr<kpui::Menu> {
    auto delegate = context.lock();
    return delegate ? delegate->makeGearMenu() : nullptr;
  };
  e.quitToUpdate = [context](const std::string& pointOfView) {
    if (auto delegate = context.lock()) {
      delegate->quitToUpdate(pointOfView);
    }
  };
  return e;
}

// The constructor is protected, which rules out make_shared and forces the plain new. Handing out
// a shared_ptr from the start is required, as viewDidLoad and the progress bar take
// weak_from_this.
std::shared_ptr<SearchViewController> SearchViewController::create(Environment environment) {
  return std::shared_ptr<SearchViewController>(new SearchViewController(std::move(environment)));
}

// While the constructor runs no shared_ptr owns the object yet, so weak_from_this would be empty.
// Callbacks into the controller are therefore connected in viewDidLoad, not here.
SearchViewController::SearchViewController(Environment environment)
    : searchTextField(kpui::TextField::create("SearchTextField")),
      searchResultsTableView(kpui::Table::create("SearchResultsListTable")),
      environment_(std::move(environment)) {
  makeRecentsAndPreview();
}

// The observers and timers are registered outside this object and would stay there after it. Their
// callbacks hold weak pointers, but a repeating timer would go on firing for nothing.
SearchViewController::~SearchViewController() {
  for (const auto token : observers_) {
    kp::NotificationCenter::defaultCenter().removeObserver(token);
  }
  if (typeaheadTimer_) {
    typeaheadTimer_();
  }
  if (requestProgressBarTimer_) {
    requestProgressBarTimer_();
  }
}

// A second call would register the observers again, and each notification would then be handled
// twice. All callbacks capture the weak pointer, since the controller owns the field and the table
// that store them.
void SearchViewController::viewDidLoad() {
  std::weak_ptr<SearchViewController> weak = weak_from_this();
  tryToShrinkWindow();
  // The helper's own by-reference capture is fine because it is used only within this method; the
  // stored callback copies the weak pointer and the handler instead.
  auto observe = [&](const char* name, void (SearchViewController::*handler)()) {
    observers_.push_back(
        kp::NotificationCenter::defaultCenter().addObserver(name, [weak, handler](const kp::Notification&) {
          if (auto self = weak.lock()) {
            ((*self).*handler)();
          }
        }));
  };
  observe(kUpdateIsAvailableNotification, &SearchViewController::updateAvailable);
  observe(kWillShowLegacyFTUXNotification, &SearchViewController::updateBannerForFTUX);
  searchResultsTableView->setDataSource(weak);
  searchResultsTableView->onScroll([weak](double visibleBottom, double contentHeight) {
    if (auto self = weak.lock()) {
      self->tableViewDidScroll(visibleBottom, contentHeight);
    }
  });
  searchResultsTableView->onSelectionChange([weak] {
    if (auto self = weak.lock()) {
      self->tableViewSelectionDidChange();
    }
  });
  searchTextField->onTextChange([weak] {
    if (auto self = weak.lock()) {
      self->controlTextDidChange();
    }
  });
  searchTextField->onCommand([weak](kpui::TextField::Command command) {
    auto self = weak.lock();
    // Once the controller is gone the command is reported as not handled.
    return self && self->doCommand(command);
  });
  if (!environment_.searchShortcutDisabled()) {
    searchTextField->setPlaceholder(localizedString("Search on Kiv   \u2014   \u2303\u2325\u2318Space",
                                                    "Placeholder naming the shortcut that opens search"));
  }
  setUpItemActions();
  // The gear button's menu, brought up to date by its controller each time it opens.
  gearMenu_ = environment_.gearMenu ? environment_.gearMenu() : nullptr;
  searchInFolderLabel.text.clear();
  searchingInFolderLabel.hidden = true;
  searchInFolderLabel.hidden = true;
  // The update button's content: its image in the accent blue of the appearance, and its text.
  updateAvailableContent.imageView.image = "icUpdateAvailable";
  // The tint is picked for the appearance in force while the view loads.
  updateAvailableContent.imageView.tint = accentBlue(inDarkMode());
  updateAvailableContent.textField.text =
      localizedString("Update", "Title of the search window's update button");
  searchInFolderControl.setImage("folder.symbol");
  gearMenuButton.overriddenImage = SearchPopUpButton::Image{"gear", {16, 16}};
  gearMenuButton.bounds = {28, 28};
  clearSearchInFolderControl.setTint(SearchButton::defaultTintColor());
  clearSearchInFolderButton.hidden = true;
  // In the window from now on: the untinted controls dimmed, and tracking the pointer.
  for (SearchButton* control : {&searchInFolderControl, &clearSearchInFolderControl}) {
    control->viewDidMoveToWindow();
    control->updateTrackingAreas();
  }
  gearMenuButton.viewDidMoveToWindow();
  gearMenuButton.updateTrackingAreas();
  // Comes after setUpItemActions, so that the item actions exist by the time the recents list can
  // call on them.
  loadRecentsList();
}

void SearchViewController::viewWillAppear() {
  recentsRequester_->requestRecents();
}

// An empty field brings back the home state, while kept text leaves the earlier results in place
// and only takes the focus. The update button is checked on each show. The menu group is refreshed
// last and only for search results; after a reset activeResults is recents, so that step is
// skipped.
void SearchViewController::viewDidAppear() {
  if (searchTextField->text().empty()) {
    resetToBlank();
  } else {
    searchTextField->makeFirstResponder();
  }
  updateAvailable();
  if (activeResults == KivResults::search) {
    const auto row = searchResultsTableView->selectedRow();
    // A selected row alone is not enough: a row beyond the items yields nothing, and the group is
    // then disabled.
    updateItemNSMenuGroupEnabledStatus(row && getKivItem(*row, KivResults::search).has_value());
  }
}

void SearchViewController::viewDidDisappear() {
  recentsData()->setSelectedId(std::nullopt);
}

// With no active list the outlets keep their present state. Otherwise the recents view and the
// three search outlets are switched as opposites, so both lists are never shown together. The
// separator is forced visible for recents only; for search it stays as it was.
void SearchViewController::prepareDisplayResults() {
  if (!activeResults) {
    return;
  }
  const bool recents = *activeResults == KivResults::recents;
  LUM_LOG_INFO << "prepping for " << (recents ? "recents" : "search");
  recentsView.hidden = !recents;
  searchResultsBox.hidden = recents;
  previewView.hidden = recents;
  searchResultsTablePreviewSeparator.hidden = recents;
  if (recents) {
    resultsSeparator.hidden = false;
  }
}

void SearchViewController::tryToShrinkWindow() {
  if (recentItemCount() > 0) {
    resultsSeparator.hidden = false;
    return;
  }
  searchResultsView.hidden = false;
  // With no recent items and the requester asking to hide them until its next attempt, the results
  // area and its separator both disappear. If it does not ask, the area is shown and the separator
  // is left alone.
  if (recentsShouldBeHiddenUntilNextAttempt()) {
    resultsSeparator.hidden = true;
    searchResultsView.hidden = true;
  }
}

// Order matters in several places. activeResults is set before prepareDisplayResults reads it, the
// results are dropped before the table reloads, and tryToShrinkWindow follows the line that shows
// the separator because it may hide it again. Passing false keeps the typed text.
void SearchViewController::resetToHome(bool clearSearchField) {
  if (clearSearchField) {
    searchTextField->setText({});
  }
  searchSpinner.hidden = true;
  // A pending typeahead search is cancelled, or it would start after the view has gone back home.
  if (typeaheadTimer_) {
    typeaheadTimer_();
    typeaheadTimer_ = nullptr;
  }
  logoImageView.hidden = false;
  searchResults.reset();
  previewItem.reset();
  updatePreviewPane();
  activeResults = KivResults::recents;
  prepareDisplayResults();
  resultsSeparator.hidden = false;
  recentsData()->setSelectedId(std::nullopt);
  searchResultsTableView->reloadData();
  tryToShrinkWindow();
  requestProgressBar.hidden = true;
  if (requestProgressBarTimer_) {
    requestProgressBarTimer_();
    requestProgressBarTimer_ = nullptr;
  }
  setProgressBarPercentage(0, false);
}

// The controller does not stay without an active list: resetToHome sets activeResults to recents
// before this method returns. What it adds to a plain reset is the cleared status message.
void SearchViewController::resetToBlank() {
  searchStatusMessage.text.clear();
  activeResults.reset();
  prepareDisplayResults();
  resetToHome(true);
}

// The value is stored as given, without clamping, so callers have to keep it within 0 to 100.
void SearchViewController::setProgressBarPercentage(std::int32_t percentage, bool) {
  requestProgressPercentage = percentage;
}

// A bar already running is stopped and starts again from 0. The jump to 10 and the ticking timer
// are queued on the main thread, so they come after this method has returned.
void SearchViewController::startProgressBarAnimation() {
  requestProgressBar.hidden = true;
  if (requestProgressBarTimer_) {
    requestProgressBarTimer_();
    requestProgressBarTimer_ = nullptr;
  }
  setProgressBarPercentage(0, false);
  requestProgressBar.hidden = false;
  requestProgressPercentage = 0;
  std::weak_ptr<SearchViewController> weak = weak_from_this();
  environment_.main([weak] {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    self->setProgressBarPercentage(10, true);
    // Two starts can be queued before either task runs. The second task must cancel the first
    // one's timer here, or its cancel function would be overwritten and that timer could no longer
    // be stopped.
    if (self->requestProgressBarTimer_) {
      self->requestProgressBarTimer_();
    }
    self->requestProgressBarTimer_ = self->environment_.schedule(kProgressTick, true, [weak] {
      if (auto me = weak.lock()) {
        me->increaseProgressBar();
      }
    });
  });
}

// Each tick covers a quarter of what is left, cut to a whole number: 10 gives 10 + 90 * 0.25 =
// 32.5, stored as 32. Because of the cut, growth stops once that quarter is below one, so ticks
// alone do not reach 100. Only when the percentage has been set to 100 elsewhere does the next
// tick take the lower branch, which hides the bar, ends the timer and returns to 0.
void SearchViewController::increaseProgressBar() {
  const double width = kWindowWidth;
  const double current = requestProgressPercentage / 100.0 * width;
  if (current != width) {
    const double p = current * 100 / width;
    const auto next = static_cast<std::int32_t>(std::trunc(p + (100 - p) * 0.25));
    setProgressBarPercentage(next, true);
    return;
  }
  requestProgressBar.hidden = true;
  if (requestProgressBarTimer_) {
    requestProgressBarTimer_();
    requestProgressBarTimer_ = nullptr;
  }
  setProgressBarPercentage(0, false);
}

// Takes a pointer to member, so one method serves both folder buttons, for example with
// &SearchViewController::searchInFolderControl. The gear button has another type and needs
// hoverGearButton.
void SearchViewController::hover(SearchButton SearchViewController::*control, bool entered) {
  entered ? (this->*control).mouseEntered() : (this->*control).mouseExited();
  kpui::Application::shared().setNeedsDisplay();
}

void SearchViewController::hoverGearButton(bool entered) {
  entered ? gearMenuButton.mouseEntered() : gearMenuButton.mouseExited();
  kpui::Application::shared().setNeedsDisplay();
}

void SearchViewController::updateItemNSMenuGroupEnabledStatus(bool hasSelection) {
  // The function itself is optional in the environment, and it may also answer null. Both cases
  // end in the log line, and no menu state changes.
  const auto group = environment_.itemMenuGroup ? environment_.itemMenuGroup() : nullptr;
  if (!group) {
    LUM_LOG_ERROR
        << "nsmenu for itemMenuGroup on AppDelegate was nil when updateItemNSMenuGroupEnabledStatus "
           "was triggered";
    return;
  }
  group->enabled = hasSelection;
}

void SearchViewController::requestAccessibilityAnnouncement(const std::string& text, int priority) {
  environment_.announce(text, priority);
}

}  // namespace kiv::ui
