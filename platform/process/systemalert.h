// The modal alert a process without windows shows to the user at the console. It is never shown
// here: each alert is recorded as one JSON file in sysPath("/var/run/kiv-alerts/<uid>/"), for the
// console user's uid (the caller's when nobody is logged in), and answered at once with the
// default button.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kiv::platform::process {

// The alert levels of the system's user notifications.
inline constexpr int kAlertStopLevel = 0;
inline constexpr int kAlertNoteLevel = 1;
inline constexpr int kAlertCautionLevel = 2;
inline constexpr int kAlertPlainLevel = 3;

// The response of the default (only) button.
inline constexpr int kAlertDefaultResponse = 0;

struct SystemAlert {
  std::string header;
  std::string message;
  std::string button;
  int level = kAlertPlainLevel;
  double timeoutSeconds = 0;
};

// Records the alert {"header", "message", "button", "level", "timeout", "program", "pid", "uid"}
// and returns the status (0) and the response (kAlertDefaultResponse). A record that cannot be
// written gives status -1.
struct AlertAnswer {
  int status = 0;
  int response = kAlertDefaultResponse;
};
AlertAnswer systemAlert(const SystemAlert& alert);

// The folder of a user's recorded alerts and the alerts in it, oldest first.
std::filesystem::path alertsFolder(uid_t uid);
std::vector<nlohmann::json> recordedAlerts(uid_t uid);

}  // namespace kiv::platform::process
