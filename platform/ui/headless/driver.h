// A test's hand on a running application's headless view layer, through its driver socket
// ($KIV_UI_DRIVER of that process).
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace kiv::platform::ui::uitest {

// Not thread-safe: one request at a time. Throws std::runtime_error when the connection fails or
// the application ends.
class Driver {
 public:
  // Connects, trying again until the socket accepts or `timeout` passes (the application may still
  // be starting); checks that the application runs as our uid.
  explicit Driver(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // {"active", "windows": [...front first], "alerts": [...]} (Application::tree()).
  nlohmann::json tree();
  // Whether a control with the identifier was found and pressed; "alert.button.<n>" and
  // "alert.link.<n>" press the addressed alert's visible button n or click its link n.
  bool click(const std::string& accessibilityId);
  // Presses visible button n (0 = first) of the innermost modal alert, else of the front
  // windowed one.
  bool answerAlert(int button);
  // Sets a visible, enabled check box of that alert (its suppression check box included), else of
  // the front-most window showing it, by accessibility identifier.
  bool check(const std::string& accessibilityId, bool on = true);
  // Moves the application's manual clock (it runs with KIV_DISPATCH_CLOCK=manual); false without
  // one. The timers that fall due run after the answer, on the application's threads.
  bool advanceClock(std::chrono::milliseconds by);
  // Plays the page of a headless web view (FakeWebView::drive); `request` without its "op".
  nlohmann::json web(nlohmann::json request);
  // A control's inputs; each true once the control was found, its effect following on the
  // application's main thread. `type` replaces a text field's text as a user typing would.
  bool type(const std::string& accessibilityId, const std::string& text);
  // "up", "down", "escape" or "return" in a text field.
  bool key(const std::string& accessibilityId, const std::string& key);
  bool select(const std::string& accessibilityId, int row);
  bool scrollToEnd(const std::string& accessibilityId);
  // Confirms a path in the running open panel; false when none runs or it refused the path (its
  // message is then in the tree's "panels").
  bool choosePanel(const std::string& path, bool directory = true);
  bool cancelPanel();
  // Any input by name ("doubleClick", "menu", ...).
  bool input(const std::string& accessibilityId, const std::string& name, const std::string& argument);
  // Any other request, {"op": op} plus the fields of `fields`; the reply as it came.
  nlohmann::json call(const std::string& op, nlohmann::json fields = nlohmann::json::object());

 private:
  nlohmann::json request(const nlohmann::json& message);

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace kiv::platform::ui::uitest
