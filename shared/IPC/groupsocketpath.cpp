#include "shared/IPC/groupsocketpath.h"

#include <stdexcept>

#include "platform/defaults/userdefaults.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/socket.h"
#include "shared/IPC/socketpath.h"

namespace kiv::ipc {

bool groupDefaultsNameTheProduct() {
  auto group = kp::UserDefaults::groupSuite(kApplicationGroupId);
  return group && group->string("productName").has_value();
}

std::filesystem::path groupSocketPath(const std::string& pipeName, const std::string& domainDisplayName,
                                      bool addProductNameToPipeName) {
  const std::filesystem::path container = kp::groupContainer(kApplicationGroupId);
  if (addProductNameToPipeName) {
    const std::string prefix = groupDefaultsNameTheProduct() ? domainDisplayName : kDefaultProductWord;
    return std::filesystem::path(socketPath(container.string(), prefix, pipeName).string());
  }
  // The bare name gets the same checks as a prefixed one: one component that fits an address.
  if (pipeName.empty() || pipeName == "." || pipeName == ".." ||
      pipeName.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    throw std::invalid_argument("socket pipe name must be one file name: \"" + pipeName + "\"");
  }
  std::filesystem::path path = container / pipeName;
  kp::checkSocketPath(path.string());
  return path;
}

std::filesystem::path shellToSyncSocketPath(const std::string& domainDisplayName) {
  return groupSocketPath(kShellToSyncPipeName, domainDisplayName, groupDefaultsNameTheProduct());
}

}  // namespace kiv::ipc
