/*
 * Reads the serial number from the platform layer and the device identifier from the "deviceId"
 * preference, first the machine-wide value and then the user's.
 */
#include "submodules/kiv-device-trust/Classes/Mac/kivdeviceidsinterface.h"

#include "platform/volumes/volumes.h"
#include "submodules/kiv-device-trust/DeviceId/mac/deviceidmanager.h"

namespace kiv::devicetrust {

std::optional<std::string> KIVDeviceIDsInterface::getMacSerialNumber() {
  return platform::volumes::platformSerialNumber();
}

std::string KIVDeviceIDsInterface::getMacDeviceID() {
  const deviceid::DeviceIdPreferencesHelper store;
  for (const bool global : {true, false}) {
    // A value that cannot be read counts like an empty one, so the loop moves on to the next
    // place.
    try {
      std::string value = global ? store.getGlobalValue("deviceId") : store.getLocalValue("deviceId");
      if (!value.empty()) {
        return value;
      }
    } catch (deviceid::CFPreferencesValueReadError) {
    }
  }
  return "";
}

}  // namespace kiv::devicetrust
