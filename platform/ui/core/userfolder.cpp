/*
 * Makes the user's folder if needed, then checks what stands at the path, so a folder from an
 * earlier call passes the same test as a new one.
 */
#include "platform/ui/core/userfolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace kiv::platform::ui {

std::optional<std::filesystem::path> userFolder(const std::filesystem::path& parent) {
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  const std::filesystem::path folder = parent / std::to_string(::geteuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::nullopt;
  }
  struct stat st {};
  // lstat does not follow a link, so one fails S_ISDIR whatever it points to.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  return folder;
}

}  // namespace kiv::platform::ui
