/*
 * Turns the application's requests into system notifications, and clicks on them into actions. A
 * request passes from showNotification through the scheduler to the main thread; deliver builds
 * the content and post hands it to the notification centre. The centre answers through didReceive,
 * which chooses a route by the notification's identifier or the button's action. The scheduler,
 * the routes and the names can be supplied in the options, with defaults otherwise. A manager has
 * to be made with create, because start registers it through weak_from_this, which needs a shared
 * owner.
 */
#include "ui/Notifications/notificationmanager.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "platform/defaults/userdefaults.h"
#include "platform/dispatch/runloop.h"
#include "platform/ui/core/application.h"
#include "shared/logging/logvalue.h"
#include "shared/logging/lumlog.h"
#include "ui/HideUnhide/hideunhidemanager.h"
#include "ui/Model/appcontext.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/metrics.h"
#include "ui/Notifications/cautionimage.h"
#include "ui/Notifications/popovernotification.h"
#include "ui/ProblemItems/problemitems.h"

namespace kiv::ui {

namespace un = kiv::platform::usernotify;
namespace kpui = kiv::platform::ui;
namespace fs = std::filesystem;

namespace {

// Shared by the code that writes the images and the code that clears them away. The names have the
// form prefix, process number, underscore, UUID, and removeLeftoverAttachments reads the process
// number back from them, so the two must change together.
constexpr std::string_view kAttachmentPrefix = "com.kiv.desktop.notification_attachment_";

// Runs tasks on the one run loop it was given, whichever thread hands them in. The loop is held by
// a shared pointer, so it lives at least as long as the scheduler.
class MainLoopScheduler : public NotificationScheduler {
 public:
  explicit MainLoopScheduler(std::shared_ptr<kiv::platform::dispatch::RunLoop> loop)
      : loop_(std::move(loop)) {}
  // Seconds on a steady clock, so setting the system time neither shortens nor lengthens a
  // debounce. The value has no meaning as a date; only the difference of two readings does.
  double now() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  void performOnMain(std::function<void()> task) override { loop_->perform(std::move(task)); }
  // The seconds are cut to whole ticks of the steady clock. The false asks for a timer that does
  // not repeat, and the number returned is what cancel expects.
  std::uint64_t scheduleOnMain(double seconds, std::function<void()> task) override {
    const auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
    // A fired timer leaves the loop by itself, so that a later cancel() finds nothing.
    return loop_->addTimer(delay, false, std::move(task));
  }
  void cancel(std::uint64_t timer) override { loop_->removeSource(timer); }

 private:
  std::shared_ptr<kiv::platform::dispatch::RunLoop> loop_;
};

// Guards the list below and has to be held for every access to it. As a static inside a function
// it is created on first use, so it is ready even for an observer registered while other statics
// are still being initialised.
std::mutex& observersMutex() {
  static std::mutex mutex;
  return mutex;
}

// One list for the whole process rather than one per manager, since addBringToFrontObserver and
// the routes have no manager in common through which to share it.
std::vector<std::function<void()>>& bringToFrontObservers() {
  static std::vector<std::function<void()>> observers;
  return observers;
}

// substr cuts at the end of the text, so a text shorter than the prefix simply compares as
// different, and an empty prefix matches everything.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The names are copied once, when the manager is built, so later changes in the context do not
// reach the notifications. Without a context, and for the fields not set here, the defaults of
// NotificationNames stay.
NotificationNames applicationNames(const std::shared_ptr<AppContext>& delegate) {
  NotificationNames names;
  if (delegate) {
    names.appDisplayName = delegate->appDisplayName;
    names.websiteName = delegate->websiteName;
    names.kivAiFeatureDisplayName = delegate->kivAiFeatureDisplayName;
  }
  return names;
}

}  // namespace

// The run loop is looked up here, once. Whatever loop is current at this call receives all later
// tasks and timers, so a manager without a scheduler of its own has to be created on the main
// thread.
std::shared_ptr<NotificationScheduler> mainLoopScheduler() {
  return std::make_shared<MainLoopScheduler>(kiv::platform::dispatch::RunLoop::current());
}

// The routes that need no window above the notifications; the application's own routes
// (AppNotificationRoutes) add the onboarding dialog and the versions.
void NotificationRoutes::showProblemItems() {
  ProblemItemsFacade::showAndActivate(context_);
}
void NotificationRoutes::bringToFront() {
  // The observers are copied under the lock and called after it is released. std::mutex is not
  // recursive, so an observer that registers another one would otherwise block itself. One added
  // during the loop is first called the next time.
  std::vector<std::function<void()>> observers;
  {
    std::lock_guard<std::mutex> lock(observersMutex());
    observers = bringToFrontObservers();
  }
  for (const auto& observer : observers) {
    observer();
  }
}
void NotificationRoutes::showHideUnhideSettings() {
  // The manager opens the window only while the feature is on.
  const auto delegate = context_.lock();
  // A context that is gone and a context without a manager end in the same null pointer, so the
  // single check below covers both.
  const auto manager = delegate ? delegate->hideUnhideManager() : nullptr;
  if (!manager) {
    LUM_LOG_ERROR << "No hide/unhide manager to open its settings";
    return;
  }
  manager->showHideUnhideSettings();
}
void NotificationRoutes::showFTUX() {
  LUM_LOG_INFO << "dialogType not set";
}
void NotificationRoutes::activateIgnoringOtherApps() {
  kpui::Application::shared().activate(true);
}
// Hands a pop-over to its own manager instead of the notification centre. The texts are wrapped
// one by one, because that manager takes a dictionary of values and not the plain strings of
// NotificationData.
void NotificationRoutes::queuePopover(std::int32_t popoverType, const NotificationData& data) {
  const auto delegate = context_.lock();
  const auto popovers = delegate ? delegate->popoverNotificationManager() : nullptr;
  if (!popovers) {
    LUM_LOG_ERROR << "No pop-over manager for pop-over " << popoverType;
    return;
  }
  kp::Dict popoverData;
  for (const auto& [key, text] : data) {
    popoverData[key] = kp::Value(text);
  }
  popovers->queueShow(static_cast<PopoverNotificationType>(popoverType), std::move(popoverData));
}
void NotificationRoutes::sendHideUnhidePreferencesOpenedMetric() {
  Metrics::send(context_, Metrics::MetricName::hideUnhidePreferencesOpened,
                {{Metrics::MetricParam::user_response, "opened_from_notification"}}, 1);
}
// Without a version displayUpdateSuccessAndFTUX logs an error and shows nothing, so the update
// messages depend on routes that override this.
std::optional<std::string> NotificationRoutes::currentVersion() {
  return std::nullopt;
}
// An empty answer makes displaySilentUpdatePending return without a notification, except in a test
// run, which does not ask.
std::optional<std::string> NotificationRoutes::availableUpdateVersion() {
  return std::nullopt;
}
// Empty both when the settings cannot be opened and when the name was never stored; only the log
// tells the two apart. The caller shows nothing in either case.
std::optional<std::string> NotificationRoutes::externalDriveVolumeName() {
  const auto suite = kp::UserDefaults::suite("com.kiv.desktop");
  if (!suite) {
    LUM_LOG_WARNING << "Failed to access UserDefaults for suite: com.kiv.desktop";
    return std::nullopt;
  }
  auto name = suite->string("preferences/mac_external_drive_volume_name");
  if (!name) {
    LUM_LOG_INFO << "preferences/mac_external_drive_volume_name not set";
  }
  return name;
}
void NotificationRoutes::resetDisplayUpdateSuccess() {
  if (const auto delegate = context_.lock()) {
    delegate->resetDisplayUpdateSuccess();
  }
}
// False means that the settings could not be opened and nothing was recorded; true means that the
// flag was handed to them.
bool NotificationRoutes::markFeatureReminderShown() {
  const auto suite = kp::UserDefaults::suite("com.kiv.desktop");
  if (!suite) {
    return false;
  }
  suite->set("HideUnhideFeatureReminderShown", kp::Value(true));
  return true;
}

// The generator is shared by all callers and is not made for use by several threads at once, hence
// the lock around it. Boost prints the digits a to f in lower case; they are raised to the
// upper-case form that Foundation uses.
std::string NotificationManager::newUuidString() {
  static std::mutex mutex;
  static boost::uuids::random_generator generator;
  std::lock_guard<std::mutex> lock(mutex);
  std::string text = boost::uuids::to_string(generator());
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// May be called from any thread. Entries are only ever added, so an observer stays for the life of
// the process, and whatever it captures must last that long or be held weakly.
void NotificationManager::addBringToFrontObserver(std::function<void()> observer) {
  std::lock_guard<std::mutex> lock(observersMutex());
  bringToFrontObservers().push_back(std::move(observer));
}

// The options are moved out one by one, but the context is only read, since both the default
// routes and the default names need it. Nothing here may call weak_from_this: the object has no
// shared owner until the constructor has returned.
NotificationManager::NotificationManager(Options options)
    : center_(std::move(options.center)),
      scheduler_(options.scheduler ? std::move(options.scheduler) : mainLoopScheduler()),
      routes_(options.routes ? std::move(options.routes)
                             : std::make_shared<NotificationRoutes>(options.context)),
      names_(options.names ? std::move(*options.names) : applicationNames(options.context.lock())) {}

// Construction takes two steps because start hands out weak pointers to the manager, and these are
// empty until the shared_ptr exists.
std::shared_ptr<NotificationManager> NotificationManager::create(Options options) {
  std::shared_ptr<NotificationManager> manager(new NotificationManager(std::move(options)));
  manager->start();
  return manager;
}

NotificationManager::~NotificationManager() = default;

// Clearing old images comes first, before this manager can write any of its own. The centre is
// given only a weak pointer as its delegate, so it does not keep the manager alive.
void NotificationManager::start() {
  removeLeftoverAttachments();
  center_->setDelegate(weak_from_this());
  LUM_LOG_INFO << "Requesting authorization";
  // Only sound and alerts are asked for. The answer is logged and not stored, so the manager posts
  // its requests whether or not permission was given. The callback captures nothing and may
  // therefore run after the manager is gone.
  center_->requestAuthorization(un::kOptionSound | un::kOptionAlert,
                                [](bool granted, const std::optional<std::string>& error) {
                                  if (granted) {
                                    LUM_LOG_INFO << "Authorization granted";
                                  } else if (error) {
                                    LUM_LOG_ERROR << "Authorization error: " << *error;
                                  } else {
                                    LUM_LOG_ERROR << "Authorization unexpected state";
                                  }
                                });
}

void NotificationManager::showNotification(std::int32_t type, const NotificationData& data) {
  // The debounce table and the groups belong to the main thread; the request never waits for it.
  std::weak_ptr<NotificationManager> weak = weak_from_this();
  // Type and data are captured by value, as the caller's data may be gone by the time the task
  // runs. If the manager is destroyed first, the request is dropped silently.
  scheduler_->performOnMain([weak, type, data] {
    if (const auto self = weak.lock()) {
      self->handleNotification(type, data);
    }
  });
}

// The common last step of the methods that show something: it fills a request and passes it to
// post. The three button arguments are linked to hasButton and go unused when it is false, which
// is why most callers pass empty strings. notificationName becomes the identifier that didReceive
// later gets back.
void NotificationManager::deliver(const std::string& title, const std::string& infoText, bool playSound,
                                  bool hasButton, const std::string& buttonID, const std::string& buttonTitle,
                                  const std::string& categoryID, const std::string& notificationName,
                                  bool withCautionImage) {
  LUM_LOG_INFO << "Showing notification title: " << kiv::logging::LogValue{title}
               << ".  With text: " << kiv::logging::LogValue{infoText};
  un::Request request;
  request.identifier = notificationName;
  request.content.title = title;
  request.content.body = infoText;
  if (hasButton) {
    request.content.categoryIdentifier = categoryID;
    // The category is registered before the request is posted, because the request carries only
    // the category's identifier and the button is defined here. The last option asks for
    // dismissals to be reported as well; didReceive logs those and takes no route.
    center_->setCategories({{categoryID, {{buttonID, buttonTitle, 0}}, un::kCategoryCustomDismissAction}});
  }
  request.content.sound = playSound;
  if (withCautionImage) {
    // A missing image does not stop the notification, which then goes out with its text alone.
    if (const auto image = attachmentUrlForCautionImage()) {
      request.content.attachments.push_back({"", image->first, image->second});
    }
  }
  post(std::move(request));
}

void NotificationManager::post(un::Request request) {
  // The paths and the identifier are copied before the request is moved into the centre, because
  // the callback still needs them afterwards. It captures no pointer to the manager and can run at
  // any later time.
  std::vector<std::string> attachments;
  for (const auto& a : request.content.attachments) {
    attachments.push_back(a.path);
  }
  const std::string description = "<request identifier=\"" + request.identifier + "\">";
  center_->add(std::move(request), [description, attachments](const std::optional<std::string>& error) {
    // The center takes the image files it shows; those it refused go here.
    for (const auto& path : attachments) {
      // A file the centre has already moved away is no failure here: the error code form of remove
      // does not throw, and its result is ignored.
      std::error_code ec;
      fs::remove(path, ec);
    }
    if (error) {
      LUM_LOG_ERROR << "Error adding notification " << description << ": " << *error;
    } else {
      LUM_LOG_INFO << "Added notification " << description;
    }
  });
}

void NotificationManager::remove(const std::string& identifier) {
  center_->removeDeliveredNotifications({identifier});
}

// Writes the image to a fresh temporary file and returns its path and its type. The file then
// belongs to the request: the centre takes it, or the callback in post deletes it. If the process
// ends in between, a later start removes it.
std::optional<std::pair<std::string, std::string>> NotificationManager::attachmentUrlForCautionImage() {
  const std::string png = cautionImagePng();
  std::error_code ec;
  const fs::path folder = fs::temp_directory_path(ec);
  if (ec) {
    LUM_LOG_ERROR << "Write error: " << ec.message();
    return std::nullopt;
  }
  // Named after this process, so that another one starting meanwhile leaves it alone.
  const fs::path file =
      folder / (std::string(kAttachmentPrefix) + std::to_string(::getpid()) + "_" + newUuidString());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  // Closing before the check matters: the stream writes its buffer out at this point, so a full
  // disk may show only now. A file that could not be opened fails the same check.
  out.close();
  if (!out) {
    LUM_LOG_ERROR << "Write error: cannot write " << file.string();
    // Removes what a failed write may have left, so that half an image is never attached.
    fs::remove(file, ec);
    return std::nullopt;
  }
  return std::make_pair(file.string(), std::string("public.png"));
}

// Deletes images that earlier processes wrote but the centre never took. It runs at start and is
// best effort: an error on the folder ends it quietly, and what remains waits for another start.
void NotificationManager::removeLeftoverAttachments() {
  std::error_code ec;
  const fs::path folder = fs::temp_directory_path(ec);
  if (ec) {
    return;
  }
  // The variants with an error code keep an unreadable folder from throwing during start. Errors
  // on single files go into codes of their own below, because this one also ends the loop, and one
  // stubborn file should not protect the rest.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code typeError;
    if (!startsWith(name, kAttachmentPrefix) || !it->is_regular_file(typeError)) {
      continue;
    }
    // An image of a process that still runs is on its way to the centre, which takes it. Ours can
    // only be an earlier process's of the same number; one named after no process is left over.
    const std::string_view rest = std::string_view(name).substr(kAttachmentPrefix.size());
    const std::size_t digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
    pid_t owner = 0;
    // At most nine digits are taken, so the number stays below 10^9 and fits a pid_t. A name with
    // no number after the prefix leaves owner at 0, and its file is removed.
    if (digits > 0 && digits < 10 && rest[digits] == '_') {
      std::from_chars(rest.data(), rest.data() + digits, owner);
    }
    // Signal 0 delivers nothing and only tests whether the process exists; EPERM means that it
    // does but belongs to another user. For a name with 4711 after the prefix, the file stays as
    // long as a process 4711 runs. The test for a positive owner comes first because kill with 0
    // would address our own process group.
    if (owner > 0 && owner != ::getpid() && (::kill(owner, 0) == 0 || errno == EPERM)) {
      continue;
    }
    std::error_code removeError;
    fs::remove(it->path(), removeError);
  }
}

// True means that the notification is to be dropped. It is more than a query: a notification let
// through is recorded with its time, so asking twice in a row gives false and then true. Without
// an identifier nothing is compared or recorded, and it always passes.
bool NotificationManager::debouncedNotification(std::int32_t type, const std::string& debounceID) {
  if (debounceID.empty()) {
    return false;
  }
  const std::string key = std::to_string(type) + "-" + debounceID;
  const double now = scheduler_->now();
  const auto it = debounceTable_.find(key);
  // A dropped notification does not renew the time. With a window of 10 seconds, one at 0 passes,
  // those at 4 and 9 are dropped, and one at 10 passes again, so a steady stream still gets
  // through once per window.
  if (it != debounceTable_.end() && now - it->second < debounceSeconds) {
    LUM_LOG_INFO << "Debouncing notification " << type;
    return true;
  }
  debounceTable_[key] = now;
  return false;
}

// Keeps the table from growing with every identifier ever seen. debounceSecondsToTrack must not be
// smaller than debounceSeconds, or an entry would vanish while it still has to hold notifications
// back.
void NotificationManager::cleanDebounceTable() {
  const double now = scheduler_->now();
  std::erase_if(debounceTable_,
                [now](const auto& entry) { return now - entry.second > debounceSecondsToTrack; });
}

// Shows at most one notification: when both flags are set, the one with the button wins, and its
// text names the new version as well.
void NotificationManager::displayUpdateSuccessAndFTUX(bool displayUpdateSuccess, bool shouldShowLegacyFtux) {
  LUM_LOG_INFO << "Calling displayUpdateSuccessAndFTUX";
  const auto version = routes_->currentVersion();
  const std::string title = localizedFormat(
      "%@ update complete",
      "Title for update success show ftux notification, with '%@' replaced with the product name",
      {names_.appDisplayName});
  if (shouldShowLegacyFtux) {
    if (version) {
      const std::string body = localizedFormat(
          "%@ has been updated to version %@ \n",
          "The message body for the notification shown when an update has succeeded and a new feature has "
          "become "
          "available, with the first '%@' replaced by the product name and the second '%@' replcaed by the "
          "version of the update",
          {names_.appDisplayName, *version});
      const std::string button = localizedString("Learn what's new",
                                                 "In the notification shown when an update succeeds, and a "
                                                 "new feature is available, this is the title of "
                                                 "the button the user can click to show the ftux");
      // The identifier is empty because didReceive recognises this notification by the action of
      // its button.
      deliver(title, body, false, true, showFTUXButtonActionIdentifier, button,
              showFTUXButtonCategoryIdentifier, "", false);
    } else {
      LUM_LOG_ERROR << "Malformed or missing version string";
    }
  } else if (displayUpdateSuccess) {
    if (version) {
      const std::string body =
          localizedFormat("%@ has been updated to version %@",
                          "The message body for the notification shown when an update has succeeded, with "
                          "the first '%@' replaced "
                          "by the product name and the second '%@' replaced by the version of the update",
                          {names_.appDisplayName, *version});
      // The version is part of the identifier, so repeating the message for the same update reuses
      // the same one. didReceive checks only the prefix, which makes a click work for every
      // version.
      deliver(title, body, false, false, "", "", "",
              std::string(updateSuccessIdentifierPrefix) + "." + *version, false);
    } else {
      LUM_LOG_ERROR << "Malformed or missing version string";
    }
  } else {
    LUM_LOG_INFO << "Nothing to show";
  }
  // Reached from every branch, even when the version was missing and nothing was shown, so the
  // request does not come back after a failure.
  routes_->resetDisplayUpdateSuccess();
}

void NotificationManager::displaySilentUpdatePending(bool isTestRun) {
  // A test run uses a fixed version and does not ask the routes, so the notification can be seen
  // with no update waiting.
  const auto version = isTestRun ? std::optional<std::string>("0.0.0") : routes_->availableUpdateVersion();
  if (!version) {
    LUM_LOG_ERROR << "Malformed or missing version string";
    return;
  }
  deliver(localizedFormat("%@ is updating",
                          "Title for update commencing notification, with '%@' replaced by the product name",
                          {names_.appDisplayName}),
          localizedFormat(
              "%@ is being updated to version %@ and will automatically relaunch after the update.",
              "The message body for the notification shown when an update has succeeded, with the first "
              "'%@' replaced by the product name and the second '%@' replaced by the version of the "
              "update.",
              {names_.appDisplayName, *version}),
          false, false, "", "", "", "", false);
}

void NotificationManager::showLoginCompleteNotification() {
  deliver(
      localizedFormat(
          "%@ is running",
          "The title for a system notification displayed when the app just logged in with external "
          "browser login flow. %@ is replaced with the application name.",
          {names_.appDisplayName}),
      localizedFormat("%@ runs in the background. You can access your files from the %@ location in Finder. "
                      "Click on the %@ menu bar icon to access Search and more..",
                      "The message body for a system notification displayed when the app just logged in with "
                      "external browser login flow. %@ is replaced with the application name.",
                      {names_.appDisplayName, names_.productName, names_.productName}),
      false, false, "", "", "", "", false);
}

void NotificationManager::showUnableToSearchOfflineNotification() {
  deliver(
      localizedString("Unable to complete search.",
                      "Error notification title displayed when search failed because internet connection is "
                      "offline."),
      localizedString("Internet connection is offline.",
                      "Error notification text displayed when search failed because internet connection is "
                      "offline."),
      false, false, "", "", "", "", false);
}

void NotificationManager::showUnableToOpenFileNotification(std::optional<std::int32_t> returnCode) {
  std::string body;
  // The empty case has to come first, because the comparisons in the next branch read the value.
  // Codes 4 and 5 share one text, and every other code gets the general advice to try later.
  if (!returnCode) {
    body = localizedString(
        "Unable to open item.  Please try again.",
        "Error message displayed when opening a file has failed but we don't know the specific "
        "reason.");
  } else if (*returnCode == 4 || *returnCode == 5) {
    body = localizedString(
        "We are unable to open up the content.  This file type may be unsupported, or you may "
        "not have permission to download the content.",
        "Error message displayed when opening a file has failed because it is either a web only "
        "document or has an unsupported name");
  } else {
    body = localizedString(
        "We are unable to open up the content.  Please try again later.",
        "Error message displayed when opening a file has failed but we don't know the specific "
        "reason");
  }
  deliver(localizedString("Unable to open item",
                          "Title of a prompt displayed to the user when opening a file has failed"),
          body, false, false, "", "", "", "", false);
}

void NotificationManager::showExternalDriveDisconnectedAtStartupNotification() {
  const auto volume = routes_->externalDriveVolumeName();
  // Without the name the body would have a gap in its request to reconnect the drive, so nothing
  // is shown.
  if (!volume) {
    LUM_LOG_ERROR << "Unable to get external drive volume name";
    return;
  }
  deliver(localizedFormat(
              "%@ Disconnected",
              "The title for a system notification displayed when the configured external drive is not "
              "connected at startup. %@ will be replaced with 'Kiv Drive'",
              {"Kiv Drive"}),
          localizedFormat(
              "Access to %@ content is currently unavailable. Please reconnect \"%@\".",
              "The message body for a system notification displayed when the configured external drive "
              "is not connected at startup. The first %@ will be replaced with 'Kiv Drive' and the "
              "second %@ will be replaced with the drive name",
              {"Kiv Drive", *volume}),
          false, false, "", "", "", "", false);
}

// Asked by the centre when a notification arrives while the application is in front. macOS would
// then show nothing by itself, so every form of presentation is requested.
unsigned NotificationManager::willPresent(const un::Request& request) {
  LUM_LOG_INFO << "Did receive notification id=" << request.identifier;
  return un::kPresentBadge | un::kPresentSound | un::kPresentList | un::kPresentBanner;
}

// A click on the notification itself is told apart by the prefix of its identifier, a click on a
// button by its action. Anything else, such as a dismissal, is only logged. A new kind of
// notification that should react to clicks needs a branch here as well as a prefix or an action
// where it is delivered.
void NotificationManager::didReceive(const un::Response& response) {
  const std::string& id = response.requestIdentifier;
  LUM_LOG_INFO << "Did receive notification id=" << id;
  if (response.actionIdentifier == un::kDefaultActionIdentifier) {
    if (startsWith(id, problemItemsIdentifierPrefix) ||
        startsWith(id, macPackageUploadProblemItemsIdentifierPrefix)) {
      LUM_LOG_INFO << "Clicked problem items notification";
      remove(id);
      // The window is opened first and the application activated after it, so that it comes up in
      // front of the program the user was in.
      routes_->showProblemItems();
      routes_->activateIgnoringOtherApps();
    } else if (startsWith(id, updateSuccessIdentifierPrefix)) {
      LUM_LOG_INFO << "Clicked update success notification";
      remove(id);
      routes_->bringToFront();
    } else if (startsWith(id, hideUnhideFailurePrefix)) {
      LUM_LOG_INFO << "Clicked Hide/Unhide failure notification";
      remove(id);
      routes_->showHideUnhideSettings();
    }
  } else if (response.actionIdentifier == showFTUXButtonActionIdentifier) {
    LUM_LOG_INFO << "Clicked show ftux button";
    LUM_LOG_INFO << "Showing FTUX";
    routes_->showFTUX();
  } else if (response.actionIdentifier == hideUnhideFeatureReminderNotificationButtonActionIdentifier) {
    LUM_LOG_INFO << "Clicked Hide items button";
    remove(id);
    routes_->showHideUnhideSettings();
    // Sent only for the reminder's button; a click on a failure notification opens the same
    // settings without being counted.
    routes_->sendHideUnhidePreferencesOpenedMetric();
  }
}

}  // namespace kiv::ui
