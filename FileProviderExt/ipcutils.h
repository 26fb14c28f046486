// Where the extension's Unix-domain sockets lie: the application-group container, under names
// the engine and the sync application derive the same way.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kiv::extension {

// The application group whose container holds the sockets and whose defaults may name the product.
inline constexpr const char* kApplicationGroupId = "Q5RT8N2VXL.k";
// The prefix of the socket names while the group defaults hold no "productName".
inline constexpr const char* kDefaultProductWord = "Kiv";
// The sync application's ShellToSync server; its definitions carry no constant for it.
inline constexpr const char* kShellToSyncPipeName = "s";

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
