/*
 * Checks the exit signal from its callers' side: which firing counts, where and how often slots
 * run, and what connect() does once the signal has fired. Every test builds its own ExitSignal, so
 * no firing carries over to another test. Several tests match log texts through LogCapture, which
 * makes the wording of the records in operator() part of the tested behaviour. Two tests at the
 * end use competing threads, one racing connect() against a firing, the other racing first firings
 * against each other.
 */
#include "tarnel/runtime/exitsignal/exitsignal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/thread/future.hpp>
#include <boost/thread/mutex.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "shared/logging/logcapture.h"
#include "tarnel/runtime/exception/baseexception.h"

namespace kiv {
namespace {

using test::LogCapture;

KIV_DECLARE_EXCEPTION(FirstError, BaseException);

// Throws and catches the error because boost::current_exception() can only capture an exception
// that is being handled.
template <class E>
boost::exception_ptr errorOf(const E& e) {
  try {
    KIV_THROW(e);
  } catch (...) {
    return boost::current_exception();
  }
}

TEST(ExitSignalTest, OnlyTheFirstFiringCountsAndItsErrorIsRethrown) {
  LogCapture log;
  ExitSignal signal;
  EXPECT_FALSE(signal.isExitTriggered());
  // With no error stored this must simply return; an exception here would fail the test.
  signal.throwExceptionIfSet();

  signal("reason A", errorOf(FirstError()));
  signal("reason B", errorOf(std::runtime_error("second")));

  EXPECT_TRUE(signal.isExitTriggered());
  EXPECT_THROW(signal.throwExceptionIfSet(), FirstError);
  EXPECT_EQ(log.count("Exit signal triggered for reason: reason A"), 1);
  EXPECT_EQ(log.count("Exit signal already triggered, doing nothing for reason: reason B"), 1);
  // One record in all names reason B, so the second firing did not also log itself as a trigger.
  EXPECT_EQ(log.count("reason B"), 1);
}

TEST(ExitSignalTest, AnErrorGivenOnlyToALaterFiringIsDropped) {
  ExitSignal signal;
  signal("first", boost::none);
  signal("second", errorOf(FirstError()));
  // The first firing fixed the empty error; the second returns before it reaches the assignment.
  EXPECT_NO_THROW(signal.throwExceptionIfSet());
}

TEST(ExitSignalTest, SlotsRunOnceInConnectionOrderOnTheFiringThread) {
  ExitSignal signal;
  std::vector<int> order;
  std::thread::id firingThread;
  std::vector<std::thread::id> slotThreads;
  auto record = [&](int n) {
    return [&, n] {
      order.push_back(n);
      slotThreads.push_back(std::this_thread::get_id());
    };
  };
  ExitSignalConnection first = signal.connect(record(1));
  // Slots 99 and 98 must leave no trace: one is disconnected through its handle, the other by the
  // end of a scope.
  ExitSignalConnection disconnected = signal.connect(record(99));
  // The returned handle is dropped at once, yet the slot stays connected, since only
  // ScopedExitSignalConnection disconnects on destruction.
  signal.connect(record(2));
  { ScopedExitSignalConnection scoped(signal.connect(record(98))); }
  signal.connect(record(3));
  disconnected.disconnect();

  std::thread firing([&] {
    firingThread = std::this_thread::get_id();
    signal("test", boost::none);
    signal("again", boost::none);
  });
  // The vectors have no lock; the join orders the firing thread's writes before the reads below.
  firing.join();

  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  for (const auto& id : slotThreads) {
    EXPECT_EQ(id, firingThread);
  }
  // The wrapper made by connect() disconnects itself before it runs the slot.
  EXPECT_FALSE(first.connected());
}

TEST(ExitSignalTest, FiredSlotRunsUnderTheGivenMutex) {
  ExitSignal signal;
  boost::mutex mutex;
  bool heldDuringSlot = false;
  // The wrapper has locked the mutex on this same thread, and boost::mutex is not recursive, so
  // try_lock() fails inside the slot.
  signal.connect([&] { heldDuringSlot = !mutex.try_lock(); }, &mutex);
  signal("test", boost::none);
  EXPECT_TRUE(heldDuringSlot);
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

TEST(ExitSignalTest, ConnectAfterFiringRunsTheSlotAtOnceWithoutTheMutex) {
  ExitSignal signal;
  signal("test", boost::none);

  std::mutex mutex;
  int calls = 0;
  bool mutexWasFree = false;
  ExitSignalConnection connection = signal.connect(
      [&] {
        ++calls;
        mutexWasFree = mutex.try_lock();
        if (mutexWasFree) {
          // Given back at once, as the probe must not leave the mutex locked when it is destroyed.
          mutex.unlock();
        }
      },
      &mutex);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(mutexWasFree);
  EXPECT_FALSE(connection.connected());

  signal("again", boost::none);
  EXPECT_EQ(calls, 1);
}

TEST(ExitSignalTest, PromisesAreFulfilledOnceAndMayBeConnectedTwice) {
  ExitSignal signal;
  auto before = std::make_shared<boost::promise<void>>();
  signal.connect(before);
  // The second slot's set_value() throws promise_already_satisfied, which the slot swallows.
  signal.connect(before);
  EXPECT_NO_THROW(signal("test", boost::none));
  EXPECT_TRUE(before->get_future().is_ready());

  auto after = std::make_shared<boost::promise<void>>();
  signal.connect(after);
  EXPECT_TRUE(after->get_future().is_ready());
}

TEST(ExitSignalTest, AThrowingSlotDoesNotKeepLaterSlotsFromRunning) {
  LogCapture log;
  ExitSignal signal;
  bool laterRan = false;
  signal.connect([] { throw std::runtime_error("slot failure"); });
  signal.connect([&] { laterRan = true; });
  EXPECT_NO_THROW(signal("test", boost::none));
  EXPECT_TRUE(laterRan);
  EXPECT_GE(log.find("slot failure"), 0);
}

TEST(ExitSignalTest, ASlotMayFireAgainAndConnect) {
  LogCapture log;
  ExitSignal signal;
  int inner = 0;
  signal.connect([&] {
    // Works only because operator() releases its mutex before it calls the slots; the nested call
    // then finds the trigger set, logs and returns.
    signal("nested", boost::none);
    // The signal has already fired, so connect() runs this slot before it returns and `inner` goes
    // from 0 to 1.
    signal.connect([&] { ++inner; });
  });
  signal("outer", boost::none);
  EXPECT_EQ(inner, 1);
  EXPECT_EQ(log.count("doing nothing for reason: nested"), 1);
}

// Firing and connecting race from two threads: every slot runs exactly once, whether the
// firing or connect() gets to it.
TEST(ExitSignalTest, SlotsRunExactlyOnceWhenConnectRacesWithTheFiring) {
  for (int round = 0; round < 300; ++round) {
    ExitSignal signal;
    std::atomic<int> calls{0};
    std::atomic<bool> go{false};
    std::thread firing([&] {
      // Both threads spin on `go`, so that they start close together and the firing can land
      // before, between or after the four connects.
      while (!go) {
      }
      signal("race", boost::none);
    });
    std::thread connecting([&] {
      while (!go) {
      }
      for (int i = 0; i < 4; ++i) {
        signal.connect([&] { ++calls; });
      }
    });
    go = true;
    firing.join();
    connecting.join();
    // Fewer than 4 means a slot was lost, more means that both the firing and connect() ran one.
    ASSERT_EQ(calls.load(), 4) << "round " << round;
  }
}

TEST(ExitSignalTest, ConcurrentFirstFiringsTriggerOnce) {
  LogCapture log;
  ExitSignal signal;
  std::atomic<int> calls{0};
  signal.connect([&] { ++calls; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([&signal, i] { signal("thread " + std::to_string(i), boost::none); });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(log.count("Exit signal triggered for reason"), 1);
  // Of 8 firings one sets the trigger and the other 7 find it set.
  EXPECT_EQ(log.count("Exit signal already triggered"), 7);
}

}  // namespace
}  // namespace kiv
