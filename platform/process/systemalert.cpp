/*
 * Stores alerts as JSON files and reads them back. The writing and the reading side share no
 * memory: they meet in the folder that alertsFolder() names for a uid and in the file names. An
 * alert is written in full under a second name and then renamed, so that a reader listing the
 * folder meanwhile does not pick up half a record.
 */
#include "platform/process/systemalert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/foundation/paths.h"
#include "platform/process/process.h"

namespace kiv::platform::process {

namespace fs = std::filesystem;

std::filesystem::path alertsFolder(uid_t uid) {
  return sysPath("/var/run/kiv-alerts/" + std::to_string(uid));
}

AlertAnswer systemAlert(const SystemAlert& alert) {
  static std::atomic<unsigned> sequence{0};
  uid_t uid = ::geteuid();
  if (const auto user = consoleUser()) {
    // A console user whose uid cannot be found leaves the effective uid in place.
    uid = userId(*user).value_or(uid);
  }
  const auto program = pathOf(::getpid());
  const nlohmann::json record{{"header", alert.header},
                              {"message", alert.message},
                              {"button", alert.button},
                              {"level", alert.level},
                              {"timeout", alert.timeoutSeconds},
                              {"program", program ? fs::path(*program).filename().string() : std::string()},
                              {"pid", ::getpid()},
                              {"uid", uid}};
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const fs::path folder = alertsFolder(uid);
  std::error_code ec;
  // The error is not looked at here: without the folder the stream below fails to open, which
  // gives status -1.
  fs::create_directories(folder, ec);
  // The pid and the counter keep names apart within one microsecond:
  // alert-1700000000000000-321-0.json, then alert-1700000000000000-321-1.json.
  const fs::path file = folder / ("alert-" + std::to_string(now) + "-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(sequence++) + ".json");
  const fs::path partial = file.string() + ".partial";
  {
    std::ofstream out(partial);
    out << record.dump(2) << "\n";
    if (!out) {
      return AlertAnswer{-1, kAlertDefaultResponse};
    }
  }
  // The call resets ec, so the status reflects the rename and not the earlier folder creation.
  fs::rename(partial, file, ec);
  return AlertAnswer{ec ? -1 : 0, kAlertDefaultResponse};
}

std::vector<nlohmann::json> recordedAlerts(uid_t uid) {
  std::vector<fs::path> files;
  std::error_code ec;
  // A folder that does not exist sets ec and gives an empty list.
  for (fs::directory_iterator it(alertsFolder(uid), ec), end; !ec && it != end; it.increment(ec)) {
    // An unfinished record ends in ".json.partial", whose extension is ".partial", so it is passed
    // over.
    if (it->path().extension() == ".json") {
      files.push_back(it->path());
    }
  }
  // The names begin with the time in microseconds, all of the same width for centuries.
  std::sort(files.begin(), files.end());
  std::vector<nlohmann::json> alerts;
  for (const auto& file : files) {
    std::ifstream in(file);
    // With false as the third argument a malformed file gives a discarded value instead of an
    // exception, and the other alerts are still returned.
    const auto json = nlohmann::json::parse(in, nullptr, false);
    if (!json.is_discarded()) {
      alerts.push_back(json);
    }
  }
  return alerts;
}

}  // namespace kiv::platform::process
