/*
 * Runs the main loop and keeps lists of what is on screen, newest last, so that the back of the
 * window list is the front-most window. Modal alerts nest run loops: an answer is stored in the
 * alert's Modal record and the loop is stopped, which lets runModal() return it. Drivers act
 * through click(), check() and input(), which search these lists by identifier, and read the state
 * with tree(). Actions of controls in windows and pop-overs are queued with performOnMain(), so a
 * true result means that the press was accepted, not that its action has finished.
 */
#include "platform/ui/core/application.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/ui/core/alert.h"
#include "platform/ui/core/globalshortcut.h"
#include "platform/ui/core/menu.h"
#include "platform/ui/core/popover.h"
#include "platform/ui/core/radiogroup.h"
#include "platform/ui/core/statusitem.h"
#include "platform/ui/core/window.h"

namespace kiv::platform::ui {

Application& Application::shared() {
  static Application* application = new Application;  // never destroyed: threads may ask late
  return *application;
}

// Takes the run loop current at construction, which happens in the first call of shared(). That
// first call therefore has to come from the main thread.
Application::Application() : mainLoop_(dispatch::RunLoop::current()) {}

int Application::run(int argc, char** argv) {
  if (!isMainThread()) {
    std::fprintf(stderr, "ERROR: Application::run off the main thread\n");
    std::abort();
  }
  arguments_.assign(argv, argv + argc);
  // Cleared so that the loop can be run again after an earlier terminate().
  terminating_ = false;
  // Queued ahead of run(), so the delegate is called from inside the loop and can already open
  // windows or modal alerts. The flag is tested again at that point, because terminate() may have
  // come first.
  mainLoop_->perform([this] {
    if (delegate_ && !terminating_) {
      delegate_->applicationDidFinishLaunching();
    }
  });
  mainLoop_->run();
  return 0;
}

void Application::terminate() {
  if (!isMainThread()) {
    // Calls itself again on the main thread, so the delegate and the loop are not touched from
    // elsewhere.
    performOnMain([this] { terminate(); });
    return;
  }
  // The exchange lets a single call through; a repeated one, even from within
  // applicationWillTerminate(), returns here.
  if (terminating_.exchange(true)) {
    return;
  }
  if (delegate_) {
    delegate_->applicationWillTerminate();
  }
  // With modal alerts up this ends the innermost loop; each runModal() then sees the flag and
  // stops the loop around it.
  mainLoop_->stop();
}

// The argument has no effect. Every call is counted, even when the application is active already,
// whereas setActive() tells observers about changes alone.
void Application::activate(bool) {
  ++activations_;
  setActive(true);
  setNeedsDisplay();
}

void Application::setActive(bool active) {
  if (active == active_) {
    return;
  }
  // Changed before the observers run, so one that asks for the state sees the new one.
  active_ = active;
  for (const auto& observer : activeObservers_) {
    observer(active);
  }
  setNeedsDisplay();
}

void Application::windowShown(const std::shared_ptr<Window>& window) {
  // Removing the window first means that showing it again moves it to the front and does not list
  // it twice.
  windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
  windows_.push_back(window);
  setNeedsDisplay();
}

void Application::windowClosed(const Window& window) {
  windows_.erase(std::remove_if(windows_.begin(), windows_.end(),
                                [&](const std::shared_ptr<Window>& w) { return w.get() == &window; }),
                 windows_.end());
  setNeedsDisplay();
}

int Application::runModal(Alert& alert) {
  // The record lives in this stack frame and modals_ points to it, so it has to be taken off the
  // list before the return. The response starts as the abort answer, which is what the caller gets
  // when the application terminates before a button is pressed. Ids start above 0, as 0 stands for
  // no modal alert.
  Modal modal{&alert, ++lastModalId_, Alert::kModalResponseAbort, false};
  modals_.push_back(&modal);
  innermostModal_ = modal.id;
  setNeedsDisplay();
  // A stop() that ends this nested loop may have been meant for the outer one (terminate()) or an
  // outer modal loop: then that loop is stopped again below.
  while (!modal.answered && !terminating_) {
    mainLoop_->run();
  }
  modals_.erase(std::find(modals_.begin(), modals_.end(), &modal));
  innermostModal_ = modals_.empty() ? 0 : modals_.back()->id;
  setNeedsDisplay();
  // Suppose the outer alert is answered while an inner one is up. The stop ends the inner loop,
  // which runs again because its own alert is unanswered. Once the inner alert is done, this finds
  // the outer one answered and stops its loop too.
  if (terminating_ || (!modals_.empty() && modals_.back()->answered)) {
    mainLoop_->stop();
  }
  return modal.response;
}

void Application::showAlertWindow(const std::shared_ptr<Alert>& alert) {
  alertWindows_.erase(std::remove(alertWindows_.begin(), alertWindows_.end(), alert), alertWindows_.end());
  // The list shares ownership, so the alert stays alive while it is up even if its creator lets go
  // of it.
  alertWindows_.push_back(alert);
  setNeedsDisplay();
}

void Application::statusItemAdded(const std::shared_ptr<StatusItem>& item) {
  statusItems_.push_back(item);
  setNeedsDisplay();
}

void Application::statusItemRemoved(const StatusItem& item) {
  std::erase_if(statusItems_, [&](const std::weak_ptr<StatusItem>& i) {
    auto locked = i.lock();
    // Entries whose item no longer exists are cleared out along the way.
    return !locked || locked.get() == &item;
  });
  setNeedsDisplay();
}

void Application::menuOpened(const std::shared_ptr<Menu>& menu) {
  std::erase(menus_, menu);
  menus_.push_back(menu);
  setNeedsDisplay();
}

void Application::menuClosed(const Menu& menu) {
  std::erase_if(menus_, [&](const std::shared_ptr<Menu>& m) { return m.get() == &menu; });
  setNeedsDisplay();
}

void Application::popoverShown(const std::shared_ptr<Popover>& popover) {
  std::erase(popovers_, popover);
  popovers_.push_back(popover);
  setNeedsDisplay();
}

void Application::popoverClosed(const Popover& popover) {
  std::erase_if(popovers_, [&](const std::shared_ptr<Popover>& p) { return p.get() == &popover; });
  setNeedsDisplay();
}

void Application::abortModal() {
  // Off the main thread just this id is read; modals_ is left to the queued part. That part looks
  // the id up again: if alert 4 was answered meanwhile and alert 5 opened, nothing matches and
  // alert 5 stays up.
  const std::uint64_t id = innermostModal_;
  if (id == 0) {
    return;
  }
  performOnMain([this, id] {
    for (Modal* modal : modals_) {
      if (modal->id == id && !modal->answered) {
        modal->answered = true;
        modal->response = Alert::kModalResponseAbort;
        mainLoop_->stop();
        return;
      }
    }
  });
}

// Outermost first. The pointers are good only while the matching runModal() calls are still
// running.
std::vector<Alert*> Application::modalAlerts() const {
  std::vector<Alert*> alerts;
  for (const Modal* modal : modals_) {
    alerts.push_back(modal->alert);
  }
  return alerts;
}

std::vector<std::shared_ptr<StatusItem>> Application::statusItems() const {
  std::vector<std::shared_ptr<StatusItem>> items;
  for (const auto& weak : statusItems_) {
    if (auto item = weak.lock()) {
      items.push_back(std::move(item));
    }
  }
  return items;
}

// A modal alert takes precedence over alert windows, even over one shown after it.
Alert* Application::addressedAlert() const {
  if (!modals_.empty()) {
    return modals_.back()->alert;
  }
  return alertWindows_.empty() ? nullptr : alertWindows_.back().get();
}

// Handles both ways of showing an alert. For a modal one it stores the answer and stops the loop,
// leaving the rest to runModal(); the first answer stands. For an alert window it takes the alert
// down and then calls its completion.
void Application::pressAlertButton(Alert& alert, int response) {
  for (Modal* modal : modals_) {
    if (modal->alert == &alert) {
      if (!modal->answered) {
        modal->response = response;
        modal->answered = true;
        mainLoop_->stop();
      }
      return;
    }
  }
  auto it = std::find_if(alertWindows_.begin(), alertWindows_.end(),
                         [&](const std::shared_ptr<Alert>& a) { return a.get() == &alert; });
  if (it == alertWindows_.end()) {
    return;
  }
  const std::shared_ptr<Alert> keep = *it;  // the completion may release the caller's reference
  alertWindows_.erase(it);
  keep->visible_ = false;
  setNeedsDisplay();
  // Taken out before the call, so a completion that shows the alert again with a new completion
  // does not have that one cleared afterwards.
  auto completion = std::move(keep->completion_);
  keep->completion_ = nullptr;
  if (completion) {
    completion(response);
  }
}

// Takes the alert down without calling its completion. Modal alerts are not in this list, so for
// them it does nothing.
void Application::dismissAlertWindow(Alert& alert) {
  auto it = std::find_if(alertWindows_.begin(), alertWindows_.end(),
                         [&](const std::shared_ptr<Alert>& a) { return a.get() == &alert; });
  if (it == alertWindows_.end()) {
    return;
  }
  const std::shared_ptr<Alert> keep = *it;
  alertWindows_.erase(it);
  keep->visible_ = false;
  keep->completion_ = nullptr;
  setNeedsDisplay();
}

bool Application::answerAlert(int button) {
  Alert* alert = addressedAlert();
  if (!alert) {
    return false;
  }
  // An answered alert stays listed until its runModal() returns. A second press in that interval
  // is reported as refused, since pressAlertButton() would ignore it.
  if (!modals_.empty() && modals_.back()->answered) {
    return false;
  }
  const auto response = alert->responseForVisibleButton(button);
  if (!response) {
    return false;
  }
  pressAlertButton(*alert, *response);
  return true;
}

bool Application::check(const std::string& accessibilityId, bool on) {
  Alert* alert = addressedAlert();
  if (alert && alert->check(accessibilityId, on)) {
    return true;
  }
  // A check box of the front-most window that shows it: pressed (later, as a click) only when it
  // is not in the asked state already.
  for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
    // The node found below points into this tree, so the tree has to be kept while the node is in
    // use.
    const Node content = (*it)->content();
    const Node* node = content.find(accessibilityId);
    if (!node) {
      continue;
    }
    const auto action = node->actions.find("click");
    // The first window from the front that has the identifier decides: if its control is no check
    // box or has no click action, the windows behind it are not tried.
    if (node->kind != kind::kCheckBox || action == node->actions.end() || !action->second) {
      return false;
    }
    const auto state = node->props.find("state");
    // A box without a "state" counts as off. Asked for on, a box in state "on" is left alone, and
    // one without a state is clicked; both give true.
    if ((state != node->props.end() && state->second == "on") != on) {
      performOnMain(action->second);
    }
    return true;
  }
  return false;
}

namespace {

// The main menu's first item that `wanted` takes, while it and every item above it is enabled
// and shown.
std::shared_ptr<MenuItem> chosenInMainMenu(const Menu& menu,
                                           const std::function<bool(const MenuItem&)>& wanted) {
  // Skipping a disabled or hidden item skips its submenu with it. An item that has a submenu is
  // searched but not offered to `wanted` itself.
  for (const auto& item : menu.items()) {
    if (!item->enabled || item->hidden || item->isSeparator) {
      continue;
    }
    if (item->submenu) {
      if (auto found = chosenInMainMenu(*item->submenu, wanted)) {
        return found;
      }
    } else if (wanted(*item)) {
      return item;
    }
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<MenuItem> Application::mainMenuItemWithKey(const std::string& keys) const {
  // An empty string is turned away here, so it cannot match an item whose key equivalent is empty.
  if (!mainMenu_ || keys.empty()) {
    return nullptr;
  }
  return chosenInMainMenu(*mainMenu_, [&keys](const MenuItem& item) { return item.keyEquivalent == keys; });
}

nlohmann::json Application::tree() const {
  auto windows = nlohmann::json::array();
  // Walked backwards, so the front-most window comes first.
  for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
    windows.push_back((*it)->toJson());
  }
  // Alert windows come first, then modal alerts from the outside in. The last entry is thus the
  // alert that addressedAlert() picks.
  auto alerts = nlohmann::json::array();
  for (const auto& alert : alertWindows_) {
    alerts.push_back(alert->toJson());
  }
  for (const Modal* modal : modals_) {
    alerts.push_back(modal->alert->toJson());
  }
  auto items = nlohmann::json::array();
  for (const auto& weak : statusItems_) {
    if (auto item = weak.lock()) {
      items.push_back(item->toJson());
    }
  }
  auto menus = nlohmann::json::array();
  for (const auto& menu : menus_) {
    menus.push_back(menu->toJson());
  }
  auto popovers = nlohmann::json::array();
  for (const auto& popover : popovers_) {
    popovers.push_back(popover->toJson());
  }
  auto announcements = nlohmann::json::array();
  for (const auto& [text, priority] : announcements_) {
    announcements.push_back({{"text", text}, {"priority", priority}});
  }
  nlohmann::json tree{{"active", active_},    {"dark", darkAppearance_},       {"windows", windows},
                      {"alerts", alerts},     {"statusItems", items},          {"menus", menus},
                      {"popovers", popovers}, {"announcements", announcements}};
  if (mainMenu_) {
    tree["mainMenu"] = mainMenu_->toJson();
  }
  return tree;
}

void Application::announce(std::string text, int priority) {
  constexpr std::size_t kKeptAnnouncements = 100;
  // Keeps the latest 100: the 101st pushes out the oldest.
  if (announcements_.size() >= kKeptAnnouncements) {
    announcements_.erase(announcements_.begin());
  }
  announcements_.emplace_back(std::move(text), priority);
  if (announceObserver_) {
    // Passes the stored text, because the parameter has been moved from.
    announceObserver_(announcements_.back().first, priority);
  }
}

bool Application::input(const std::string& accessibilityId, const std::string& name,
                        const std::string& argument) {
  if (Alert* alert = addressedAlert(); alert && alert->input(accessibilityId, name, argument)) {
    return true;
  }
  // Has three outcomes: nothing when no holder has the identifier, so the search goes on
  // elsewhere; false when the control is found but does not take the input, which ends the search;
  // true when the input was queued.
  const auto inputIn = [&](const auto& holders) -> std::optional<bool> {
    for (auto it = holders.rbegin(); it != holders.rend(); ++it) {
      const Node content = (*it)->content();
      const Node* node = content.find(accessibilityId);
      if (!node) {
        continue;
      }
      auto found = node->inputs.find(name);
      if (found == node->inputs.end() || !found->second) {
        return false;
      }
      // Tested now because the handler runs later, when its refusal could no longer reach the
      // caller.
      if (node->kind == kind::kRadioGroup && name == "select" && !radioGroupAccepts(*node, argument)) {
        return false;  // a disabled row, or none
      }
      // Handler and argument are captured by value, as the content tree is gone by the time this
      // runs.
      performOnMain([input = found->second, argument] { input(argument); });
      return true;
    }
    return std::nullopt;
  };
  if (const auto done = inputIn(popovers_)) {
    return *done;
  }
  const auto windows = windows_;
  return inputIn(windows).value_or(false);
}

namespace {

// The first node of the tree (depth first) whose "keyboardShortcut" is `key`.
const Node* nodeWithKeyEquivalent(const Node& node, const std::string& key) {
  // A node is tested before its children, so a container wins over a control inside it.
  if (const auto it = node.props.find("keyboardShortcut"); it != node.props.end() && it->second == key) {
    return &node;
  }
  for (const Node& child : node.children) {
    if (const Node* found = nodeWithKeyEquivalent(child, key)) {
      return found;
    }
  }
  return nullptr;
}

}  // namespace

// Tries the kinds of target in a fixed order: alert buttons and links, shortcuts, status items,
// main menu, key equivalents, the open menu, pop-overs, windows and last the close buttons. The
// prefixes for alerts, shortcuts, the main menu and keys settle the matter, so a window control
// whose identifier starts with one of them cannot be reached here.
bool Application::click(const std::string& accessibilityId) {
  static const std::string kAlertButton = "alert.button.";
  static const std::string kAlertLink = "alert.link.";
  auto numberAfter = [&](const std::string& prefix) -> std::optional<int> {
    const std::string number = accessibilityId.substr(prefix.size());
    // At most three digits, which keeps stoi() within range: "alert.button.12" gives 12, while
    // "alert.button.1234" and "alert.button.x" give nothing.
    if (number.empty() || number.size() > 3 || number.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    return std::stoi(number);
  };
  if (accessibilityId.rfind(kAlertButton, 0) == 0) {
    const auto n = numberAfter(kAlertButton);
    // Answered at once and not queued, so the result tells whether the alert had such a button.
    return n && answerAlert(*n);
  }
  if (accessibilityId.rfind(kAlertLink, 0) == 0) {
    const auto n = numberAfter(kAlertLink);
    Alert* alert = addressedAlert();
    if (!n || !alert || static_cast<std::size_t>(*n) >= alert->links().size()) {
      return false;
    }
    // At once: a link opens or reveals something, it never runs a modal loop.
    return alert->clickLink(*n);
  }
  if (accessibilityId.rfind("shortcut.", 0) == 0) {
    const std::string keys = accessibilityId.substr(9);
    if (!GlobalShortcut::shared().isRegistered(keys)) {
      return false;
    }
    performOnMain([keys] { GlobalShortcut::shared().press(keys); });
    return true;
  }
  for (const auto& weak : statusItems_) {
    auto item = weak.lock();
    if (item && item->accessibilityId() == accessibilityId) {
      // The captured pointer keeps the item alive until the click runs.
      performOnMain([item] { item->performClick(); });
      return true;
    }
  }
  static const std::string kMainMenu = "mainMenu.";
  if (accessibilityId.rfind(kMainMenu, 0) == 0) {
    const std::string id = accessibilityId.substr(kMainMenu.size());
    const auto item =
        mainMenu_
            ? chosenInMainMenu(*mainMenu_, [&id](const MenuItem& item) { return item.accessibilityId == id; })
            : nullptr;
    if (!item || !item->action) {
      return false;
    }
    performOnMain(item->action);
    return true;
  }
  if (accessibilityId.rfind("key.", 0) == 0) {
    // The key window's control with that key equivalent; a disabled one has no action to press.
    const std::string key = accessibilityId.substr(4);
    if (key.empty() || windows_.empty()) {
      return false;
    }
    const Node content = windows_.back()->content();
    const Node* node = nodeWithKeyEquivalent(content, key);
    // The main menu is asked only when no control of the key window has the key. A control that
    // has it but no click action ends the search with false.
    if (!node) {
      // Else the main menu's item with that key equivalent.
      const auto item = mainMenuItemWithKey(key);
      if (!item || !item->action) {
        return false;
      }
      performOnMain(item->action);
      return true;
    }
    const auto action = node->actions.find("click");
    if (action == node->actions.end() || !action->second) {
      return false;
    }
    performOnMain(action->second);
    return true;
  }
  // Looks at the menu opened last and no other. An identifier it does not know falls through to
  // pop-overs and windows.
  if (!menus_.empty()) {
    const std::shared_ptr<Menu> menu = menus_.back();
    std::shared_ptr<MenuItem> item;
    if (accessibilityId.rfind("menu.tag.", 0) == 0) {
      const std::string number = accessibilityId.substr(9);
      // Nine digits at most, so the conversion cannot overflow: "menu.tag.42" looks for tag 42.
      if (!number.empty() && number.size() < 10 &&
          number.find_first_not_of("0123456789") == std::string::npos) {
        item = menu->findItem(static_cast<std::int64_t>(std::stoll(number)));
      }
    } else {
      item = menu->findItem(accessibilityId);
    }
    if (item) {
      if (!item->enabled || item->hidden || item->isSeparator || item->submenu) {
        return false;
      }
      // Menu and item are both captured, so they outlive a close of the menu before the choice
      // runs.
      performOnMain([menu, item] { menu->choose(item); });
      return true;
    }
  }
  // The front-most pop-over or window holding the control; its click action runs later, so
  // that the caller hears of the press before an action that runs a modal loop ends.
  const auto pressIn = [&](const auto& holders) -> std::optional<bool> {
    for (auto it = holders.rbegin(); it != holders.rend(); ++it) {
      const Node content = (*it)->content();
      const Node* node = content.find(accessibilityId);
      if (!node) {
        continue;
      }
      auto action = node->actions.find("click");
      // As in input(), a control found without an action ends the search with false; holders
      // behind it are not tried.
      if (action == node->actions.end() || !action->second) {
        return false;
      }
      performOnMain(action->second);
      return true;
    }
    return std::nullopt;
  };
  // Pop-overs come before windows, so a control in a pop-over wins over one with the same
  // identifier in a window.
  if (const auto pressed = pressIn(popovers_)) {
    return *pressed;
  }
  const auto windows = windows_;  // an action may close or open windows
  if (const auto pressed = pressIn(windows)) {
    return *pressed;
  }
  // A window's close button, by the window's identifier.
  const std::string closePrefix = "window.close.";
  // Reached when no control has this identifier. The window must be closable and show its close
  // button, so a driver cannot close what a user could not; other windows with the same identifier
  // are still tried.
  if (accessibilityId.rfind(closePrefix, 0) == 0) {
    const std::string identifier = accessibilityId.substr(closePrefix.size());
    for (const auto& window : windows) {
      if (window->identifier() == identifier && (window->styleMask() & Window::kClosable) != 0 &&
          !window->isStandardButtonHidden(Window::StandardButton::close)) {
        performOnMain([window] { window->performClose(); });
        return true;
      }
    }
  }
  return false;
}

}  // namespace kiv::platform::ui
