// The errors of the device-trust checks: their own domain and codes, with the message under the
// unlocalized-description key, and the errors of other domains a check may pass on.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kiv::devicetrust {

inline constexpr char kPostureCheckErrorDomain[] = "com.kiv.posturecheck";
inline constexpr char kPostureCheckUnlocalizedDescriptionKey[] =
    "com.kiv.posturecheck.unlocalized-description";
inline constexpr char kLocalizedDescriptionKey[] = "NSLocalizedDescription";

// Codes of kPostureCheckErrorDomain.
enum PostureCheckErrorCode : std::int64_t {
  KIVPostureCheckErrorFirewallState = 0,
  KIVPostureCheckErrorUnknownType = 1,
  KIVPostureCheckErrorLaunchFailed = 2,
  KIVPostureCheckErrorExitStatus = 3,
  KIVPostureCheckErrorKeychain = 5,
  KIVPostureCheckErrorMissingParameter = 6,
  KIVPostureCheckErrorVersionType = 7,
  KIVPostureCheckErrorSigningUnit = 8,
  KIVPostureCheckErrorCheckpointFormat = 11,
};

struct PostureCheckError {
  std::string domain;
  std::int64_t code = 0;
  std::map<std::string, std::string> userInfo;

  // The text a check's answer carries: the unlocalized description, else the localized one, else
  // the error's description.
  std::string message() const;
  // "Error Domain=<domain> Code=<code> "<message>"".
  std::string description() const;
};

// Where a check leaves its error; may be null (nobody asked).
using ErrorSlot = std::optional<PostureCheckError>*;

// Stores the check's error (replacing one already there) and logs it; nothing without a slot.
void SetPostureCheckError(ErrorSlot slot, std::int64_t code, const std::string& message);

// An error of another domain, with its localized description.
PostureCheckError foreignError(const std::string& domain, std::int64_t code, const std::string& description);

}  // namespace kiv::devicetrust
