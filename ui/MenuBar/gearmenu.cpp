/*
 * Builds the gear menu and keeps its items in step with sign-in, connection, drive and problem
 * state. generateGearMenu() makes a new menu whose changing items carry tags, and each time that
 * menu opens, updateMenu() finds them by tag and sets their state again. loginStatus() and
 * onlineStatus() store the reported values on the main thread, with 0 meaning signed in and
 * online. A chosen item logs, sends a metric and hands the work to a manager, a dialog or the sync
 * client. Menu closures hold the controller weakly, so a menu may outlive it.
 */
#include "ui/MenuBar/gearmenu.h"

#include <algorithm>
#include <cctype>

#include "UIToSync.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/menu.h"
#include "platform/ui/core/window.h"
#include "platform/ui/core/workspace.h"
#include "shared/logging/lumlog.h"
#include "ui/About/aboutwindow.h"
#include "ui/ExternalDrive/volumemanager.h"
#include "ui/Feedback/feedbackmanager.h"
#include "ui/IPC/syncipc.h"
#include "ui/Model/appcontext.h"
#include "ui/Model/desktoppreferences.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/metrics.h"
#include "ui/Model/synclink.h"
#include "ui/Preferences/preferencesmanager.h"
#include "ui/ProblemItems/problemitems.h"
#include "ui/Quit/quitkivviewcontroller.h"
#include "ui/Update/appupdatemanager.h"
#include "ui/Views/stubwindows.h"
#include "ui/Views/viewcontroller.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;
using Item = Metrics::MetricMenuItemType;

namespace {

// Callers pass the result of lock() unchecked, so ProductNames::of() has to accept a null pointer
// here and in displayName().
std::string websiteName(const std::shared_ptr<AppContext>& delegate) {
  return ProductNames::of(delegate.get()).websiteName;
}

std::string displayName(const std::shared_ptr<AppContext>& delegate) {
  return ProductNames::of(delegate.get()).appDisplayName;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not expanded again: replacing "a" with "aa" in "aba" gives "aabaa" and stops. The searched text
// must not be empty, since an empty one matches at every position and the loop would not end.
std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// The id goes on the label, not on the box around it. The small style is used for the login name,
// the normal one for the display name above it.
kpui::Node userNameView(const std::string& id, const std::string& text, bool small) {
  kpui::Node view(kpui::kind::kBox, {});
  view.child(kpui::label(id, text)
                 .prop("font", small ? "menu small" : "menu")
                 .prop("color", small ? "secondaryLabel" : "label")
                 .prop("maxWidth", "244"));
  return view;
}

// The drive's name is optional in the preferences. With "Backup" stored and the application called
// "Kiv Drive", the untranslated text reads: Reconnect "Backup" to access Kiv Drive content. With
// none stored, the second wording leaves the name out.
kpui::Node externalDriveView(const std::string& appName) {
  const auto drive = ComKivDesktopPreferences::getMacExternalDriveVolumeName();
  const std::string text =
      drive ? localizedFormat(
                  "Reconnect \"%@\" to access %@ content.",
                  "Message shown in menu when configured external drive is not mounted. First %@ is the "
                  "drive name, second %@ is 'Kiv Drive'",
                  {*drive, appName})
            : localizedFormat(
                  "Reconnect external drive to access %@ content.",
                  "Message shown in menu when configured external drive is not mounted. %@ is 'Kiv Drive'",
                  {appName});
  kpui::Node view(kpui::kind::kBox, {});
  view.prop("width", "280");
  view.child(
      kpui::label("GearMenuItemExternalDrive", text).prop("color", "secondaryLabel").prop("maxWidth", "244"));
  return view;
}

// A missing context or volume manager counts as not mounted, so updateMenu() then disables the
// items that need the drive and shows the reconnect text.
bool isMounted(const std::shared_ptr<AppContext>& delegate) {
  return delegate && delegate->volumeManager() && delegate->volumeManager()->isConfiguredVolumeMounted();
}

}  // namespace

// helpCenterURL reads the parameter before it is moved into context_. Members are initialized in
// the order the class declares them, whatever the order written here, so helpCenterURL has to be
// declared first.
GearMenuController::GearMenuController(std::weak_ptr<AppContext> context)
    : helpCenterURL("https://support." + websiteName(context.lock()) + "/hc/articles/360043697494"),
      context_(std::move(context)) {}

// The controller must be owned by a shared_ptr: otherwise weak_from_this() is empty, and the items
// and the opening hook do nothing.
std::shared_ptr<kpui::Menu> GearMenuController::generateGearMenu() {
  std::weak_ptr<GearMenuController> weak = weak_from_this();
  // Wraps a member function as a menu action. The weak pointer is locked at the click, so a click
  // after the controller is gone has no effect.
  auto act = [weak](void (GearMenuController::*action)()) {
    return [weak, action] {
      if (auto self = weak.lock()) {
        ((*self).*action)();
      }
    };
  };
  // The tag is how updateMenu() finds an item again. kTagOther marks those it does not look up,
  // such as About and Quit.
  auto item = [](std::string title, std::function<void()> action, std::int64_t tag, std::string id) {
    auto made = kpui::MenuItem::create(std::move(title), std::move(action), tag);
    made->accessibilityId = std::move(id);
    return made;
  };
  auto menu = kpui::Menu::create();

  auto gear = item("", {}, kTagOther, "GearMenuItemGear");
  gear->image = "gear";
  menu->addItem(gear);
  // Added hidden and without a view; updateMenu() supplies the text and reveals it together with
  // its separator when the drive is not mounted.
  auto drive = item("", {}, kTagExternalDrive, "");
  drive->enabled = false;
  drive->hidden = true;
  menu->addItem(drive);
  auto driveSeparator = kpui::MenuItem::separator(kTagExternalDriveSeparator);
  driveSeparator->hidden = true;
  menu->addItem(driveSeparator);

  const auto userName = ComKivDesktopPreferences::getDisplayUserName();
  const auto loginName = ComKivDesktopPreferences::getLoginName();
  // Both names are needed, so the pair is shown whole or not at all. The same condition guards the
  // dereferences below.
  const bool showUser = loginStatus_ == 0 && userName && loginName;
  auto user = item("", {}, kTagUserName, "GearMenuItemUserInfoName");
  auto account = item("", {}, kTagAccountName, "GearMenuItemUserInfoAccount");
  // The list holds copies of the shared pointers, but they refer to the same items, so the changes
  // reach the menu.
  for (auto& entry : {user, account}) {
    entry->enabled = false;
    entry->hidden = !showUser;
  }
  if (showUser) {
    user->view = userNameView("GearMenuItemUserInfoName.label", *userName, false);
    account->view = userNameView("GearMenuItemUserInfoAccount.label", *loginName, true);
  }
  menu->addItem(user);
  menu->addItem(account);
  auto accountSeparator = kpui::MenuItem::separator(kTagAccountSeparator);
  accountSeparator->hidden = !showUser;
  menu->addItem(accountSeparator);

  const std::string name = displayName(context_.lock());
  // Formatting fills the placeholder it knows; the second pass puts the name in place of any "%@"
  // still left in the title.
  const std::string about = replaceAll(
      localizedFormat("About %@", "About menu title with %@ replaced with application name)", {name}), "%@",
      name);
  menu->addItem(item(about, act(&GearMenuController::aboutKivItemSelected), kTagOther, "GearMenuItemAbout"));
  // A provisional title: updateMenu() replaces it with one that depends on the number of problems.
  menu->addItem(item(localizedFormat("Problem Items", "Menu title for opening Problem Items window", {name}),
                     act(&GearMenuController::problemItemsMenuItemSelected), kTagProblemItems,
                     "GearMenuItemProblemItems"));
  menu->addItem(kpui::MenuItem::separator());
  std::string site = websiteName(context_.lock());
  std::string lowerSite = site;
  // std::tolower is undefined for negative values, hence the unsigned char parameter. The
  // lower-case name goes into the string's description only.
  std::transform(lowerSite.begin(), lowerSite.end(), lowerSite.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The site name is part of the lookup key, so a translation has to exist under the full text,
  // "Open " followed by that name.
  menu->addItem(item(localizedString("Open " + site, "Menu title for opening " + lowerSite + " in browser"),
                     act(&GearMenuController::openWebappMenuItemSelected), kTagOpenWeb,
                     "GearMenuItemOpenKiv"));
  menu->addItem(item(localizedString("Preferences", "Menu title for opening the preferences ui"),
                     act(&GearMenuController::preferencesMenuItemSelected), kTagPreferences,
                     "GearMenuItemPreferences"));
  menu->addItem(kpui::MenuItem::separator());
  // Has no action of its own, since it serves to open the submenu.
  auto help = item(localizedString("Help", "Help menu title"), {}, kTagHelp, "GearMenuItemHelp");
  help->submenu = kpui::Menu::create(help->title);
  help->submenu->addItem(item(localizedString("Help Center", "Help Center menu title"),
                              act(&GearMenuController::helpCenterMenuItemSelected), kTagHelpCenter,
                              "GearMenuItemHelpCenter"));
  help->submenu->addItem(item(localizedString("Send Logs\u2026", "Send Logs menu title"),
                              act(&GearMenuController::sendFeedback), kTagSendLogs, "GearMenuItemSendLogs"));
  menu->addItem(help);
  menu->addItem(kpui::MenuItem::separator());
  menu->addItem(
      item(LocalizedStrings::logout(), act(&GearMenuController::logoutMenuItemSelected), kTagLogout, ""));
  menu->addItem(item(localizedString("Update", "Update menu title"),
                     act(&GearMenuController::updateMenuItemSelected), kTagUpdate, "GearMenuItemUpdate"));
  menu->addItem(item(LocalizedStrings::quit(), act(&GearMenuController::quitMenuItemSelected), kTagOther,
                     "GearMenuItemQuit"));
  // Each copy is brought up to date as it opens (its owner may add to this).
  menu->onWillOpen([weak](kpui::Menu& opening) {
    if (auto self = weak.lock()) {
      self->updateMenu(opening);
    }
  });
  return menu;
}

// Works on whatever items the menu holds: a tag that is not found is skipped, so an owner may add
// or remove entries. The context is locked once at the top, which keeps it alive and gives every
// check the same delegate.
void GearMenuController::updateMenu(kpui::Menu& menu) {
  auto delegate = context_.lock();
  const bool mounted = isMounted(delegate);
  const bool loggedIn = loginStatus_ == 0;
  const bool online = onlineStatus_ == 0;
  if (auto logout = menu.itemWithTag(kTagLogout)) {
    logout->enabled = loggedIn;
  }
  if (auto update = menu.itemWithTag(kTagUpdate)) {
    update->enabled =
        delegate && delegate->appUpdateManager() && delegate->appUpdateManager()->updateIsAvailable();
  }
  // generateGearMenu() adds no item with this tag, so this takes effect only if one has been put
  // into the menu elsewhere.
  if (auto folder = menu.itemWithTag(kTagOpenFolder)) {
    folder->enabled = loggedIn && mounted;
  }
  if (auto web = menu.itemWithTag(kTagOpenWeb)) {
    web->enabled = online && mounted;
  }
  if (auto preferences = menu.itemWithTag(kTagPreferences)) {
    const FeatureFlags flags = delegate ? delegate->features : FeatureFlags{};
    const bool any = flags.isHideUnhideEnabled || flags.isExternalDriveEnabled ||
                     flags.isMacKnownFolderRedirectionEnabled || flags.isUsmEnabled;
    // One enabled feature is enough. With all four off, the item still appears if there is a
    // volume manager and a drive identifier is stored, so a user with a configured drive keeps a
    // way to the settings.
    const bool show =
        any || (delegate && delegate->volumeManager() && ComKivDesktopPreferences::getMacExternalDriveUUID());
    preferences->enabled = show;
    preferences->hidden = !show;
  }
  // Help itself stays enabled while offline; just its two entries are switched off. They have to
  // be looked up in the submenu that holds them.
  if (auto help = menu.itemWithTag(kTagHelp); help && help->submenu) {
    for (auto tag : {kTagHelpCenter, kTagSendLogs}) {
      if (auto entry = help->submenu->itemWithTag(tag)) {
        entry->enabled = online;
      }
    }
  }
  if (auto problems = menu.itemWithTag(kTagProblemItems)) {
    const bool improved = delegate && delegate->features.isImproveUploadFailureExperienceEnabled;
    // The feature flag selects which of the two problem lists is counted; the title and the
    // enabled state below both rest on this one number.
    const std::int64_t count =
        improved ? ProblemItemsController::count().all : ProblemItemsLegacyController::count().all;
    // The title does not depend on the drive: with 3 problems and the drive unplugged, it reads
    // "Error Updating 3 Items..." but cannot be chosen.
    problems->enabled = count > 0 && mounted;
    if (count == 1) {
      problems->title =
          localizedString("Error Updating an Item...",
                          "Menu option displaying status text if the user has a problem file or folder");
    } else if (count == 0) {
      problems->title =
          localizedString("No Problem Items", "Menu item title when there are no problem items");
    } else {
      problems->title =
          localizedFormat("Error Updating %d Items...",
                          "Menu option displaying status text if the user has problem files or folders. "
                          "%d will be replaced by an integer value of 2 or greater",
                          {std::to_string(count)});
    }
  }
  auto drive = menu.itemWithTag(kTagExternalDrive);
  auto driveSeparator = menu.itemWithTag(kTagExternalDriveSeparator);
  if (drive && driveSeparator) {
    // The text is built anew at each opening while the drive is away, so a drive name changed in
    // the preferences shows up. Once mounted, the view is dropped as well as hidden.
    if (mounted) {
      drive->view.reset();
    } else {
      drive->view = externalDriveView(displayName(delegate));
    }
    drive->hidden = mounted;
    driveSeparator->hidden = mounted;
  }
  auto user = menu.itemWithTag(kTagUserName);
  auto account = menu.itemWithTag(kTagAccountName);
  auto accountSeparator = menu.itemWithTag(kTagAccountSeparator);
  const auto userName = ComKivDesktopPreferences::getDisplayUserName();
  const auto loginName = ComKivDesktopPreferences::getLoginName();
  // The same rule as in generateGearMenu(), applied again because the user may have signed in or
  // out since the menu was built. On sign-out the old views stay in place but their items are
  // hidden.
  const bool showUser = loggedIn && userName && loginName;
  if (showUser) {
    if (user) {
      user->view = userNameView("GearMenuItemUserInfoName.label", *userName, false);
    }
    if (account) {
      account->view = userNameView("GearMenuItemUserInfoAccount.label", *loginName, true);
    }
  }
  // Null entries are possible here, as each lookup above may have found nothing.
  for (const auto& entry : {user, account, accountSeparator}) {
    if (entry) {
      entry->hidden = !showUser;
    }
  }
}

void GearMenuController::showProblemItems() {
  ProblemItemsFacade::showAndActivate(context_);
}

// Stores the value on the main thread, whichever thread reports it, so the field needs no lock.
// The posted task holds the controller weakly and is dropped if it is gone by then. No menu is
// touched here: the change shows at the next opening.
void GearMenuController::loginStatus(std::int32_t status) {
  std::weak_ptr<GearMenuController> weak = weak_from_this();
  kpui::Application::shared().performOnMain([weak, status] {
    if (auto self = weak.lock()) {
      self->loginStatus_ = status;
    }
  });
}

// Stored in the same way as the login status. Any value other than 0 disables the web item and the
// two help entries at the next opening.
void GearMenuController::onlineStatus(std::int32_t status) {
  std::weak_ptr<GearMenuController> weak = weak_from_this();
  kpui::Application::shared().performOnMain([weak, status] {
    if (auto self = weak.lock()) {
      self->onlineStatus_ = status;
    }
  });
}

void GearMenuController::aboutKivItemSelected() {
  LUM_LOG_INFO << "User requested About Kiv from menu.";
  Metrics::sendMenuItem(context_, Item::about);
  // Created at the first request and kept, so later requests show the same window, with the name
  // it was created with.
  if (!aboutWindowController_) {
    aboutWindowController_ = instantiateAboutWindowController(displayName(context_.lock()));
  }
  if (!aboutWindowController_ || !aboutWindowController_->window()) {
    LUM_LOG_ERROR << "Failed to get about window";
    return;
  }
  aboutWindowController_->showWindow();
}

void GearMenuController::problemItemsMenuItemSelected() {
  LUM_LOG_INFO << "User requested to view problem items from menu.";
  Metrics::sendMenuItem(context_, Item::problem_items);
  showProblemItems();
}

void GearMenuController::openWebappMenuItemSelected() {
  LUM_LOG_INFO << "User requested open webapp from menu.";
  Metrics::sendMenuItem(context_, Item::open_web);
  auto client = synclink::client(context_);
  // Without a client the request ends here, though its metric has already been sent.
  if (!client) {
    return;
  }
  // A failed call to the sync application is logged instead of leaving the menu action as an
  // exception.
  try {
    client->call([](auto& c) { c.openWebApp(); });
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Error: " << e.what();
  }
}

void GearMenuController::preferencesMenuItemSelected() {
  LUM_LOG_INFO << "User requested opening preferences from menu.";
  Metrics::sendMenuItem(context_, Item::preferences);
  // A second metric besides the menu one. Both are sent before the manager is looked up, so they
  // count the click and not the window.
  Metrics::send(context_, Metrics::MetricName::preferencesMenuItemClicked,
                {{Metrics::MetricParam::user_response, "Opened from UI"}}, 1);
  auto delegate = context_.lock();
  if (delegate && delegate->preferencesManager()) {
    delegate->preferencesManager()->showPreferencesWindow();
  }
}

void GearMenuController::helpCenterMenuItemSelected() {
  LUM_LOG_INFO << "User requested open help center from menu.";
  Metrics::sendMenuItem(context_, Item::help_center);
  // The address was put together in the constructor, so this does not need the context to be
  // alive.
  kpui::Workspace::shared().openURL(helpCenterURL);
}

void GearMenuController::sendFeedback() {
  LUM_LOG_INFO << "User requested send feedback from menu";
  Metrics::sendMenuItem(context_, Item::send_logs);
  const auto delegate = context_.lock();
  if (delegate && delegate->feedbackManager()) {
    delegate->feedbackManager()->showFeedbackWindow(FeedbackMode::userRequested);
  }
}

void GearMenuController::logoutMenuItemSelected() {
  LUM_LOG_INFO << "User requested logout from menu.";
  Metrics::sendMenuItem(context_, Item::logout);
  // Nothing is signed out at this point: the shared quit dialog is posted with its log-out
  // purpose.
  QuitKivViewController::postQuitDialog(QuitKivViewController::QuitDialogPurpose::logOut, context_);
}

void GearMenuController::updateMenuItemSelected() {
  LUM_LOG_INFO << "User requested update from menu.";
  Metrics::sendMenuItem(context_, Item::update);
  if (auto delegate = context_.lock()) {
    delegate->quitToUpdate("gear");
  }
}

void GearMenuController::quitMenuItemSelected() {
  LUM_LOG_INFO << "User requested quit from menu.";
  Metrics::sendMenuItem(context_, Item::quit);
  // The dialog is for signed-in users. Any other status goes straight to disconnecting from the
  // engine and quitting, with no question asked.
  if (loginStatus_ == 0) {
    QuitKivViewController::postQuitDialog(QuitKivViewController::QuitDialogPurpose::userQuit, context_);
    return;
  }
  LUM_LOG_INFO << "Not logged in, quitting immediately";
  auto delegate = context_.lock();
  // The context is tested first, so the error line is written only when a live context reports
  // that the quit could not be sent.
  if (delegate && !delegate->disconnectFromEngineAndQuit(0)) {
    LUM_LOG_ERROR << "Error: quit could not be sent";
  }
}

void GearMenuController::openKivFolderMenuItemSelected() {
  LUM_LOG_INFO << "User requested Open Kiv Folder from menu.";
  Metrics::sendMenuItem(context_, Item::open_root);
  StubWindows::show("OpenKivFolder", "Open Folder");
}

}  // namespace kiv::ui
