// The two device identifiers the sign-in page may ask for: the machine's serial number and the
// device identifier that the installer and the auto-updater keep.
#pragma once

#include <optional>
#include <string>

namespace kiv::devicetrust {

struct KIVDeviceIDsInterface {
  // None when the machine has none.
  static std::optional<std::string> getMacSerialNumber();
  // The machine-wide identifier, else the user's; "" when neither is there.
  static std::string getMacDeviceID();
};

}  // namespace kiv::devicetrust
