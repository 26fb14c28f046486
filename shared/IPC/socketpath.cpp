/*
 * Builds a channel's socket path by checking the product name, then the pipe name, then the length
 * of the joined path, so the first check that fails decides which exception the caller gets.
 */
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

void checkProductName(const std::string& productName) {
  if (productName.empty() || productName == "." || productName == ".." ||
      productName.find('/') != std::string::npos || productName.find('\0') != std::string::npos) {
    throw std::invalid_argument("it must be one folder name, not empty, \".\" or \"..\", and without \"/\"");
  }
  for (const char c : productName) {
    // Where char is signed, bytes from 0x80 up are negative; without the cast, UTF-8 names would
    // be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      throw std::invalid_argument("it must not contain control characters");
    }
  }
}

boost::filesystem::path socketPath(const boost::filesystem::path& folder, const std::string& productName,
                                   const std::string& pipeName) {
  try {
    checkProductName(productName);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string("the socket's product name is invalid: ") + e.what());
  }
  checkName(pipeName, "pipe name");
  // The prefix makes even a pipe name of ".." harmless: "Drive" gives ".Drive_..", an ordinary
  // file name.
  boost::filesystem::path path = folder / ("." + productName + "_" + pipeName);
  kp::checkSocketPath(path.string());
  return path;
}

}  // namespace kiv::ipc
