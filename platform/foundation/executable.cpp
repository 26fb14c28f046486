#include "platform/foundation/executable.h"

#include <string>
#include <string_view>
#include <system_error>

namespace kiv::platform {

std::filesystem::path executablePath() {
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) {
    return {};
  }
  constexpr std::string_view kGone = " (deleted)";
  if (path.ends_with(kGone)) {
    path.resize(path.size() - kGone.size());
  }
  return path;
}

}  // namespace kiv::platform
