// The per-user helper Kiv_Helper's application delegate: a program without windows that launchd
// runs in the user's session; it sets up its log and its two listeners and then waits.
#pragma once

#include <memory>

#include "autoupdater/mac/KivHelper/kivhelperipchandler.h"
#include "autoupdater/mac/KivHelper/userinstall.h"

namespace kiv::helper {

// Main thread only.
class AppDelegate {
 public:
  explicit AppDelegate(ClearIsKivUIRunning clearIsKivUIRunning);

  void applicationDidFinishLaunching();
  void applicationWillTerminate();

  const std::shared_ptr<KivHelperIPCHandler> ipcDelegate;
  const std::shared_ptr<UserInstall> userInstall;
};

}  // namespace kiv::helper
