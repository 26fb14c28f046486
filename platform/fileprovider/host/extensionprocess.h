// kivfpd's side of one domain's extension: a kivfpext process started on demand over a
// socketpair, relaunched after a crash within a bound, and the calls in flight to it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/fileprovider/fileprovider.h"
#include "platform/fileprovider/host/extensionlink.h"

namespace kiv::platform::fileprovider::host {

// How often a crashing extension is started again.
struct LaunchPolicy {
  // At most this many launches within `window`; one more would mean giving up.
  unsigned maxLaunches = 5;
  std::chrono::milliseconds window{60'000};
  // The wait before a relaunch doubles with each launch in the window, from `firstDelay` up to
  // `maxDelay`.
  std::chrono::milliseconds firstDelay{200};
  std::chrono::milliseconds maxDelay{5'000};
  // How long a stopping process may take to leave after its link is closed before it is killed.
  std::chrono::milliseconds exitGrace{3'000};
  // How long a new process may take to create its extension before it counts as failed.
  std::chrono::milliseconds readyTimeout{30'000};
};

struct ExtensionStatus {
  // Processes started so far.
  unsigned launches = 0;
  // How the last process ended: its exit code, or 128 + the signal that ended it.
  std::optional<int> lastExit;
  // Why the last failed process ended: its last "Fatal error" line on standard error, else its
  // last line there, else its status; or why no process could be started.
  std::string lastError;
  // Too many launches, or a process that ended before it was ready: calls are answered -1004
  // and nothing is started until the link is made anew.
  bool gaveUp = false;
  // The running process, when there is one.
  std::optional<int> pid;
  // Calls written whole to the running process and not answered yet: those that its end
  // answers -1004. A call not written yet when a process ends goes to the next one.
  std::size_t inFlight = 0;
};

// One extension process at a time. call() never blocks on the process: requests go through a
// thread of this object that starts the process when needed, writes the requests and reads the
// replies (a thread of its own rather than an executor's, as it blocks in poll and in the
// socket). Completions run on the global dispatch queue, each exactly once: the reply; or
// kServerUnreachable when the process ends before it answers, when it cannot be started, or
// after giving up. A call that comes after a crash starts a new process, after the back-off.
// The destructor closes the link (kivfpext then invalidates the extension and exits), waits for
// the process within `exitGrace`, kills it after that, and answers what is left with -1004.
class ExtensionProcess final : public ExtensionLink {
 public:
  // `module` is the bundle folder or .so that kivfpext loads for `domain`.
  ExtensionProcess(std::filesystem::path kivfpext, std::filesystem::path module, Domain domain,
                   LaunchPolicy policy = {});
  ~ExtensionProcess() override;
  ExtensionProcess(const ExtensionProcess&) = delete;
  ExtensionProcess& operator=(const ExtensionProcess&) = delete;

  void call(std::string op, wire::Json args, std::function<void(client::Reply)> done) override;
  // A page's reply in the form kivfpext writes it is read on the link's thread straight into
  // the page (readPageMessage); any other reply as call() reads it.
  void enumerateItems(wire::Json args, std::function<void(PageReply)> done) override;

  // Ends the process as the destructor does; later calls are answered -1004 at once.
  void shutdown();

  ExtensionStatus status() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kiv::platform::fileprovider::host
