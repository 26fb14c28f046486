// The errors the extension hands on: a domain, a code and the user-info texts, as the File
// Provider framework and the Thrift bindings report them.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include "platform/fileprovider/fileprovider.h"

namespace kiv::extension {

class FpeError : public std::runtime_error {
 public:
  FpeError(std::string domain, std::int64_t code, std::map<std::string, std::string> userInfo = {});

  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }
  const std::map<std::string, std::string>& userInfo() const { return userInfo_; }

  // NSFileProviderErrorDomain -1004 (server unreachable) without user info: what every call gets
  // when its peer cannot be reached, and what waiting work gets at a reset.
  static FpeError serverUnreachable();

 private:
  std::string domain_;
  std::int64_t code_;
  std::map<std::string, std::string> userInfo_;
};

}  // namespace kiv::extension
