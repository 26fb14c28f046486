/*
 * Runs a tool to its end or its time-out and reduces the result to its output or none, with launch
 * failures and bad endings described in the caller's error slot.
 */
#include "submodules/kiv-device-trust/Classes/Shared/nstasktimeout.h"

#include <chrono>

#include "platform/foundation/text.h"
#include "platform/process/process.h"

namespace kiv::devicetrust {

std::optional<std::string> NSTaskTimeout::runWithTimeout(
    const std::string& path, const std::vector<std::string>& arguments, double timeoutSeconds,
    ErrorSlot error, const std::optional<std::filesystem::path>& workingDirectory) {
  platform::process::ToolOptions options;
  // Fractions below a millisecond are cut off: 0.2 seconds becomes 200 ms.
  options.timeout = std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000));
  options.standardOutputOnly = true;
  options.workingDirectory = workingDirectory;
  const auto result = platform::process::runTool(path, arguments, options);
  if (!result.started) {
    SetPostureCheckError(error, KIVPostureCheckErrorLaunchFailed,
                         "Error launching task " + path + ": " + result.error);
    return std::nullopt;
  }
  // The time-out is tested beside the status, so a timed-out run fails whatever status it reports.
  if (result.status != 0 || result.timedOut) {
    SetPostureCheckError(error, KIVPostureCheckErrorExitStatus,
                         "Task " + path + " exited with status code " + std::to_string(result.status) + ".");
    return std::nullopt;
  }
  // Output that is not UTF-8 gives none and leaves the slot as it was.
  if (!platform::text::isValidUtf8(result.output)) {
    return std::nullopt;
  }
  return result.output;
}

}  // namespace kiv::devicetrust
