/*
 * Runs the monitor against a volume table that the tests rewrite as JSON, then polls its getter
 * until the change shows. The cases cover texts refused as UUIDs, one volume followed through
 * mount, unmount and remount beside another, and monitors destroyed while the table keeps
 * changing.
 */
#include "tarnel/runtime/process/mountpointmonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/paths.h"
#include "shared/logging/logcapture.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

using Json = nlohmann::json;

constexpr char kTracked[] = "11111111-2222-3333-4444-555555555555";
constexpr char kOther[] = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";

Json volume(const std::string& id, const std::string& name, const std::string& path) {
  Json entry{{"uuid", id}, {"name", name}, {"internal", false}, {"roles", {"Data"}}};
  // An empty path leaves the key out, which is how a volume that is listed but not mounted is
  // written.
  if (!path.empty()) {
    entry["path"] = path;
  }
  return entry;
}

// Replaces the machine's volume table in one step.
void writeTable(const std::vector<Json>& entries, const std::string& suffix = ".tmp") {
  const auto table = kp::sysPath("/etc/kiv/volumes.json");
  std::filesystem::create_directories(table.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement. The
  // rename then puts a complete file in place, and a reader finds the old table or the new one,
  // not half of one.
  std::ofstream(table.string() + suffix) << Json{{"volumes", entries}}.dump();
  std::filesystem::rename(table.string() + suffix, table);
}

bool mountedAt(const MountPointMonitor& monitor, const std::optional<std::string>& path) {
  const auto current = monitor.getMountPathIfMounted();
  // Without an expected path the monitor must have none; with one, it must have a path of exactly
  // that text.
  return path ? current && current->string() == *path : !current;
}

class MountPointMonitorTest : public ::testing::Test {
 protected:
  test::ScopedHome home_;
};

TEST_F(MountPointMonitorTest, TextThatIsNotAUUIDIsRefused) {
  test::LogCapture log;
  // Beside plain nonsense these are near misses: a last group of 11 digits instead of 12, braces
  // around a valid UUID, and the digits without hyphens.
  for (const std::string text :
       {"", "not-a-uuid", "11111111-2222-3333-4444-55555555555", "{11111111-2222-3333-4444-555555555555}",
        "11111111222233334444555555555555"}) {
    SCOPED_TRACE(text);
    try {
      MountPointMonitor monitor(text);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidVolumeUUIDException& e) {
      EXPECT_EQ(exceptionMessage(e), "Not a volume UUID: " + text);
    }
  }
  // Lower case is accepted and comes back as given, not normalised.
  EXPECT_EQ(MountPointMonitor("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee").getMountPointUUID(),
            "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
}

TEST_F(MountPointMonitorTest, FollowsTheMountPathOfItsVolumeAlone) {
  writeTable({volume(kOther, "Stick", "/Volumes/Stick"), volume(kTracked, "Backup", "/Volumes/Backup")});
  MountPointMonitor monitor(kTracked);
  EXPECT_EQ(monitor.getMountPointUUID(), kTracked);
  // The table already lists the volume as mounted, but no path may show before the start.
  EXPECT_FALSE(monitor.getMountPathIfMounted());

  ASSERT_TRUE(monitor.startMonitoring());
  // An already mounted volume is reported shortly after the start.
  ASSERT_TRUE(test::waitUntil([&] { return mountedAt(monitor, "/Volumes/Backup"); }));

  // Unmounted: no path; another volume's events change nothing.
  writeTable({volume(kOther, "Stick", "/Volumes/Stick2"), volume(kTracked, "Backup", "")});
  ASSERT_TRUE(test::waitUntil([&] { return mountedAt(monitor, std::nullopt); }));
  // Here the followed volume leaves the table altogether, and the next write brings it back at a
  // new path. Nothing waits in between, so the monitor may see only the second table.
  writeTable({volume(kOther, "Stick", "/Volumes/Stick3")});
  writeTable({volume(kOther, "Stick", "/Volumes/Stick3"), volume(kTracked, "Backup", "/Volumes/Backup 1")});
  ASSERT_TRUE(test::waitUntil([&] { return mountedAt(monitor, "/Volumes/Backup 1"); }));
}

// The volume's events keep coming while monitors end: none may reach a monitor that has gone
// (the sanitizers watch the callbacks).
TEST_F(MountPointMonitorTest, EndsCleanlyWhileItsVolumeKeepsChanging) {
  writeTable({volume(kTracked, "Backup", "/Volumes/Backup")});
  std::atomic<bool> stop{false};
  std::thread churn([&stop] {
    // Even rounds unmount the volume and odd ones mount it at a new path, so round 3 gives
    // "/Volumes/Backup 3".
    for (int i = 0; i < 2000 && !stop; ++i) {
      writeTable({volume(kTracked, "Backup", i % 2 == 0 ? "" : "/Volumes/Backup " + std::to_string(i))},
                 ".churn");
    }
  });
  for (int i = 0; i < 30; ++i) {
    auto monitor = std::make_unique<MountPointMonitor>(kTracked);
    ASSERT_TRUE(monitor->startMonitoring());
    // Every third monitor first waits for a path, so some end after handling an event and the
    // others right after their start.
    if (i % 3 == 0) {
      test::waitUntil([&] { return monitor->getMountPathIfMounted().has_value(); });
    }
    monitor.reset();
  }
  stop = true;
  // Joined while stop, which the thread holds by reference, still exists.
  churn.join();
}

}  // namespace
}  // namespace kiv
