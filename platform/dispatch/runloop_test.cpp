#include "platform/dispatch/runloop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/semaphore.h"
#include "testing/support/testsupport.h"

namespace kiv::platform::dispatch {
namespace {

using namespace std::chrono_literals;

// A thread that publishes its run loop before it runs it.
class LoopThread {
 public:
  LoopThread() {
    thread_ = std::thread([this] {
      loop_ = RunLoop::current();
      id_ = std::this_thread::get_id();
      published_.signal();
      loop_->run();
    });
    published_.wait();
  }
  ~LoopThread() {
    loop_->stop();
    thread_.join();
  }
  RunLoop& loop() { return *loop_; }
  std::thread::id id() const { return id_; }

 private:
  Semaphore published_;
  std::shared_ptr<RunLoop> loop_;
  std::thread::id id_;
  std::thread thread_;
};

TEST(RunLoopTest, RunsPerformedBlocksInOrderOnItsThread) {
  LoopThread t;
  std::vector<int> order;
  std::atomic<bool> elsewhere{false};
  for (int i = 0; i < 100; ++i) {
    t.loop().perform([&, i] {
      elsewhere = elsewhere || std::this_thread::get_id() != t.id();
      order.push_back(i);
    });
  }
  t.loop().performAndWait([] {});
  EXPECT_FALSE(elsewhere);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(order[i], i);
  }
  // On its own thread performAndWait runs the block at once.
  bool inline_ = false;
  t.loop().performAndWait([&] { t.loop().performAndWait([&] { inline_ = true; }); });
  EXPECT_TRUE(inline_);
}

TEST(RunLoopTest, AStopBeforeRunEndsTheRunAfterTheBlocksAlreadyPerformed) {
  auto loop = RunLoop::current();
  int ran = 0;
  loop->perform([&] { ++ran; });
  loop->stop();
  loop->run();  // returns at once instead of hanging the test
  EXPECT_EQ(ran, 1);
  // The stop was used up: a later run waits for a stop of its own.
  std::thread stopper([loop] {
    std::this_thread::sleep_for(20ms);
    loop->stop();
  });
  loop->run();
  stopper.join();
}

TEST(RunLoopTest, ReadersSeeDataAndHangUpUntilRemoved) {
  LoopThread t;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  std::atomic<int> events{0};
  std::string received;
  Semaphore sawData;
  Semaphore sawEnd;
  const auto id = t.loop().addReader(fds[0], [&] {
    EXPECT_EQ(std::this_thread::get_id(), t.id());
    ++events;
    char buffer[16];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      received.append(buffer, static_cast<std::size_t>(n));
      sawData.signal();
    } else if (n == 0) {
      sawEnd.signal();
    }
  });
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  ASSERT_TRUE(sawData.waitFor(kiv::test::kWaitTimeout));
  ::close(fds[1]);
  ASSERT_TRUE(sawEnd.waitFor(kiv::test::kWaitTimeout));
  t.loop().removeSource(id);
  const int seen = events.load();
  t.loop().performAndWait([] {});  // one more turn of the loop: the closed end is still readable
  EXPECT_EQ(events.load(), seen);
  EXPECT_EQ(received, "abc");
  ::close(fds[0]);
}

TEST(RunLoopTest, AHangUpWatchIgnoresBytesButSeesThePeerStopSending) {
  LoopThread t;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::atomic<int> events{0};
  Semaphore sawEnd;
  std::string received;
  std::atomic<RunLoop::SourceId> id{0};
  id = t.loop().addHangUpWatch(fds[0], [&] {
    ++events;
    char buffer[16];
    ssize_t n;
    while ((n = ::recv(fds[0], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
      received.append(buffer, static_cast<std::size_t>(n));
    }
    if (n == 0) {
      t.loop().removeSource(id);
      sawEnd.signal();
    }
  });
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  // Two turns of the loop: a watch of readable bytes would have fired in the first.
  t.loop().performAndWait([] {});
  t.loop().performAndWait([] {});
  EXPECT_EQ(events.load(), 0);
  ASSERT_EQ(::shutdown(fds[1], SHUT_WR), 0);
  ASSERT_TRUE(sawEnd.waitFor(kiv::test::kWaitTimeout));
  t.loop().performAndWait([] {});
  EXPECT_EQ(events.load(), 1);
  EXPECT_EQ(received, "abc");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(RunLoopTest, TimersFireOnceOrRepeatUntilRemoved) {
  LoopThread t;
  Semaphore once;
  std::atomic<int> onceCount{0};
  t.loop().addTimer(10ms, false, [&] {
    ++onceCount;
    once.signal();
  });
  Semaphore tick;
  std::atomic<int> ticks{0};
  const auto repeating = t.loop().addTimer(5ms, true, [&] {
    ++ticks;
    tick.signal();
  });
  ASSERT_TRUE(once.waitFor(kiv::test::kWaitTimeout));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tick.waitFor(kiv::test::kWaitTimeout));
  }
  t.loop().removeSource(repeating);
  const int seen = ticks.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks.load(), seen);
  EXPECT_EQ(onceCount.load(), 1);
}

// A source that is ready again each time it is served (a flood read a byte at a time, a timer
// always due) must leave the loop's other sources their turn meanwhile.
TEST(RunLoopTest, ASourceAlwaysReadyLeavesTheOthersTheirTurn) {
  LoopThread t;
  int flood[2];
  int quiet[2];
  ASSERT_EQ(::pipe2(flood, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(::pipe2(quiet, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string bytes(32 * 1024, 'x');
  ASSERT_EQ(::write(flood[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  std::atomic<std::size_t> floodRead{0};
  std::atomic<bool> floodOn{true};
  const auto floodReader = t.loop().addReader(flood[0], [&] {
    char byte;
    if (floodOn && ::read(flood[0], &byte, 1) == 1) {
      ++floodRead;
    }
  });
  const auto busyTimer = t.loop().addTimer(0ms, true, [] {});
  std::atomic<std::size_t> floodReadWhenQuietServed{0};
  Semaphore quietServed;
  const auto quietReader = t.loop().addReader(quiet[0], [&] {
    char byte;
    if (::read(quiet[0], &byte, 1) == 1) {
      floodReadWhenQuietServed = floodRead.load();
      quietServed.signal();
    }
  });
  Semaphore timerServed;
  t.loop().addTimer(1ms, false, [&] { timerServed.signal(); });
  ASSERT_EQ(::write(quiet[1], "q", 1), 1);
  const bool servedBoth =
      quietServed.waitFor(kiv::test::kWaitTimeout) && timerServed.waitFor(kiv::test::kWaitTimeout);
  floodOn = false;
  t.loop().removeSource(floodReader);
  t.loop().removeSource(busyTimer);
  t.loop().removeSource(quietReader);
  EXPECT_TRUE(servedBoth);
  EXPECT_LT(floodReadWhenQuietServed.load(), bytes.size());  // served while the flood was still ready
  for (int fd : {flood[0], flood[1], quiet[0], quiet[1]}) {
    ::close(fd);
  }
}

// A toolkit's main loop joins the run loop's wait through a poller: the loop waits in it, the
// poller serves its own descriptors there, and the loop's blocks still wake it.
TEST(RunLoopTest, APollerWaitsForTheLoopAndServesDescriptorsOfItsOwn) {
  int toolkit[2];
  ASSERT_EQ(::pipe2(toolkit, O_CLOEXEC | O_NONBLOCK), 0);
  std::atomic<int> served{0};
  std::promise<std::shared_ptr<RunLoop>> published;
  std::thread thread([&] {
    auto loop = RunLoop::current();
    loop->setPoller([&, raw = loop.get()](pollfd* fds, std::size_t count, int timeoutMs) {
      std::vector<pollfd> all(fds, fds + count);
      all.push_back(pollfd{toolkit[0], POLLIN, 0});
      const int ready = ::poll(all.data(), all.size(), timeoutMs);
      char byte = 0;
      if (ready > 0 && all.back().revents != 0 && ::read(toolkit[0], &byte, 1) == 1 && ++served == 2) {
        raw->stop();
      }
      int ours = 0;
      for (std::size_t i = 0; i < count; ++i) {
        fds[i].revents = ready > 0 ? all[i].revents : 0;
        ours += fds[i].revents != 0;
      }
      return ready < 0 ? -1 : ours;
    });
    published.set_value(loop);
    loop->run();
  });
  auto loop = published.get_future().get();
  std::promise<void> blockRan;
  loop->perform([&] { blockRan.set_value(); });
  EXPECT_EQ(blockRan.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_EQ(::write(toolkit[1], "a", 1), 1);
  EXPECT_TRUE(kiv::test::waitUntil([&] { return served == 1; }));
  ASSERT_EQ(::write(toolkit[1], "b", 1), 1);
  thread.join();  // the poller stopped the loop at the second byte
  EXPECT_EQ(served.load(), 2);
  ::close(toolkit[0]);
  ::close(toolkit[1]);
}

}  // namespace
}  // namespace kiv::platform::dispatch
