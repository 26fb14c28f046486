/*
 * Turns a pipe name into its socket path, reporting a path that cannot be built as an empty
 * optional, so callers need no exception handling of their own.
 */
#include "FileProviderExt/ipcutils.h"

#include <exception>

namespace kiv::extension {

std::optional<std::filesystem::path> IpcUtils::getPipePath(const std::string& pipeName,
                                                           const std::string& domainDisplayName,
                                                           bool addProductNameToPipeName) {
  try {
    return ipc::groupSocketPath(pipeName, domainDisplayName, addProductNameToPipeName);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kiv::extension
