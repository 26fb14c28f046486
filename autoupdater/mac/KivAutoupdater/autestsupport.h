// For tests only: the auto-updater's world under a temporary root: its bundle, the machine's
// serial number, the network switch and its metrics database.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/dispatch/runloop.h"

#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"
#include "testing/support/testsupport.h"

namespace kiv::au::test {

class AutoupdaterWorld {
 public:
  explicit AutoupdaterWorld(const std::string& version = "2.9.0") {
    std::filesystem::create_directories(bundle_.path() / "Contents");
    kp::writePlistAtomic(bundle_.path() / "Contents" / "Info.plist",
                         {{"CFBundleIdentifier", "com.kiv.desktop.autoupdater"},
                          {"CFBundleVersion", kp::Value(version)},
                          {"CFBundleShortVersionString", kp::Value(version)}});
    std::filesystem::create_directories(kp::sysPath("/etc/kiv"));
    std::ofstream(kp::sysPath("/etc/kiv/volumes.json")) << R"({"volumes": [], "serialNumber": "C02TEST"})";
    // Metrics posts fail at once instead of waiting for a host that is not there.
    setOnline(false);
  }
  static void setOnline(bool online) {
    std::ofstream(kp::sysPath("/etc/kiv/network")) << (online ? "online\n" : "offline\n");
  }
  // The names of the metrics still in the database, in order.
  static std::vector<std::string> storedMetrics() {
    std::vector<std::string> names;
    sqlite3* db = nullptr;
    const auto path = kp::sysPath("/Library/Application Support/Kiv/Kiv/AutoUpdate.db");
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* select = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT name FROM metrics ORDER BY id", -1, &select, nullptr) == SQLITE_OK) {
        while (sqlite3_step(select) == SQLITE_ROW) {
          names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
        }
      }
      sqlite3_finalize(select);
    }
    sqlite3_close(db);
    return names;
  }

 private:
  kiv::test::ScopedHome home_;
  kiv::test::TempDir bundle_;
  kiv::test::ScopedEnv bundleEnv_{"KIV_MAIN_BUNDLE", bundle_.path().string()};
};

// Runs `loop` (the calling thread's) until `done` or the time is up; whether `done` holds.
inline bool runUntil(kiv::platform::dispatch::RunLoop& loop, const std::function<bool()>& done,
                     std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto check = loop.addTimer(std::chrono::milliseconds(5), true, [&] {
    if (done() || std::chrono::steady_clock::now() > deadline) {
      loop.stop();
    }
  });
  loop.run();
  loop.removeSource(check);
  return done();
}

}  // namespace kiv::au::test
