// The "Quit" storyboard, built in code: the quit dialog's window ("quitWindow") and status rows
// ("quitstatus"), and the wait window shown while the sync application resets or logs out
// ("logoutwait").
#pragma once

#include <memory>
#include <string>

#include "ui/Views/viewcontroller.h"

namespace kiv::ui {

class AppInfo;
class AppContext;

// The wait window's content: a spinning indicator ("progress") and one line of text ("label").
class ResetAndLogoutWaitViewController : public ViewController {
 public:
  // The title is the display name of `info` (the product's without one).
  explicit ResetAndLogoutWaitViewController(std::weak_ptr<AppInfo> info) : info_(std::move(info)) {}
  kiv::platform::ui::Node view() const override;
  // Starts the indicator and titles the window with the application's display name.
  void viewDidAppear() override;

  void setLabel(std::string text) { label_ = std::move(text); }
  const std::string& label() const { return label_; }

 private:
  const std::weak_ptr<AppInfo> info_;
  std::string label_;
  bool animating_ = false;
};

class QuitKivViewController;
class QuitStatusViewController;

// The quit dialog's window controller: tells the dialog once when its window closes, however it
// closes.
class QuitWindowController : public WindowController {
 public:
  QuitWindowController(std::shared_ptr<kiv::platform::ui::Window> window,
                       std::shared_ptr<QuitKivViewController> content);
};

// The controller of the storyboard with the identifier, its content made with the application's
// `context`; nullptr for an identifier it does not hold.
std::shared_ptr<WindowController> instantiateQuitStoryboardController(const std::string& identifier,
                                                                      std::weak_ptr<AppContext> context);
// A status row of the quit dialog ("quitstatus"), its view identified by `identifier`.
std::shared_ptr<QuitStatusViewController> instantiateQuitStatusViewController(const std::string& identifier);

}  // namespace kiv::ui
