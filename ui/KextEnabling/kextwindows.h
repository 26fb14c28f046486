// The kernel-extension windows of FUSE mode: the install window, which tells the user to allow the
// extension and polls the sync application until it can be loaded, and the restart window, which
// offers the restart that loads it. Closing either by its close button quits (the install window
// only after the user confirmed).
#pragma once

#include <memory>
#include <optional>

#include "platform/dispatch/runloop.h"
#include "ui/Views/viewcontroller.h"

namespace kiv::ui {

class AppContext;

// Main thread only.
class KextInstallViewController : public ViewController,
                                  public std::enable_shared_from_this<KextInstallViewController> {
 public:
  // Names the product of `context`'s application; quitting asks its sync application to quit.
  explicit KextInstallViewController(std::weak_ptr<AppContext> context) : context_(std::move(context)) {}
  ~KextInstallViewController() override;
  kiv::platform::ui::Node view() const override;
  // Becomes the window's close guard and starts polling every fuseKextIsLoadableRetryInSeconds.
  void viewDidAppear() override;
  // One poll: closes the window (without quitting) once the extension can be loaded.
  void checkFuseKextIsLoadable();
  // Opens the security preferences.
  void doOpenPush();
  // The close button: asks first; true when the user chose to quit (quit sent).
  bool windowShouldClose();

  const double fuseKextIsLoadableRetryInSeconds = 2.0;

 private:
  void stopTimer();
  const std::weak_ptr<AppContext> context_;
  std::optional<kiv::platform::dispatch::RunLoop::SourceId> fuseKextIsLoadableTimer_;
};

class KextInstallWindowController : public WindowController {
 public:
  using WindowController::WindowController;
  // Centred, then 220 points lower.
  void windowDidLoad();
};

// The window of the "Kext" storyboard ("kextWindow"), loaded for `context`'s application.
std::shared_ptr<KextInstallWindowController> instantiateKextInstallWindowController(
    std::weak_ptr<AppContext> context);

struct KextQuitAlert {
  // Asks whether to quit and cancel the installation, naming the product of `context`'s
  // application; true when the user chose Quit.
  static bool promptForQuit(const std::weak_ptr<AppContext>& context);
};

// The restart window ("KextRestart"). Main thread only.
class KextRestartController : public std::enable_shared_from_this<KextRestartController> {
 public:
  // Made with its window, loaded, naming the product of `context`'s application; closing it asks
  // that application's sync application to quit.
  static std::shared_ptr<KextRestartController> create(std::weak_ptr<AppContext> context);
  void windowDidLoad();
  void showWindow();
  // Restarts the Mac through the system's scripting, then closes without quitting.
  void restartNow();
  // The close button: quits; always lets the window close.
  bool windowShouldClose();

  const std::shared_ptr<kiv::platform::ui::Window>& window() const { return window_; }

 private:
  explicit KextRestartController(std::weak_ptr<AppContext> context);
  const std::weak_ptr<AppContext> context_;
  std::shared_ptr<kiv::platform::ui::Window> window_;
};

}  // namespace kiv::ui
