// Running a tool of the device-trust checks: its standard output when it ends with status 0
// within the time-out; error 2 when it cannot be launched, 3 when it ends otherwise (the time-out
// included). Standard error stays the caller's; the tool gets no input.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "submodules/kiv-device-trust/Classes/Shared/posturecheckerror.h"

namespace kiv::devicetrust {

inline constexpr double kToolTimeoutSeconds = 10.0;

struct NSTaskTimeout {
  // `workingDirectory` is where the tool runs (the caller's own folder when none). None when the
  // output is not UTF-8.
  static std::optional<std::string> runWithTimeout(
      const std::string& path, const std::vector<std::string>& arguments, double timeoutSeconds,
      ErrorSlot error, const std::optional<std::filesystem::path>& workingDirectory = {});
};

}  // namespace kiv::devicetrust
