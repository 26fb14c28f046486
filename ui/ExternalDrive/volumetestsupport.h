// For the volume model's tests: a temporary home and platform root, the volume table that plays the
// disks, the suite "com.kiv.desktop", and a VolumeManager whose main-thread work runs when the test
// drains it, with its mount reports and notifications recorded; for the storage windows, a
// stand-in sync application that records the requests to move the drive.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/defaults/userdefaults.h"
#include "platform/foundation/paths.h"
#include "testing/support/manualmain.h"
#include "testing/support/testsupport.h"
#include "ui/ExternalDrive/volumemanager.h"
#include "ui/IPC/kivuitestsupport.h"
#include "ui/IPC/uitosyncclient.h"

namespace kiv::ui::test {

inline boost::uuids::uuid volumeUUID(const std::string& text) {
  return *VolumeEventListener::uuidFromCFUUID(text);
}

// A table entry; an empty path leaves the volume unmounted.
inline nlohmann::json tableVolume(const std::string& uuid, const std::string& name, const std::string& path,
                                  bool browsable = true, nlohmann::json roles = nlohmann::json::array()) {
  nlohmann::json entry{
      {"uuid", uuid}, {"name", name}, {"internal", false}, {"roles", roles}, {"browsable", browsable}};
  if (!path.empty()) {
    entry["path"] = path;
  }
  return entry;
}

class VolumeModelFixture : public ::testing::Test {
 public:
  using Task = std::function<void()>;

  ~VolumeModelFixture() override {
    manager.reset();
    drainMain();
  }

  // Replaces the table in one step, as an editor that saves atomically does.
  void writeTable(const std::vector<nlohmann::json>& entries) {
    const auto table = kp::sysPath("/etc/kiv/volumes.json");
    std::filesystem::create_directories(table.parent_path());
    const auto temporary = table.string() + ".tmp";
    std::ofstream(temporary) << nlohmann::json{{"volumes", entries}}.dump();
    std::filesystem::rename(temporary, table);
  }

  static std::shared_ptr<kp::UserDefaults> desktopSuite() {
    return kp::UserDefaults::suite("com.kiv.desktop");
  }
  static void configureDrive(const std::string& uuid, const std::optional<std::string>& name) {
    desktopSuite()->set("preferences/mac_external_drive_uuid", uuid);
    if (name) {
      desktopSuite()->set("preferences/mac_external_drive_volume_name", *name);
    }
  }

  VolumeManager::Environment environment() {
    VolumeManager::Environment env;
    env.onMain = main_.poster();
    env.sendVolumeMountStateChanged = [this](bool mounted) {
      std::lock_guard<std::mutex> lock(mutex_);
      events.push_back(mounted ? "mounted" : "unmounted");
    };
    env.showDisconnectedNotification = [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      events.push_back("notification");
    };
    return env;
  }

  // A wait whose completion is recorded as "wait <n> done".
  void startWait(int n) {
    manager->waitForConfiguredVolumeToMount([this, n] {
      std::lock_guard<std::mutex> lock(mutex_);
      events.push_back("wait " + std::to_string(n) + " done");
    });
  }

  std::vector<std::string> recorded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events;
  }
  void clearRecorded() {
    std::lock_guard<std::mutex> lock(mutex_);
    events.clear();
  }

  // Runs the main thread's work until none is left.
  void drainMain() { main_.drain(); }
  // Runs the main thread's work until `condition` holds; false when it did not in time.
  bool drainUntil(const std::function<bool()>& condition,
                  std::chrono::milliseconds timeout = kiv::test::kWaitTimeout) {
    return kiv::test::waitUntil(
        [&] {
          drainMain();
          return condition();
        },
        timeout);
  }
  // Runs the main thread's work for a while, so that what would come has come.
  void settle(std::chrono::milliseconds span = std::chrono::milliseconds(300)) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      drainMain();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    drainMain();
  }

  kiv::test::ScopedHome home;
  std::shared_ptr<VolumeManager> manager;
  std::vector<std::string> events;  // guarded by mutex_

 private:
  std::mutex mutex_;
  kiv::test::ManualMain main_;
};

// A stand-in sync application on ~/.Kiv_EngineServer of the test's HOME, with a client of it.
struct StorageSyncApp {
  StorageSyncApp()
      : path((kp::homeFolder() / ".Kiv_EngineServer").string()),
        sync(path),
        client(std::make_shared<UIToSyncConnection>(path)) {}

  // The requests to move the drive received so far ("mountVolumeChanged '<uuid>' <preserve>"),
  // once the one-way messages before a two-way call are in.
  std::vector<std::string> sent() {
    client->call([](auto& c) { return c.processId(); });
    std::vector<std::string> out;
    for (const auto& line : sync.handler().requests()) {
      if (line.rfind("mountVolumeChanged", 0) == 0) {
        out.push_back(line);
      }
    }
    return out;
  }

  std::string path;
  FakeSyncApp sync;
  std::shared_ptr<UIToSyncConnection> client;
};

}  // namespace kiv::ui::test
