/*
 * Builds two windows as node trees and ties their buttons, close guards and timer to controllers
 * through weak references. While the install window is up, a repeating main-loop timer asks the
 * sync application whether the extension can be loaded, and the first yes stops the timer and
 * closes the window. The close guards send the quit request through the application context, while
 * a close() made by the controllers themselves sends none. Controllers must be owned by a
 * shared_ptr before their view or guards are set up, because shared_from_this throws otherwise.
 */
#include "ui/KextEnabling/kextwindows.h"

#include <chrono>

#include "platform/foundation/urlcomponents.h"
#include "platform/ui/core/applescript.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/window.h"
#include "platform/ui/core/workspace.h"
#include "shared/logging/lumlog.h"
#include "ui/Model/appcontext.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/synclink.h"
#include "ui/Views/alertprotocol.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

namespace {

constexpr char kSecurityPreferences[] = "x-apple.systempreferences:com.apple.preference.security?General";
constexpr char kRestartScript[] = "tell application \"System Events\" to restart";

// Callers pass their weak AppContext, which converts to a weak SyncAppLink. An expired link is
// skipped without a log line, and a failed request is only logged, so callers go on closing their
// window either way.
void quitApplication(const std::weak_ptr<SyncAppLink>& link) {
  const auto delegate = link.lock();
  if (delegate && !delegate->disconnectFromEngineAndQuit(0)) {
    LUM_LOG_ERROR << "Error: the quit request was not sent";
  }
}

// An expired context reaches ProductNames::of as a null pointer. The temporary from lock() keeps a
// live context in place until the name has been copied into the returned string.
std::string appName(const std::weak_ptr<AppContext>& context) {
  return ProductNames::of(context.lock().get()).appDisplayName;
}

}  // namespace

// The main loop would otherwise keep the repeating timer after its controller is gone.
KextInstallViewController::~KextInstallViewController() {
  stopTimer();
}

kpui::Node KextInstallViewController::view() const {
  // In a const method shared_from_this yields a pointer to const; the cast is needed because the
  // button calls the non-const doOpenPush.
  std::weak_ptr<KextInstallViewController> weak =
      std::const_pointer_cast<KextInstallViewController>(shared_from_this());
  return kpui::Node(kpui::kind::kVStack, "KextInstallView")
      .child(
          kpui::label("KextInstallPromptText",
                      localizedFormat("%@ needs its system extension to run. Open the Security & Privacy "
                                      "preferences, allow the system extension of %@, and wait here until "
                                      "it is ready.",
                                      "Instructions of the window that asks to allow the system extension, "
                                      "%@ is the application name",
                                      {appName(context_), appName(context_)}))
              .prop("wraps", "true"))
      .child(kpui::button("KextInstallOpenPreferencesButton",
                          localizedString("Open Security Preferences",
                                          "Button of the system-extension window that opens the preferences"),
                          [weak] {
                            if (auto self = weak.lock()) {
                              self->doOpenPush();
                            }
                          }));
}

void KextInstallViewController::viewDidAppear() {
  std::weak_ptr<KextInstallViewController> weak = shared_from_this();
  if (auto w = window()) {
    // With the controller gone the guard answers true, so a window that outlives it can still be
    // closed.
    w->setShouldClose([weak] {
      auto self = weak.lock();
      return !self || self->windowShouldClose();
    });
  }
  // If the view appears again, the new id would overwrite the old one and leave a timer that
  // nothing could remove.
  stopTimer();
  fuseKextIsLoadableTimer_ = kpui::Application::shared().mainLoop().addTimer(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(fuseKextIsLoadableRetryInSeconds)),
      true, [weak] {
        if (auto self = weak.lock()) {
          self->checkFuseKextIsLoadable();
        }
      });
}

// Clearing the id makes a second call do nothing, so the destructor may follow a close that
// already stopped the timer.
void KextInstallViewController::stopTimer() {
  if (fuseKextIsLoadableTimer_) {
    kpui::Application::shared().mainLoop().removeSource(*fuseKextIsLoadableTimer_);
    fuseKextIsLoadableTimer_.reset();
  }
}

void KextInstallViewController::checkFuseKextIsLoadable() {
  // Fetched anew on each poll: a locked client whose connection broke stays closed for good, so a
  // kept one could never recover.
  auto client = synclink::client(context_);
  if (!client) {
    LUM_LOG_ERROR << "No IPC channel available.";
    return;
  }
  // Stays false when the call throws, so a failed call counts as "not yet" and the timer asks
  // again 2 seconds later.
  bool loadable = false;
  try {
    loadable = client->call([](auto& c) { return c.fuseKextIsLoadable(); });
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Error: " << e.what();
  }
  if (!loadable) {
    LUM_LOG_INFO << "Fuse kext not yet loadable";
    return;
  }
  LUM_LOG_INFO << "Fuse kext is loadable, closing window";
  stopTimer();
  if (auto w = window()) {
    w->close();  // not the close button: nothing to confirm
  }
}

void KextInstallViewController::doOpenPush() {
  // The parsed result is only a check; the original string is what gets opened.
  if (!kp::UrlComponents::parse(kSecurityPreferences)) {
    LUM_LOG_ERROR << "Failed to open System Preferences.";
    return;
  }
  if (!kpui::Workspace::shared().openURL(kSecurityPreferences)) {
    LUM_LOG_ERROR << "Failed to open " << kSecurityPreferences;
  }
}

bool KextInstallViewController::windowShouldClose() {
  // Cancel returns before the timer is stopped, so polling goes on behind the window that stays.
  if (!KextQuitAlert::promptForQuit(context_)) {
    return false;
  }
  stopTimer();
  quitApplication(context_);
  return true;
}

void KextInstallWindowController::windowDidLoad() {
  if (const auto& w = window()) {
    // Centring must come first, since it would undo the shift: an origin centred at y = 500 ends
    // at 280.
    w->center();
    w->moveFrameOrigin(0, -220);
  }
}

std::shared_ptr<KextInstallWindowController> instantiateKextInstallWindowController(
    std::weak_ptr<AppContext> context) {
  auto window = kpui::Window::create("kextWindow");
  // The title must be set before the context is moved into the view controller, which leaves this
  // one empty.
  window->setTitle(appName(context));
  auto controller = std::make_shared<KextInstallWindowController>(
      window, std::make_shared<KextInstallViewController>(std::move(context)));
  controller->windowDidLoad();
  return controller;
}

bool KextQuitAlert::promptForQuit(const std::weak_ptr<AppContext>& context) {
  LUM_LOG_INFO << "Prompt for quit";
  auto alert = makeNSAlertAdapter();
  alert->setMessageText(
      localizedFormat("Quit %@",
                      "Title of the confirmation dialog seen after the user closes the kext "
                      "load dialog with %@ replaced with application name",
                      {appName(context)}));
  alert->setInformativeText(localizedFormat(
      "Are you sure you want to quit and cancel installation? Without enabling the system extension, %@ "
      "cannot "
      "run on your computer.",
      "Descriptive text for quit on window close dialog, explains the effect of quitting at this point, "
      "replacing %@ with application name",
      {appName(context)}));
  alert->setWindowAccessibilityIdentifier("KextQuitAlert");
  // The order of the buttons decides their return codes: Cancel is kFirstButtonReturn and Quit is
  // one more. Swapping them would turn Cancel into a quit.
  alert->addButton(localizedString("Cancel", "Title of the Cancel Button"));
  alert->addButton(localizedString("Quit", "Title of the Quit button"));
  return alert->runModal() == AlertProtocol::kFirstButtonReturn + 1;
}

KextRestartController::KextRestartController(std::weak_ptr<AppContext> context)
    : context_(std::move(context)), window_(kpui::Window::create("KextRestart")) {
  // Reads the member, because the parameter has been moved from by now.
  window_->setTitle(appName(context_));
}

std::shared_ptr<KextRestartController> KextRestartController::create(std::weak_ptr<AppContext> context) {
  // make_shared cannot reach the private constructor. windowDidLoad runs only once the shared_ptr
  // exists, as it calls shared_from_this.
  std::shared_ptr<KextRestartController> controller(new KextRestartController(std::move(context)));
  controller->windowDidLoad();
  return controller;
}

void KextRestartController::windowDidLoad() {
  std::weak_ptr<KextRestartController> weak = shared_from_this();
  // A strong capture would form a cycle, as the controller owns the window and the window holds
  // this block. The context is captured separately so that the text does not depend on the
  // controller.
  window_->setContent([weak, context = context_] {
    return kpui::Node(kpui::kind::kVStack, "KextRestartView")
        .child(kpui::label("KextRestartText",
                           localizedFormat("%@ could not load its system extension. Restart your Mac to "
                                           "finish the installation.",
                                           "Text of the window that offers a restart to load the system "
                                           "extension, %@ is the application name",
                                           {appName(context)}))
                   .prop("wraps", "true"))
        .child(kpui::button("KextRestartNowButton",
                            localizedString("Restart Now", "Button of the window that restarts the Mac"),
                            [weak] {
                              if (auto self = weak.lock()) {
                                self->restartNow();
                              }
                            }));
  });
  window_->setShouldClose([weak] {
    auto self = weak.lock();
    return !self || self->windowShouldClose();
  });
}

void KextRestartController::showWindow() {
  window_->show();
}

void KextRestartController::restartNow() {
  LUM_LOG_INFO << "Restart now";
  if (auto script = kpui::AppleScript::create(kRestartScript)) {
    script->execute();  // its outcome changes nothing here
  } else {
    LUM_LOG_ERROR << "Failed to compile script " << kRestartScript;
  }
  // Reached even when the script did not compile; the user then has to restart by hand.
  window_->close();
}

bool KextRestartController::windowShouldClose() {
  quitApplication(context_);
  return true;
}

}  // namespace kiv::ui
