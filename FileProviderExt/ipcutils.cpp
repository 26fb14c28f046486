#include "FileProviderExt/ipcutils.h"

#include <sys/un.h>

#include <exception>

#include "platform/defaults/userdefaults.h"
#include "platform/foundation/paths.h"
#include "shared/IPC/socketpath.h"

namespace kiv::extension {

namespace fs = std::filesystem;

std::optional<fs::path> IpcUtils::getPipePath(const std::string& pipeName,
                                              const std::string& domainDisplayName,
                                              bool addProductNameToPipeName) {
  fs::path container;
  try {
    container = kp::groupContainer(kApplicationGroupId);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  try {
    if (!addProductNameToPipeName) {
      // The bare name gets the same checks as a prefixed one: one component that fits an address.
      if (pipeName.empty() || pipeName == "." || pipeName == ".." ||
          pipeName.find_first_of(std::string("/\0", 2)) != std::string::npos) {
        return std::nullopt;
      }
      fs::path path = container / pipeName;
      if (path.native().size() >= sizeof(sockaddr_un::sun_path)) {
        return std::nullopt;
      }
      return path;
    }
    std::string prefix = kDefaultProductWord;
    if (auto group = kp::UserDefaults::groupSuite(kApplicationGroupId);
        group && group->string("productName")) {
      prefix = domainDisplayName;
    }
    return fs::path(ipc::socketPath(container.string(), prefix, pipeName).string());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kiv::extension
