/*
 * Controls the answer through the override file and checks it twice: by asking Reachability
 * directly, and by collecting the updates a PathMonitor queues. Neither test depends on whether
 * the machine running it has a default route.
 */
#include "platform/net/reachability.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/paths.h"
#include "testing/support/testsupport.h"

namespace kiv::platform::net {
namespace {

void writeOverride(const std::string& text) {
  const auto folder = sysPath("/etc/kiv");
  std::filesystem::create_directories(folder);
  // Through a rename, as an editor would: the monitor sees the finished file.
  std::ofstream(folder / "network.new") << text;
  std::filesystem::rename(folder / "network.new", folder / "network");
}

TEST(Reachability, TheOverrideWordDecides) {
  kiv::test::ScopedHome home;
  const auto reachability = Reachability::forInternetConnection();
  // Taken before the override is written, this is the expected answer wherever the word isn't
  // recognised.
  const bool fromRoutes = reachability->isReachable();
  struct Case {
    std::string text;
    bool expected;
  };
  for (const auto& c : std::vector<Case>{{"online\n", true},
                                         {"offline", false},
                                         {"  online  ", true},
                                         {"Offline", fromRoutes},
                                         {"", fromRoutes},
                                         {"maybe", fromRoutes}}) {
    writeOverride(c.text);
    EXPECT_EQ(reachability->isReachable(), c.expected) << "'" << c.text << "'";
  }
}

TEST(PathMonitor, ReportsTheStateAtStartAndEachChange) {
  kiv::test::ScopedHome home;
  // Written before start(), so the folder exists to be watched and the first update is known to be
  // false.
  writeOverride("offline");
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> updates;
  // Declared after the mutex, condition and vector its handler refers to, so it is destroyed, and
  // cancelled, before them.
  PathMonitor monitor;
  monitor.onUpdate([&](bool satisfied) {
    std::lock_guard<std::mutex> lock(mutex);
    updates.push_back(satisfied);
    changed.notify_all();
  });
  const auto queue = dispatch::Queue::serial("reachability-test");
  ASSERT_TRUE(monitor.start(queue));
  const auto awaitCount = [&](size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kiv::test::kWaitTimeout, [&] { return updates.size() >= n; });
  };
  ASSERT_TRUE(awaitCount(1));
  writeOverride("online");
  // Waiting between writes matters: if "offline" followed too soon, the monitor could read just
  // the last word and see no change.
  ASSERT_TRUE(awaitCount(2));
  writeOverride("online");  // no change, no update
  writeOverride("offline");
  ASSERT_TRUE(awaitCount(3));
  monitor.cancel();
  writeOverride("online");
  // An empty block on the serial queue returns after everything queued earlier, so a late update
  // would already be in the list.
  queue->sync([] {});
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(updates, (std::vector<bool>{false, true, false}));
}

}  // namespace
}  // namespace kiv::platform::net
