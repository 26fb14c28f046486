#include "FileProviderExt/fperror.h"

#include <utility>

namespace kiv::extension {

namespace {

std::string describe(const std::string& domain, std::int64_t code) {
  return "Error Domain=" + domain + " Code=" + std::to_string(code);
}

}  // namespace

FpeError::FpeError(std::string domain, std::int64_t code, std::map<std::string, std::string> userInfo)
    : std::runtime_error(describe(domain, code)),
      domain_(std::move(domain)),
      code_(code),
      userInfo_(std::move(userInfo)) {}

FpeError FpeError::serverUnreachable() {
  return FpeError(kiv::platform::fileprovider::kFileProviderErrorDomain,
                  kiv::platform::fileprovider::code::kServerUnreachable);
}

}  // namespace kiv::extension
