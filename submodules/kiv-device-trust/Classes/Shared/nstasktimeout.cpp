#include "submodules/kiv-device-trust/Classes/Shared/nstasktimeout.h"

#include <chrono>

#include "platform/process/process.h"

namespace kiv::devicetrust {

namespace {

bool isUtf8(const std::string& bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const std::size_t length = c < 0x80           ? 1
                               : (c >> 5) == 0x6  ? 2
                               : (c >> 4) == 0xe  ? 3
                               : (c >> 3) == 0x1e ? 4
                                                  : 0;
    if (length == 0 || i + length > bytes.size()) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(bytes[i + k]) >> 6) != 0x2) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

}  // namespace

std::optional<std::string> NSTaskTimeout::runWithTimeout(
    const std::string& path, const std::vector<std::string>& arguments, double timeoutSeconds,
    ErrorSlot error, const std::optional<std::filesystem::path>& workingDirectory) {
  platform::process::ToolOptions options;
  options.timeout = std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000));
  options.standardOutputOnly = true;
  options.workingDirectory = workingDirectory;
  const auto result = platform::process::runTool(path, arguments, options);
  if (!result.started) {
    SetPostureCheckError(error, KIVPostureCheckErrorLaunchFailed,
                         "Error launching task " + path + ": " + result.error);
    return std::nullopt;
  }
  if (result.status != 0 || result.timedOut) {
    SetPostureCheckError(error, KIVPostureCheckErrorExitStatus,
                         "Task " + path + " exited with status code " + std::to_string(result.status) + ".");
    return std::nullopt;
  }
  if (!isUtf8(result.output)) {
    return std::nullopt;
  }
  return result.output;
}

}  // namespace kiv::devicetrust
