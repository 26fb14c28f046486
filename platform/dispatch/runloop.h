// A thread's run loop: the thread runs blocks that other threads hand it, callbacks of the file
// descriptors it watches and its timers, one at a time, until it is told to stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

struct pollfd;

namespace kiv::platform::dispatch {

// Thread-safe: any thread may perform blocks on a loop, stop it or add and remove its sources;
// everything the loop calls runs on the thread inside run(). Blocks run in the order they were
// performed. A block performed while the loop does not run waits for the next run(); blocks
// still queued when the loop object is destroyed are dropped.
class RunLoop {
 public:
  using Task = std::function<void()>;
  using SourceId = std::uint64_t;

  // The calling thread's run loop, made on first use; it lives as long as the thread or longer
  // (other threads keep it by its shared pointer).
  static std::shared_ptr<RunLoop> current();

  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // Runs until stop(); must be called on the loop's own thread. A stop() that came before run()
  // makes it return at once, after the blocks already performed.
  void run();
  // Makes run() return once the callback in progress, if any, is done.
  void stop();

  // Runs the block on the loop's thread and wakes the loop.
  void perform(Task block);
  // perform() and wait until the block has run; runs it at once on the loop's own thread. The
  // loop must be running, or about to run, or the caller waits for it.
  void performAndWait(const Task& block);
  bool isCurrent() const;

  // What run() waits with in place of ::poll(): same arguments and answer. A toolkit with a main
  // loop of its own adds its descriptors to the wait and serves them inside the call. Set on the
  // loop's own thread, before run().
  using Poller = std::function<int(pollfd* fds, std::size_t count, int timeoutMs)>;
  void setPoller(Poller poller);

  // Calls onEvent on the loop's thread while the descriptor is readable, has hung up or failed.
  // The caller keeps the descriptor open until removeSource() has returned.
  SourceId addReader(int fd, Task onEvent);
  // Calls onEvent on the loop's thread while the descriptor's peer has hung up (a socket's peer
  // also when it only stopped sending) or the descriptor failed; bytes to read alone do not.
  // The caller keeps the descriptor open until removeSource() has returned.
  SourceId addHangUpWatch(int fd, Task onEvent);
  // Calls the task after the delay on clock() (clock.h), again every delay when repeating.
  SourceId addTimer(std::chrono::steady_clock::duration delay, bool repeating, Task task);
  // Once it returns, the source's callback is not running on another thread and never runs again.
  void removeSource(SourceId id);

 private:
  RunLoop();
  SourceId addWatch(int fd, short events, Task onEvent);
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kiv::platform::dispatch

namespace kp = kiv::platform;
