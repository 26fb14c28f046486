// Where every Thrift channel's Unix-domain socket lives: "." + product name + "_" + pipe name inside a
// folder (the home folder or the application-group container).
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

namespace kiv::ipc {

// The product name becomes a folder name under Application Support and Logs, the start of the log
// files' names and part of the socket names: anything but one plain component would move them
// elsewhere, and a control character would break the lines that show them. Throws
// std::invalid_argument, whose text says what the name must be (without repeating the name), for an
// empty name, "." or "..", a name with '/' or a NUL byte, and one with a control character.
void checkProductName(const std::string& productName);

// folder / ("." + productName + "_" + pipeName). Throws std::invalid_argument for a product name that
// checkProductName refuses and for a pipe name that is empty or holds a '/' or a NUL byte (it would
// move the socket out of `folder`), and std::length_error when the result does not fit a Unix-domain
// socket address.
boost::filesystem::path socketPath(const boost::filesystem::path& folder, const std::string& productName,
                                   const std::string& pipeName);

}  // namespace kiv::ipc
