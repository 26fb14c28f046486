// The application object of the view layer: runs the main run loop, tells its delegate of the
// launch and of the termination, keeps the shown windows and alerts, and answers what a test
// driver asks of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/dispatch/runloop.h"

namespace kiv::platform::ui {

class Alert;
class Menu;
class MenuItem;
class Popover;
class StatusItem;
class Window;

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual void applicationDidFinishLaunching() {}
  virtual void applicationWillTerminate() {}
};

// One per process. shared() is first called on the main thread (the thread that later calls
// run()): the application runs everything of the view layer on that thread's run loop. Unless
// said, operations are for the main thread only.
class Application {
 public:
  static Application& shared();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Held strongly for the life of the process.
  void setDelegate(std::shared_ptr<ApplicationDelegate> delegate) { delegate_ = std::move(delegate); }
  const std::shared_ptr<ApplicationDelegate>& delegate() const { return delegate_; }

  // Keeps the arguments, calls applicationDidFinishLaunching from the run loop and runs it until
  // terminate(); returns the exit status (0).
  int run(int argc, char** argv);
  const std::vector<std::string>& arguments() const { return arguments_; }

  // applicationWillTerminate, then run() returns 0; only the first call does anything. Any thread
  // (handed to the main thread).
  void terminate();
  bool isTerminating() const { return terminating_; }

  // Any thread.
  bool isMainThread() const { return mainLoop_->isCurrent(); }
  void performOnMain(std::function<void()> task) { mainLoop_->perform(std::move(task)); }
  void performOnMainAndWait(const std::function<void()>& task) { mainLoop_->performAndWait(task); }
  kiv::platform::dispatch::RunLoop& mainLoop() { return *mainLoop_; }

  // Makes the application active and asks a drawing backend to bring its front window forward
  // (in front of other applications' windows too).
  void activate(bool ignoringOtherApps);
  bool isActive() const { return active_; }
  // How often activate() was asked; a backend brings the front window forward when it grows.
  std::uint64_t activationCount() const { return activations_; }
  // A backend that learns that the user switched to or away from the application says so here.
  void setActive(bool active);
  // Called on the main thread after each change of isActive(), in the order added (the application
  // became active or resigned); kept for the life of the application.
  void onActiveChanged(std::function<void(bool active)> observer) {
    activeObservers_.push_back(std::move(observer));
  }

  // The shown windows, front last.
  const std::vector<std::shared_ptr<Window>>& windows() const { return windows_; }
  // The other shown surfaces, as tree() lists them, for a backend that draws them.
  const std::vector<std::shared_ptr<Alert>>& alertWindows() const { return alertWindows_; }
  std::vector<Alert*> modalAlerts() const;  // innermost last
  std::vector<std::shared_ptr<StatusItem>> statusItems() const;
  const std::vector<std::shared_ptr<Menu>>& menus() const { return menus_; }
  // The application's main menu (the menu bar's menus while the application is active); null
  // until one is set.
  void setMainMenu(std::shared_ptr<Menu> menu) { mainMenu_ = std::move(menu); }
  const std::shared_ptr<Menu>& mainMenu() const { return mainMenu_; }
  // The main menu's item whose key equivalent the keys are ("cmd+o"), while it and every item
  // above it is enabled and shown; null when there is none.
  std::shared_ptr<MenuItem> mainMenuItemWithKey(const std::string& keys) const;
  const std::vector<std::shared_ptr<Popover>>& popovers() const { return popovers_; }
  // The alert that answerAlert() and check() address, or nullptr.
  Alert* addressedAlert() const;

  // A drawing backend's observer, told (main thread) whenever a surface is shown or closed and
  // whenever an owner calls setNeedsDisplay() after changing what a content function returns.
  // The observer should only schedule its drawing: it is told from inside these changes.
  void onNeedsDisplay(std::function<void()> observer) { needsDisplay_ = std::move(observer); }
  void setNeedsDisplay() {
    if (needsDisplay_) {
      needsDisplay_();
    }
  }

  // The effective appearance of the application's views: dark when the desktop prefers dark. A
  // drawing backend sets it; a change redraws every surface, so content functions that read it
  // switch with it (main thread).
  bool isDarkAppearance() const { return darkAppearance_; }
  void setDarkAppearance(bool dark) {
    if (dark != darkAppearance_) {
      darkAppearance_ = dark;
      setNeedsDisplay();
    }
  }

  // What a test driver sees and does (main thread).
  // {"active", "dark", "windows": [visible windows, front first], "alerts": [shown alerts: windowed ones
  // back to front, then modal ones, innermost last; the last is the one the driver addresses],
  // "statusItems": [...], "menus": [open menus], "popovers": [shown pop-overs, oldest first],
  // "announcements": [...], "mainMenu": the main menu, when there is one}.
  nlohmann::json tree() const;
  // Queues the "click" action of the first node with the identifier in the front-most window that
  // has one, to run next on the main thread; "alert.button.<n>" presses button n of the addressed
  // alert at once, "alert.link.<n>" clicks its n-th link at once. False when there is no such
  // control. A status item's identifier clicks the item; "menu.tag.<n>" or a menu item's identifier
  // chooses that item of the open menu; "shortcut.<keys>" presses a registered global shortcut;
  // other identifiers are also looked for in the shown pop-overs, newest first;
  // "window.close.<identifier>" presses that shown window's close button (refused when the window
  // has none: no kClosable in its style mask, or the button hidden); "mainMenu.<identifier>"
  // chooses that item of the main menu while it and every item above it is enabled and shown;
  // "key.<name>" presses the key (such as "return") in the key window: the first control whose
  // "keyboardShortcut" it is, else the main menu's item with that key equivalent.
  bool click(const std::string& accessibilityId);
  // Queues the input `name` of the first node with the identifier (front-most pop-over, then
  // window) with the argument, to run next on the main thread: a text field's "type" or "key", a
  // table's "select", "scrollToEnd", ... False when no such node or input is shown, and for a
  // radio group's "select" of a disabled or missing row.
  bool input(const std::string& accessibilityId, const std::string& name, const std::string& argument);
  // Presses visible button n (0 = first) of the addressed alert (the innermost modal one, else
  // the front windowed one); false when there is none or no such button.
  bool answerAlert(int button);
  // Sets a check box of the addressed alert (its suppression check box included) by accessibility
  // identifier, else one of the front-most window showing it (its click queued when the box is not
  // in that state); false when there is no such visible and enabled box.
  bool check(const std::string& accessibilityId, bool on);

  // An accessibility announcement for the main window, as a screen reader would speak it; the
  // last ones are kept for the tree ("announcements": [{"text", "priority"}], oldest first).
  void announce(std::string text, int priority);
  // A backend that passes announcements on to assistive technologies: told of each one, after it
  // was kept, on the main thread.
  void onAnnounce(std::function<void(const std::string& text, int priority)> observer) {
    announceObserver_ = std::move(observer);
  }

  // Ends the modal loop running at the time of the call, if any, so that its runModal() answers
  // Alert::kModalResponseAbort; a loop that starts later is not affected. Any thread.
  void abortModal();

  // For Window and Alert.
  void windowShown(const std::shared_ptr<Window>& window);
  void windowClosed(const Window& window);
  int runModal(Alert& alert);
  void showAlertWindow(const std::shared_ptr<Alert>& alert);
  // Takes a windowed alert down without an answer (its completion is not called).
  void dismissAlertWindow(Alert& alert);
  // For StatusItem, Menu and Popover.
  void statusItemAdded(const std::shared_ptr<StatusItem>& item);
  void statusItemRemoved(const StatusItem& item);
  void menuOpened(const std::shared_ptr<Menu>& menu);
  void menuClosed(const Menu& menu);
  void popoverShown(const std::shared_ptr<Popover>& popover);
  void popoverClosed(const Popover& popover);

 private:
  Application();

  struct Modal {
    Alert* alert;
    std::uint64_t id;
    int response;
    bool answered;
  };

  void pressAlertButton(Alert& alert, int response);

  std::shared_ptr<kiv::platform::dispatch::RunLoop> mainLoop_;
  std::shared_ptr<ApplicationDelegate> delegate_;
  std::vector<std::string> arguments_;
  std::atomic<bool> terminating_{false};
  bool active_ = false;
  bool darkAppearance_ = false;
  std::uint64_t activations_ = 0;
  std::vector<std::shared_ptr<Window>> windows_;      // front last
  std::vector<Modal*> modals_;                        // innermost last
  std::vector<std::shared_ptr<Alert>> alertWindows_;  // front last
  std::vector<std::weak_ptr<StatusItem>> statusItems_;
  std::vector<std::shared_ptr<Menu>> menus_;  // open menus, newest last
  std::shared_ptr<Menu> mainMenu_;
  std::vector<std::shared_ptr<Popover>> popovers_;          // shown pop-overs, newest last
  std::vector<std::pair<std::string, int>> announcements_;  // the newest last
  std::function<void()> needsDisplay_;
  std::function<void(const std::string&, int)> announceObserver_;
  std::vector<std::function<void(bool)>> activeObservers_;
  std::uint64_t lastModalId_ = 0;
  // The innermost running modal loop's id, 0 when none runs; read by abortModal() on any thread.
  std::atomic<std::uint64_t> innermostModal_{0};
};

}  // namespace kiv::platform::ui
