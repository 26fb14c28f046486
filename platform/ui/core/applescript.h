// Foundation's script runner, as the menu-bar application uses it (the restart after a kernel
// extension was allowed). This platform never runs a script: each execution is recorded as one
// JSON file {"kind": "script", "source"} in sysPath("/var/run/kiv-alerts")/<euid>/, which tests read.
#pragma once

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
  // Records the run; false when it could not be recorded.
  bool execute() const;
  const std::string& source() const { return source_; }

  // The recorded runs of this uid, oldest first.
  static std::vector<nlohmann::json> recorded();

 private:
  explicit AppleScript(std::string source) : source_(std::move(source)) {}
  std::string source_;
};

}  // namespace kiv::platform::ui
