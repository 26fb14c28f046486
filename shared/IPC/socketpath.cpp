#include "shared/IPC/socketpath.h"

#include <stdexcept>

#include "platform/foundation/socket.h"

namespace kiv::ipc {

namespace {

void checkName(const std::string& name, const char* what) {
  if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    throw std::invalid_argument(std::string("socket ") + what + " must be a non-empty name without '/': \"" +
                                name + "\"");
  }
}

}  // namespace

boost::filesystem::path socketPath(const boost::filesystem::path& folder, const std::string& productName,
                                   const std::string& pipeName) {
  checkName(productName, "product name");
  checkName(pipeName, "pipe name");
  boost::filesystem::path path = folder / ("." + productName + "_" + pipeName);
  kp::checkSocketPath(path.string());
  return path;
}

}  // namespace kiv::ipc
