// The sockets of the extension's channels, which lie in the application group's container: the
// one naming rule that the extension, its peers and their stand-ins all follow.
#pragma once

#include <filesystem>
#include <string>

namespace kiv::ipc {

// The application group whose container holds the sockets and whose defaults may name the product.
inline constexpr const char* kApplicationGroupId = "Q5RT8N2VXL.k";
// The prefix of the socket names while the group defaults hold no "productName".
inline constexpr const char* kDefaultProductWord = "Kiv";
// The sync application's ShellToSync server; the shell definitions carry no constant for it.
inline constexpr const char* kShellToSyncPipeName = "s";

// True when the group's user defaults open and hold a string under "productName" (its value is
// not used: the domain's display name takes its place in the socket names).
bool groupDefaultsNameTheProduct();

// The socket of `pipeName` in the group container. With addProductNameToPipeName false the file
// name is the pipe name itself; with it true it is "." + prefix + "_" + pipeName, the prefix being
// `domainDisplayName` when groupDefaultsNameTheProduct() and "Kiv" otherwise. Throws
// std::invalid_argument for a name that would not be one file of the container (see socketPath)
// and std::length_error when the path does not fit a socket address, besides what
// kp::groupContainer throws.
std::filesystem::path groupSocketPath(const std::string& pipeName, const std::string& domainDisplayName,
                                      bool addProductNameToPipeName);

// Where the sync application serves ShellToSync: the file "s" in the container, or
// "." + display name + "_s" when the group defaults name the product.
std::filesystem::path shellToSyncSocketPath(const std::string& domainDisplayName);

}  // namespace kiv::ipc
