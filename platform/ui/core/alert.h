// A plain modal alert: a message, an informative text and buttons; runModal() waits for an answer.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kiv::platform::ui {

// Main thread only.
class Alert {
 public:
  // runModal()'s answer for the first button; the n-th button answers kFirstButtonReturn + n.
  static constexpr int kFirstButtonReturn = 1000;
  // runModal()'s answer when the modal loop was aborted (the application is terminating).
  static constexpr int kModalResponseAbort = -1001;

  std::string messageText;
  std::string informativeText;

  // Buttons in the order added; an alert without any shows one "OK" button.
  void addButton(std::string title) { buttons_.push_back(std::move(title)); }
  const std::vector<std::string>& buttons() const { return buttons_; }

  // Shows the alert and runs the main run loop (nested) until a button is pressed or the
  // application terminates; other work of the main thread goes on meanwhile.
  int runModal();

  // {"messageText", "informativeText", "buttons"}.
  nlohmann::json toJson() const;

 private:
  std::vector<std::string> buttons_;
};

}  // namespace kiv::platform::ui
