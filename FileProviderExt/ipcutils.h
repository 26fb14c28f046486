// Where the extension's Unix-domain sockets lie: the application-group container, under names
// the engine and the sync application derive the same way (shared/IPC/groupsocketpath.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "shared/IPC/groupsocketpath.h"

namespace kiv::extension {

using ipc::kApplicationGroupId;
using ipc::kDefaultProductWord;
using ipc::kShellToSyncPipeName;

class IpcUtils {
 public:
  // With addProductNameToPipeName false the file name is the pipe name itself; with it true it is
  // "." + prefix + "_" + pipeName, where the prefix is the domain's display name when the group
  // defaults hold a string under "productName" and "Kiv" otherwise. Empty when there is no group
  // container, or when the name would not be one file of it that fits a socket address (a display
  // name with a '/', a control character, or too long).
  static std::optional<std::filesystem::path> getPipePath(const std::string& pipeName,
                                                          const std::string& domainDisplayName,
                                                          bool addProductNameToPipeName);
};

}  // namespace kiv::extension
