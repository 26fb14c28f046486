/*
 * Runs the menu-bar application from launch to exit. The launch arguments send control either to a
 * small progress window, which closes when a heartbeat file goes quiet, or to the normal start.
 * That one sets up logging, checks for an update, connects to the engine and then announces itself
 * and builds the managers in finishInit, where later managers are handed earlier ones and the
 * link. Timers, the update check and menu items hold the delegate weakly, so they do not keep it
 * alive. The status calls handled here move to the main thread before they change the delegate's
 * state.
 */
#include "ui/App/appdelegate.h"
#include "ui/App/appnotificationroutes.h"
#include "ui/App/runningapplication.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/defaults/userdefaults.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/foundation/uti.h"
#include "platform/kivlogger/kivlogger.h"
#include "platform/ui/core/alert.h"
#include "platform/ui/core/menu.h"
#include "platform/ui/core/workspace.h"
#include "shared/IPC/ipcutils.h"
#include "shared/IPC/socketpath.h"
#include "shared/logging/lumlog.h"
#include "shared/logging/lumlogging.h"
#include "ui/App/sharepromptwindow.h"
#include "ui/Feedback/feedbackmanager.h"
#include "ui/IPC/syncipc.h"
#include "ui/MenuBar/gearmenu.h"
#include "ui/MenuBar/menubarcontroller.h"
#include "ui/MenuBar/popovermanager.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/metrics.h"
#include "ui/Notifications/notificationmanager.h"
#include "ui/Notifications/popovernotification.h"
#include "ui/Notifications/promptmanager.h"
#include "ui/Quit/quitkivviewcontroller.h"
#include "ui/Quit/quitstoryboard.h"
#include "ui/Search/searchviewcontroller.h"
#include "ui/Search/searchwindow.h"
#include "ui/SyncCleanup/synccleanupmanager.h"
#include "ui/Transfers/transferscontroller.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

namespace {

// Skips the first element, the program's own path, so a path equal to the wanted text does not
// count. The check for an empty list keeps begin() + 1 from going past the end.
bool hasArgument(const std::vector<std::string>& arguments, const std::string& wanted) {
  return std::find(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(), wanted) !=
         arguments.end();
}

std::optional<std::string> argumentAfter(const std::vector<std::string>& arguments, const std::string& flag) {
  // The bound i + 1 < size means a flag in last place has no value and gives nullopt. The first
  // match wins, and the next argument is taken even if it looks like a flag: in "app --timeout
  // --observe-file f" the timeout text is "--observe-file", which progressTimeoutArgument then
  // turns into -1, while the file is still "f".
  for (std::size_t i = 1; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == flag) {
      return arguments[i + 1];
    }
  }
  return std::nullopt;
}

// The menu-bar application's socket and log folder names take the product name as one plain file-
// name part; the link refuses a "." in it as well.
bool usableProductName(const std::string& name) {
  // The check reports a bad name by throwing std::invalid_argument, which becomes false here; an
  // exception of another type passes through to the caller.
  try {
    kiv::ipc::checkProductName(name);
  } catch (const std::invalid_argument&) {
    return false;
  }
  return name.find('.') == std::string::npos;
}

// Keeps the sync application's last sign-in state in the delegate's loginStatus, on the main
// thread, for the silent update's question whether the user is signed out.
class LoginStatusRecorder final : public SyncIPCStatusDelegate {
 public:
  // A separate object takes this call because in AppDelegate the name loginStatus stands for the
  // stored value. The weak pointer keeps the recorder, which is handed to the link, from
  // prolonging the delegate's life.
  explicit LoginStatusRecorder(std::weak_ptr<AppDelegate> delegate) : delegate_(std::move(delegate)) {}
  void loginStatus(std::int32_t status) override {
    // The status is copied into the task, since the task may run after this call has returned. If
    // the delegate is gone by then, the status is dropped.
    kpui::Application::shared().performOnMain([delegate = delegate_, status] {
      if (auto self = delegate.lock()) {
        self->loginStatus = status;
      }
    });
  }

 private:
  std::weak_ptr<AppDelegate> delegate_;
};

}  // namespace

double progressTimeoutArgument(const std::vector<std::string>& arguments) {
  const auto value = argumentAfter(arguments, "--timeout");
  // strtod skips leading white space by itself, so " 30" would pass as 30 unless it is turned away
  // here. An empty value is refused here too, because strtod would stop at once with end equal to
  // the end of the text.
  if (!value || value->empty() || std::isspace(static_cast<unsigned char>((*value)[0]))) {
    return -1;
  }
  char* end = nullptr;
  const double number = std::strtod(value->c_str(), &end);
  // The whole text must be used up: "30s" stops at the "s" and gives -1, while "2.5" gives 2.5.
  // "inf" and "nan" are read to the end, and "1e999" overflows to infinity, so the finite check is
  // needed for those. A negative number such as "-5" is returned as it is, and shouldClose treats
  // anything below zero as close at once.
  if (end != value->c_str() + value->size() || !std::isfinite(number)) {
    return -1;
  }
  return number;
}

// Only the registration happens here. The managers need a shared pointer to the delegate, which
// does not exist until the constructor has returned, so create() makes them.
AppDelegate::AppDelegate() {
  registerAppContext(this);
}

std::shared_ptr<AppDelegate> AppDelegate::create() {
  auto delegate = std::make_shared<AppDelegate>();
  const auto defaults = kp::UserDefaults::standard();
  // The reference is to the process-wide slot itself, so assigning to it installs the manager. A
  // slot that is already filled is kept, which means a second delegate does not replace the routes
  // made for the first.
  if (auto& silent = SilentAutoUpdateManager::shared(); !silent) {
    silent = std::make_shared<SilentAutoUpdateManager>(defaults,
                                                       std::make_shared<SilentAutoUpdateRoutes>(delegate));
  }
  // Must come after the silent manager: its shared pointer is dereferenced here and would be null
  // otherwise.
  if (auto& updates = AppUpdateManager::shared(); !updates) {
    updates = std::make_shared<AppUpdateManager>(defaults, std::make_shared<AppUpdateRoutes>(delegate),
                                                 *SilentAutoUpdateManager::shared());
  }
  if (auto& feedback = FeedbackManager::sharedInstance(); !feedback) {
    feedback = std::make_shared<FeedbackManager>(delegate, delegate);
  }
  delegate->ftuxManager_ = std::make_shared<FTUXManager>(FTUXManager::defaultEnvironment(delegate));
  delegate->hideUnhideManager_ =
      std::make_shared<HideUnhideManager>(HideUnhideManager::applicationEnvironment(delegate));
  return delegate;
}

// Made on first request and kept in the shared slot, so later calls return the same manager. The
// raw pointer stays owned by that slot.
SyncCleanupManager* AppDelegate::syncCleanupManager() {
  auto& manager = SyncCleanupManager::shared();
  if (!manager) {
    manager = std::make_shared<SyncCleanupManager>(std::make_shared<SyncCleanupRoutes>(self()));
  }
  return manager.get();
}

AppDelegate::~AppDelegate() {
  clearAppContext(this);
}

// Gives nullptr when no context is registered, and also when the registered context is not an
// AppDelegate.
std::shared_ptr<AppDelegate> AppDelegate::sharedInstance() {
  return std::dynamic_pointer_cast<AppDelegate>(appContext());
}

// Either progress argument is enough to skip the normal start completely: that run sets up no
// logging here, checks for no update and opens no link to the engine.
void AppDelegate::applicationDidFinishLaunching() {
  const auto& arguments = kpui::Application::shared().arguments();
  if (hasArgument(arguments, "--reset-progress") || hasArgument(arguments, "--logout-progress")) {
    runProgressOnlyMode(arguments);
    return;
  }
  runNormalLaunch();
}

void AppDelegate::runProgressOnlyMode(const std::vector<std::string>& arguments) {
  ProgressTimerInfo info;
  info.timeout = progressTimeoutArgument(arguments);
  // Without a file the path is empty, stat fails on it and the first tick closes the application.
  // The same happens without a valid timeout, which leaves -1.
  info.file = argumentAfter(arguments, "--observe-file").value_or("");
  auto& app = kpui::Application::shared();
  std::weak_ptr<AppDelegate> weak = self();
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(timeInteval));
  // Repeats every half second, the value of timeInteval's field timeInteval's period being read
  // once here, so changing the field later has no effect on a running timer. The id is kept
  // because closeProgressAndTerminate has to remove the source.
  timer_ = app.mainLoop().addTimer(period, true, [weak, info] {
    if (auto self = weak.lock()) {
      self->shouldClose(info);
    }
  });
  // If both arguments are present, the reset text wins.
  const std::string message = hasArgument(arguments, "--reset-progress")
                                  ? localizedFormat("%@ is resetting...",
                                                    "Message when application is resetting. %@ will be "
                                                    "replaced with the application name.",
                                                    {appDisplayName})
                                  : localizedString("Logging out...", "Message when user is logging out.");
  // Fires once, one period after the start, so the wait window is made from within the running
  // main loop and not during the launch call.
  app.mainLoop().addTimer(period, false, [weak, message] {
    if (auto self = weak.lock()) {
      self->handleLogoutOrReset(message);
    }
  });
}

bool AppDelegate::shouldClose(const std::optional<ProgressTimerInfo>& info) {
  // Without info or with a negative timeout there is nothing to observe, and the file is not
  // looked at.
  bool close = !info || info->timeout < 0;
  if (!close) {
    struct stat st {};
    if (::stat(info->file.c_str(), &st) != 0) {
      close = true;  // gone, or its attributes cannot be read
    } else {
      // File times are wall-clock times, so they have to be compared with system_clock;
      // steady_clock has an unrelated starting point. Seconds and nanoseconds are added so that
      // part of a second is not lost.
      const auto modified = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      const double silent =
          std::chrono::duration<double>(std::chrono::system_clock::now() - modified).count();
      // The limit itself still counts as alive. With a timeout of 30, a file last written 30.0
      // seconds ago keeps the window open, and one written 30.5 seconds ago closes it. A
      // modification time in the future gives a negative number and also keeps it open.
      close = silent > info->timeout;
    }
  }
  if (close) {
    closeProgressAndTerminate();
  }
  return close;
}

void AppDelegate::closeProgressAndTerminate() {
  auto& app = kpui::Application::shared();
  // The window can be missing, because a tick may decide to close before handleLogoutOrReset has
  // run or after it has failed.
  if (progressWindowController_ && progressWindowController_->window()) {
    progressWindowController_->window()->close();
  }
  // Resetting the id after the removal keeps a second call from removing the same source again.
  if (timer_) {
    app.mainLoop().removeSource(*timer_);
    timer_.reset();
  }
  app.terminate();
}

void AppDelegate::handleLogoutOrReset(const std::string& message) {
  LUM_LOG_INFO << "Handle reset window";
  // The window and its content are checked before anything is shown. A failure only means that no
  // wait window appears; the repeating timer goes on and still ends the application.
  auto controller = instantiateQuitStoryboardController("logoutwait", self());
  if (!controller) {
    LUM_LOG_ERROR << "Can't create reset window controller";
    return;
  }
  if (!controller->window()) {
    LUM_LOG_ERROR << "Can't get reset controller window";
    return;
  }
  auto content =
      std::dynamic_pointer_cast<ResetAndLogoutWaitViewController>(controller->contentViewController());
  if (!content) {
    LUM_LOG_ERROR << "Can't create reset window controller";
    return;
  }
  kpui::Application::shared().activate(true);
  content->setLabel(message);
  // Keeps the controller alive after this method returns and lets closeProgressAndTerminate find
  // the window.
  progressWindowController_ = controller;
  auto window = controller->window();
  // With all three title-bar buttons hidden, the window offers none of them to dismiss it while
  // the work goes on; it is closed from code.
  window->setStandardButtonHidden(kpui::Window::StandardButton::close, true);
  window->setStandardButtonHidden(kpui::Window::StandardButton::zoom, true);
  window->setStandardButtonHidden(kpui::Window::StandardButton::miniaturize, true);
  controller->showWindow();
  window->center();
}

// Logging comes first so that the later steps can report their failures. The engine is contacted
// only from the update check's callback, which receives whether this run is to quit for an update.
void AppDelegate::runNormalLaunch() {
  productName = kiv::ipc::IPCUtils::productName();
  productNameUsable_ = usableProductName(productName);
  // A name that cannot be one plain folder name makes no log folder: the link refuses it below
  // and says so.
  if (productNameUsable_) {
    try {
      kiv::logging::LUMLogging::setupLoggingInDefaultDirectory(productName,
                                                               kiv::logging::SearchPathDomain::user);
      loggingStarted_ = true;
    } catch (const std::exception&) {
      showModalAlert(
          localizedFormat("%@ failed to initialize logging and will quit. If this error continues after "
                          "relaunching the application, please contact Kiv Support.",
                          "", {appDisplayName}));
      // The return matters as much as the terminate call: without it the rest of the start-up
      // would run on without logging.
      kpui::Application::shared().terminate();
      return;
    }
  }
  const auto bundle = kp::Bundle::main();
  const auto version = bundle ? bundle->info("CFBundleVersion") : std::nullopt;
  // A missing or non-string version is logged and leaves appVersion as it was; the start
  // continues.
  if (const std::string* text = version ? version->get<std::string>() : nullptr) {
    appVersion = *text;
  } else {
    LUM_LOG_ERROR << "Can't get CFBundleVersion";
  }
  LUM_LOG_INFO << "Kiv UI " << appVersion << " starting up";
  installKivThriftLogger();
  kpui::Application::shared().activate(true);
  setupDefaults();
  auIPCHandler_ = std::make_shared<AUIPCHandler>(self());
  std::weak_ptr<AppDelegate> weak = self();
  // The callback connects before it calls finishInit, which gives up without a link. Nothing
  // happens if the delegate has gone in the meantime.
  appUpdateManager()->checkForUpdateAtLaunch([weak](bool quitForUpdate) {
    if (auto self = weak.lock()) {
      self->connectEngineIPC();
      self->finishInit(quitForUpdate);
    }
  });
}

void AppDelegate::setupDefaults() {
  if (auto defaults = kp::UserDefaults::standard()) {
    defaults->registerDefaults({{"SyncUninstallMode", kp::Value(std::int64_t{4})},
                                {"LoginWebTimeout", kp::Value(std::int64_t{60})}});
  }
  LUM_LOG_INFO << "Product name: " << productName;
}

bool AppDelegate::hasProcessArgument(const std::string& argument) const {
  return kiv::ui::hasArgument(kpui::Application::shared().arguments(), argument);
}

void AppDelegate::connectEngineIPC() {
  // An unusable product name skips the attempt and leaves syncIPC_ null, so it ends at the same
  // alert as a link that could not be created.
  if (productNameUsable_) {
    SyncIPC::Endings endings;
    // On the main thread, after what runs there now: a start-up step whose call broke the
    // connection ends the application with its own code, whichever thread saw the end first.
    endings.exitWithCode = [weak = std::weak_ptr<AppDelegate>(self())](int code) {
      kpui::Application::shared().performOnMain([weak, code] {
        if (auto delegate = weak.lock()) {
          delegate->exitWithCode(code);
        }
      });
    };
    endings.terminate = [] { kpui::Application::shared().terminate(); };
    syncIPC_ = SyncIPC::create(productName, hasProcessArgument("UI_Testing"), std::move(endings));
    if (syncIPC_) {
      syncIPC_->requestHandler()->setApplicationDelegate(self());
    }
  }
  if (!syncIPC_) {
    showModalAlert(
        localizedString("Failed to create internal socket. Your file permissions may be incorrect. Please "
                        "contact Kiv Support if this continues.",
                        "Error message when internal process communication setup fails."));
  }
}

// Returns early, with no managers made, when the link or its client is missing. The getters for
// those managers then keep returning null, so callers must check them.
void AppDelegate::finishInit(bool quitForUpdate) {
  if (!syncIPC_) {
    LUM_LOG_ERROR << "finishInit called but syncIPC is nil; UI startup cannot complete";
    return;
  }
  auto client = syncIPC_->client();
  if (!client) {
    LUM_LOG_ERROR
        << "finishInit could not obtain the engine IPC client; UI startup cannot complete and the engine "
           "will not receive uiReady";
    return;
  }
  if (quitForUpdate) {
    Metrics::send(self(), Metrics::MetricName::updateOnLaunch);
  }
  // Set by sendMetricForSilentAutoUpdateDuration when this start follows a silent update. The cast
  // cuts off the fraction, so 12.7 seconds are sent as 12, and the reset keeps the same duration
  // from being sent again.
  if (silentAutoUpdateDuration_) {
    Metrics::sendTimeType(self(), Metrics::MetricName::silentAutoUpdateDuration,
                          static_cast<std::int64_t>(*silentAutoUpdateDuration_));
    silentAutoUpdateDuration_.reset();
  }
  LUM_LOG_INFO << "Sending UI ready to engine";
  try {
    // The engine learns here whether the interface is about to quit for an update. If the call
    // fails, the process ends with kExitUiReadyFailed and nothing below runs.
    client->call([&](auto& c) { c.uiReady(quitForUpdate); });
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Error sending uiReady: " << e.what();
    exitWithCode(kExitUiReadyFailed);
  }
  // When quitting for an update, the start stops before any manager, menu or status item is made.
  if (quitForUpdate) {
    LUM_LOG_INFO << "Quitting for update";
    kpui::Application::shared().terminate();
    return;
  }
  // The delegate registers itself for the feature switches, and the recorder beside it for the
  // sign-in state.
  syncIPC_->addStatusDelegate(self());
  syncIPC_->addStatusDelegate(std::make_shared<LoginStatusRecorder>(std::weak_ptr<AppDelegate>(self())));
  // The managers of the windows, notifications and prompts come with those; these are the ones
  // that exist so far, in the order of creation.
  VolumeManager::Environment volumes;
  volumes.link = self();
  // Comes before the other managers because the volume selection, preferences, move-back and
  // prompt managers are all handed this one.
  volumeManager_ = VolumeManager::create(std::move(volumes));
  VolumeSelectionView::Environment volumeSelection;
  volumeSelection.link = self();
  volumeSelection.info = self();
  // Reads the address at each call, so a change to helpSiteBaseURL after this point is seen. Once
  // the delegate is gone, the default address is returned.
  volumeSelection.helpSiteBaseURL = [weak = std::weak_ptr<AppDelegate>(self())] {
    const auto delegate = weak.lock();
    return delegate ? delegate->helpSiteBaseURL : std::string(kDefaultHelpSiteBaseURL);
  };
  volumeSelectionManager_ =
      std::make_shared<VolumeSelectionManager>(volumeManager_, std::move(volumeSelection));
  KnownFolderRedirectionManager::Environment knownFolders;
  knownFolders.context = self();
  knownFolderRedirectionManager_ = std::make_shared<KnownFolderRedirectionManager>(std::move(knownFolders));
  syncIPC_->requestHandler()->setFolderSyncDelegate(knownFolderRedirectionManager_);
  preferencesManager_ = std::make_shared<PreferencesManager>(volumeManager_, self());
  moveToDefaultLocationManager_ = std::make_shared<MoveToDefaultLocationManager>(
      volumeManager_, std::weak_ptr<AppInfo>(self()), std::weak_ptr<SyncAppLink>(self()));
  axCenterManager_ = std::make_shared<AXCenterManager>(std::weak_ptr<SyncAppLink>(self()));
  syncIPC_->requestHandler()->setFeedbackDelegate(feedbackManager());
  PromptManager::Options promptOptions;
  promptOptions.windows = std::make_shared<AppPromptWindows>(self());
  promptOptions.names = ProductNames::of(this);
  promptManager_ = std::make_shared<PromptManager>(syncIPC_, volumeManager_, std::move(promptOptions));
  syncIPC_->requestHandler()->setPromptDelegate(promptManager_);
  gearMenuController_ = std::make_shared<GearMenuController>(self());
  // Before the search window, which enables its item group from the start.
  makeMainMenu();
  // Needs the gear menu's controller, which is made above. The pop-overs below take their anchor
  // from this controller's status item, so they have to follow it.
  menubarController_ = MenubarController::create(std::make_shared<SearchWindowController>(self()), syncIPC_,
                                                 gearMenuController_, self());
  syncIPC_->addStatusDelegate(menubarController_);
  syncIPC_->addStatusDelegate(gearMenuController_);
  syncIPC_->addStatusDelegate(ftuxManager_);
  popoverNotificationManager_ = PopoverNotificationManager::create(self());
  popoverNotificationManager_->setAnchor(menubarController_->statusItem());
  popoverManager_ = std::make_shared<PopoverManager>(self());
  syncIPC_->requestHandler()->setPopoverDelegate(popoverManager_);
  // Notifications are optional: an exception in this block is logged and the start goes on. The
  // handlers that come after the failing step are then not installed.
  try {
    const auto bundle = kp::Bundle::main();
    // Falls back to a fixed identifier when there is no bundle or its identifier is empty.
    const std::string bundleId =
        bundle && !bundle->identifier().empty() ? bundle->identifier() : "com.kiv.desktop.ui";
    notificationManager_ = NotificationManager::create(
        {std::make_shared<kp::usernotify::Center>(bundleId, kp::dispatch::RunLoop::current()), nullptr,
         std::make_shared<AppNotificationRoutes>(self()), std::nullopt, self()});
    syncIPC_->requestHandler()->setNotificationDelegate(notificationManager_);
    // The two handlers below are held by other managers, so they take the notification manager
    // weakly and do nothing when it no longer exists.
    std::weak_ptr<NotificationManager> notifications = notificationManager_;
    volumeManager_->setDisconnectedNotifier([notifications] {
      if (auto manager = notifications.lock()) {
        manager->showExternalDriveDisconnectedAtStartupNotification();
      }
    });
    menubarController_->setOfflineSearchHandler([notifications] {
      if (auto manager = notifications.lock()) {
        manager->showUnableToSearchOfflineNotification();
      }
    });
    // A click on the update notification brings search forward through the status item.
    NotificationManager::addBringToFrontObserver(
        [] { kp::NotificationCenter::defaultCenter().post(kBringToFrontNotification); });
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Notifications are unavailable: " << e.what();
  }
  // With the UI_Testing argument the engine's process id is not requested, so a test run does not
  // end because that process is missing.
  if (!hasProcessArgument("UI_Testing")) {
    startProcessWatcher();
  }
  const auto languages = kp::userPreferredLanguages();
  // An empty language list sends an empty string; front() on an empty list would be undefined.
  Metrics::send(self(), Metrics::MetricName::uiLocale,
                {{Metrics::MetricParam::pointOfView, languages.empty() ? "" : languages.front()}});
}

void AppDelegate::startProcessWatcher() {
  auto client = syncIPC_ ? syncIPC_->client() : nullptr;
  std::int32_t pid = 0;
  try {
    // A missing client is thrown as an exception so that it shares one exit with a failed call and
    // a process id that cannot be watched. All three end the process with kExitNoEngineProcessId.
    if (!client) {
      throw std::runtime_error("no connection");
    }
    pid = client->call([](auto& c) { return c.processId(); });
    processWatcher_ = std::make_unique<kiv::platform::dispatch::ProcessExitSource>(pid, [](int) {
      LUM_LOG_INFO << "Exiting as Engine died";
      kpui::Application::shared().terminate();
    });
  } catch (const std::exception& e) {
    // A failed call, or an answer that names no process we can watch.
    LUM_LOG_ERROR << "Failed to get Engine process id: " << e.what();
    exitWithCode(kExitNoEngineProcessId);
  }
  LUM_LOG_INFO << "Started watching Engine process";
}

void AppDelegate::quitToUpdate(const std::string& pointOfView) {
  Metrics::send(self(), Metrics::MetricName::update, {{Metrics::MetricParam::pointOfView, pointOfView}});
  // Outside File Provider mode the quit dialog takes over and this method is finished. Otherwise
  // the search window is hidden, if there is one, before the updater is asked.
  if (!features.isEngineInFpeMode) {
    QuitKivViewController::postQuitDialog(QuitKivViewController::QuitDialogPurpose::updateAvailable, self());
    return;
  }
  if (menubarController_ && menubarController_->searchWindowController()) {
    menubarController_->searchWindowController()->hide();
  }
  // The callback answers true whatever result and error text it is given.
  appUpdateManager()->quitForUserApprovedUpdate([](bool, const std::optional<std::string>&) { return true; });
}

// True without a client means there was no engine to ask, not that it has quit. The reason is cast
// to the link's enum unchecked, so callers must pass one of its values.
bool AppDelegate::disconnectFromEngineAndQuit(std::int32_t reason) {
  auto client = syncIPC_ ? syncIPC_->client() : nullptr;
  if (!client) {
    return true;
  }
  try {
    client->call([&](auto& c) { c.quit(static_cast<uiipc::QuitReason::type>(reason)); });
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Error quitting: " << e.what();
    return false;
  }
  return true;
}

void AppDelegate::setDisplayUpdateSuccess() {
  LUM_LOG_INFO << "Setting displayUpdateSuccess to true";
  displayUpdateSuccess = true;
}

void AppDelegate::makeMainMenu() {
  std::weak_ptr<AppDelegate> weak = self();
  // Turns a SearchViewController method into a menu handler. The chain from delegate to menu bar
  // to search window to view is looked up at each click, because the menu is made before the
  // menu-bar controller; a null at any step makes the click do nothing.
  const auto onSelection = [weak](void (SearchViewController::*command)()) {
    return [weak, command] {
      const auto delegate = weak.lock();
      const auto menubar = delegate ? delegate->menubarController() : nullptr;
      const auto search = menubar ? menubar->searchWindowController() : nullptr;
      if (const auto view = search ? search->contentViewController() : nullptr) {
        (view.get()->*command)();
      }
    };
  };
  auto commands =
      kpui::Menu::create(localizedString("Item", "The application menu of the selected item's commands"));
  auto open =
      kpui::MenuItem::create(LocalizedStrings::openItem(), onSelection(&SearchViewController::openShortcut));
  open->accessibilityId = "MainMenuItemOpen";
  open->keyEquivalent = "cmd+o";
  commands->addItem(open);
  auto copy = kpui::MenuItem::create(LocalizedStrings::copySharedLink(),
                                     onSelection(&SearchViewController::copySharedLinkShortcut));
  copy->accessibilityId = "MainMenuItemCopySharedLink";
  copy->keyEquivalent = "cmd+shift+c";  // the hint the recent items show
  commands->addItem(copy);
  auto group = kpui::MenuItem::create(commands->title());
  group->accessibilityId = "MainMenuItemGroup";
  group->submenu = commands;
  // Until an item is selected.
  group->enabled = false;
  auto mainMenu = kpui::Menu::create();
  mainMenu->addItem(group);
  itemMenuGroup_ = group;
  kpui::Application::shared().setMainMenu(mainMenu);
}

void AppDelegate::resetDisplayUpdateSuccess() {
  LUM_LOG_INFO << "Setting displayUpdateSuccess to false";
  displayUpdateSuccess = false;
}

// Runs before finishInit sends the metric, and only stores the result. Without a stored number,
// the error is logged and no duration is kept.
void AppDelegate::sendMetricForSilentAutoUpdateDuration() {
  const auto defaults = kp::UserDefaults::standard();
  const auto value = defaults ? defaults->object("TimeAtQuitForSilentUpdate") : std::nullopt;
  const double* at = value ? value->get<double>() : nullptr;
  if (!at) {
    LUM_LOG_ERROR << "TimeAtQuitForSilentUpdate userDefault is nil";
    return;
  }
  // The stored time must be seconds on this same steady clock, not a calendar time. With 1000.0
  // stored and 1012.5 now, the duration is 12.5, which finishInit sends as 12.
  const double now =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  silentAutoUpdateDuration_ = now - *at;
}

// Without a client the answer is false, as there is no engine to ask. A call that fails answers
// true instead, so a broken reply counts as downloads in progress.
bool AppDelegate::hasActiveOnDemandDownloads() {
  auto client = syncIPC_ ? syncIPC_->client() : nullptr;
  if (!client) {
    return false;
  }
  try {
    return client->call([](auto& c) { return c.hasActiveOnDemandDownloads(); });
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "On_demand download check failed: " << e.what();
    return true;
  }
}

// Follows the same rule as hasActiveOnDemandDownloads: false without a client, true when the call
// fails.
bool AppDelegate::hasOpenIWorkSessions() {
  auto client = syncIPC_ ? syncIPC_->client() : nullptr;
  if (!client) {
    return false;
  }
  try {
    return client->call([](auto& c) { return c.hasOpenIWorkSessions(); });
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Open iWork session check failed: " << e.what();
    return true;
  }
}

// The first address the engine gives is cached for the rest of the run. The fixed address at the
// end is not cached, so after a failure or without a client the next call asks again.
std::string AppDelegate::getKivWebappURL() {
  if (webappUrl_) {
    return *webappUrl_;
  }
  if (auto client = syncIPC_ ? syncIPC_->client() : nullptr) {
    try {
      std::string url;
      client->call([&](auto& c) { c.getWebappUrl(url); });
      webappUrl_ = url;
      return url;
    } catch (const std::exception& e) {
      LUM_LOG_ERROR << "Error getting web app URL: " << e.what();
    }
  }
  return "https://www.kiv.com/home";
}

void AppDelegate::updateFeatureFlips(const uiipc::EngineFeatures& features) {
  std::weak_ptr<AppDelegate> weak = self();
  // The features are copied into the task, because the caller's reference may no longer be valid
  // when the task runs. Inside it, the name means that copy and not the delegate's member.
  kpui::Application::shared().performOnMain([weak, features] {
    if (auto self = weak.lock()) {
      self->setFeatureFlips(features);
      // The path is an optional field of the message; when it is not set, the folder path already
      // known is kept.
      if (features.__isset.kivRootPath) {
        self->kivFolderPath = features.kivRootPath;
      }
    }
  });
}

// Overwrites every switch listed here on each call, so a message has to carry the full state and
// not just the changes. The parameter has a short name so that it does not hide the features
// member.
void AppDelegate::setFeatureFlips(const uiipc::EngineFeatures& f) {
  features.isEngineInFpeMode = f.fpeEnabled;
  features.isMfoEnabled = f.mfoEnabled;
  features.isCoAuthEnabled = f.coAuthEnabled;
  features.isCoAuthOnboardingWithDeepLinkEnabled = f.coAuthOnboardingWithDeepLinkEnabled;
  features.isSendToSignEnabled = f.sendToSignEnabled;
  features.isFpeCollectSysdiagnoseEnabled = f.fpeCollectSysdiagnoseEnabled;
  features.isImproveUploadFailureExperienceEnabled = f.improveUploadFailureExperienceEnabled;
  features.isHideUnhideEnabled = f.hideUnhideEnabled;
  features.isExternalDriveEnabled = f.externalDriveEnabled;
  features.isHideUnhidePreferencesFilterEnabled = f.hideUnhidePreferencesFilterEnabled;
  features.isLaunchAxInWebEnabled = f.launchAxInWebEnabled;
  features.isLaunchSummarizeInWebEnabled = f.launchSummarizeInWebEnabled;
  features.isUsmEnabled = f.usmEnabled;
  features.isAiCenterUnsupported = f.aiCenterIsUnsupported;
  features.isAiCenterSoonBeUnsupported = f.aiCenterSoonBeUnsupported;
  features.isDesktopAXCenterEnabled = f.desktopAXCenterEnabled;
  features.isSpotlightSearchIntegrationEnabled = f.spotlightSearchIntegrationEnabled;
  features.isMacKnownFolderRedirectionEnabled = f.macKnownFolderRedirectionEnabled;
  features.isUploadCancellationEnabled = f.uploadCancellationEnabled;
}

// Null until finishInit has made the menu-bar controller; makeGearMenu below follows the same
// pattern with the gear menu's controller.
std::shared_ptr<kpui::StatusItem> AppDelegate::statusItem() const {
  return menubarController_ ? menubarController_->statusItem() : nullptr;
}

std::shared_ptr<kpui::Menu> AppDelegate::makeGearMenu() {
  return gearMenuController_ ? gearMenuController_->generateGearMenu() : nullptr;
}

void AppDelegate::openKivFolderInFinder() {
  LUM_LOG_INFO << "Open Kiv folder in Finder: " << kivFolderPath;
  kpui::Workspace::shared().selectFile(kivFolderPath, "");
}

void AppDelegate::showModalAlert(const std::string& text) {
  kpui::Alert alert;
  alert.messageText = text;
  alert.runModal();
}

void AppDelegate::applicationWillTerminate() {
  LUM_LOG_INFO << "Kiv UI terminating.";
  if (auIPCHandler_) {
    LUM_LOG_INFO << "Removing AUIPCHandler DistributedNotificationCenter observer";
  }
  // Comes last, after the log lines above have been written.
  kp::kivlogger::KivLoggerShutdown();
}

// This path does not go through applicationWillTerminate, so it shuts the logger down itself,
// after its own last message.
void AppDelegate::exitWithCode(int code) {
  LUM_LOG_INFO << "Kiv UI exiting with " << code << ".";
  kp::kivlogger::KivLoggerShutdown();
  // _Exit need not flush the C streams, so all open output streams are flushed by hand first.
  std::fflush(nullptr);
  // Not exit(): the server and watcher threads still run, and the static objects they use must
  // stay.
  std::_Exit(code);
}

void AppDelegate::showTransfers() {
  // A reference to the shared slot: the controller made on the first call stays there, and later
  // calls show the same window again.
  auto& transfers = TransfersController::shared();
  if (!transfers) {
    transfers = TransfersController::create(TransfersController::applicationEnvironment(self()));
  }
  transfers->showWindow();
  kpui::Application::shared().activate(true);
}

}  // namespace kiv::ui
