// A small interface over the platform's alert, through which the prompt queue builds, runs and
// cancels its alerts; NSAlertAdapter is its one implementation (warning style).
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace kiv::ui {

// Main thread only, except cancel().
class AlertProtocol {
 public:
  // runModal()'s answers: the n-th button added answers kFirstButtonReturn + n.
  static constexpr int kFirstButtonReturn = 1000;
  // runModal()'s answer after cancel() aborted the modal loop.
  static constexpr int kModalResponseAbort = -1001;

  virtual ~AlertProtocol() = default;

  // The accessibility identifier of the alert's window; nullopt clears it.
  virtual void setWindowAccessibilityIdentifier(std::optional<std::string> identifier) = 0;
  virtual std::string messageText() const = 0;
  virtual void setMessageText(std::string text) = 0;
  virtual std::string informativeText() const = 0;
  virtual void setInformativeText(std::string text) = 0;
  // An empty identifier leaves the new button's accessibility identifier unset.
  virtual void addButton(std::string title, std::string accessibilityIdentifier = {}) = 0;
  // Runs the alert modally; other work of the main thread goes on meanwhile.
  virtual int runModal() = 0;
  // Aborts the application's running modal loop so that runModal() answers kModalResponseAbort.
  // Any thread.
  virtual void cancel() = 0;
  // nullopt when the alert has no suppression check box, else whether it is checked.
  virtual std::optional<bool> isSuppressed() const = 0;
  virtual void setupSuppressionButton(std::string title, std::string accessibilityIdentifier) = 0;
};

// A fresh warning-style alert of the platform's view layer.
std::unique_ptr<AlertProtocol> makeNSAlertAdapter();

}  // namespace kiv::ui
