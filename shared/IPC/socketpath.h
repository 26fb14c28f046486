// Where every Thrift channel's Unix-domain socket lives: "." + product name + "_" + pipe name inside a
// folder (the home folder or the application-group container).
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

namespace kiv::ipc {

// folder / ("." + productName + "_" + pipeName). Throws std::invalid_argument when a name is empty or
// holds a '/' or a NUL byte (it would move the socket out of `folder`), and std::length_error when the
// result does not fit a Unix-domain socket address.
boost::filesystem::path socketPath(const boost::filesystem::path& folder, const std::string& productName,
                                   const std::string& pipeName);

}  // namespace kiv::ipc
