/*
 * Looks up the product name in the argument domain on the first call and keeps it for the life of
 * the process, so later argument changes have no effect.
 */
#include "shared/IPC/ipcutils.h"

#include "platform/defaults/userdefaults.h"

namespace kiv::ipc {

std::string IPCUtils::productName() {
  static const std::string name = [] {
    const kp::Dict arguments = kp::UserDefaults::argumentDomain();
    for (const char* key : {"-product-name", "product-name"}) {
      if (auto it = arguments.find(key); it != arguments.end()) {
        if (const std::string* text = it->second.get<std::string>()) {
          return *text;
        }
      }
    }
    return std::string("Kiv");
  }();
  return name;
}

}  // namespace kiv::ipc
