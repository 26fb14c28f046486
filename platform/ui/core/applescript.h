// Foundation's script runner, as the menu-bar application uses it (the restart after a kernel
// extension was allowed). In a desktop session a runner carries out the scripts it knows (setRunner);
// without one each execution is recorded as one JSON file {"kind": "script", "source"} in
// sysPath("/var/run/kiv-alerts")/<euid>/, which tests read.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kiv::platform::ui {

// Any thread.
class AppleScript {
 public:
  // Nothing for a source that does not compile (an empty one).
  static std::optional<AppleScript> create(std::string source);
  // Runs the script through the runner, else records the run; false when it could not be run
  // (or recorded).
  bool execute() const;
  // From then on execute() hands the source to `runner` (empty: back to the records). Any thread.
  static void setRunner(std::function<bool(const std::string& source)> runner);
  const std::string& source() const { return source_; }

  // The recorded runs of this uid, oldest first.
  static std::vector<nlohmann::json> recorded();

 private:
  explicit AppleScript(std::string source) : source_(std::move(source)) {}
  std::string source_;
};

}  // namespace kiv::platform::ui
