// The product name that names the menu-bar application's sockets and log folder.
#pragma once

#include <string>

namespace kiv::ipc {

class IPCUtils {
 public:
  // Read once from the argument domain: the key "-product-name" (the command line
  // "--product-name X"), else "product-name" (the command line "-product-name X", as the sync
  // application starts the menu-bar application); "Kiv" when neither holds a string. The value is
  // returned as given: callers check it before it names a file. Thread-safe.
  static std::string productName();
};

}  // namespace kiv::ipc
