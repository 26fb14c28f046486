// The application object of the view layer: runs the main run loop, tells its delegate of the
// launch and of the termination, keeps the shown windows and the modal alerts, and answers what a
// test driver asks of them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/dispatch/runloop.h"

namespace kiv::platform::ui {

class Alert;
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

  void activate(bool ignoringOtherApps);
  bool isActive() const { return active_; }

  // What a test driver sees and does (main thread).
  // {"active", "windows": [visible windows, front first], "alerts": [modal alerts, innermost last]}.
  nlohmann::json tree() const;
  // Queues the "click" action of the first node with the identifier in the front-most window that
  // has one, to run next on the main thread; "alert.button.<n>" presses button n of the innermost
  // alert at once. False when there is no such control.
  bool click(const std::string& accessibilityId);
  // Presses button n (0 = first) of the innermost modal alert; false when there is none or no
  // such button.
  bool answerAlert(int button);

  // For Window and Alert.
  void windowShown(const std::shared_ptr<Window>& window);
  void windowClosed(const Window& window);
  int runModal(const Alert& alert);

 private:
  Application();

  struct Modal {
    const Alert* alert;
    int response;
    bool answered;
  };

  std::shared_ptr<kiv::platform::dispatch::RunLoop> mainLoop_;
  std::shared_ptr<ApplicationDelegate> delegate_;
  std::vector<std::string> arguments_;
  std::atomic<bool> terminating_{false};
  bool active_ = false;
  std::vector<std::shared_ptr<Window>> windows_;  // front last
  std::vector<Modal*> modals_;                    // innermost last
};

}  // namespace kiv::platform::ui
