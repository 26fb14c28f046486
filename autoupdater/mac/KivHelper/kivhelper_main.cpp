// Kiv_Helper: the per-user helper, a launch agent in the signed-in user's session. No options;
// ends on SIGTERM (launchd's request to stop) with status 0.
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>

#include "autoupdater/mac/KivHelper/appdelegate.h"
#include "platform/dispatch/runloop.h"
#include "platform/process/process.h"
#include "shared/IPC/mac/auserviceclient.h"

namespace {

// The helper's one request of the auto-updater.
void clearIsKivUIRunning(std::function<void(std::optional<std::string>)> completion) {
  kiv::ipc::AUServiceClient::shared().clearIsKivUIRunning(
      [completion = std::move(completion)](std::optional<kiv::ipc::AUServiceError> error) {
        completion(error ? std::optional<std::string>(error->description()) : std::nullopt);
      });
}

}  // namespace

int main() {
  // The auto-updater admits this program as the maker's: no process of the user may take it over.
  kiv::platform::process::hardenRuntime();
  // Blocked before any thread starts, so that every thread inherits the block; read on the loop.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);

  const auto loop = kiv::platform::dispatch::RunLoop::current();
  static kiv::helper::AppDelegate appDelegate(clearIsKivUIRunning);
  appDelegate.applicationDidFinishLaunching();

  const int stopFd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (stopFd >= 0) {
    loop->addReader(stopFd, [loop, stopFd] {
      signalfd_siginfo info{};
      while (::read(stopFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        loop->stop();
      }
    });
  }
  loop->run();
  appDelegate.applicationWillTerminate();
  return 0;
}
