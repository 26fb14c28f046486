/*
 * Answers questions about a process from its entries under /proc: the exe link gives the program's
 * path, and other files are read as raw bytes. The two path functions share linkedExecutable and
 * differ in how they report failure, one with an empty path and the other with none.
 */
#include "platform/foundation/executable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "platform/foundation/uniquefd.h"

namespace kiv::platform {

namespace {

std::optional<std::filesystem::path> linkedExecutable(const std::string& link) {
  std::error_code ec;
  std::string path = std::filesystem::read_symlink(link, ec).string();
  if (ec || path.empty()) {
    return std::nullopt;
  }
  constexpr std::string_view kGone = " (deleted)";
  // The suffix is cut only when something remains before it.
  if (path.size() > kGone.size() && path.ends_with(kGone)) {
    path.resize(path.size() - kGone.size());
  }
  return path;
}

}  // namespace

std::filesystem::path executablePath() {
  return linkedExecutable("/proc/self/exe").value_or(std::filesystem::path{});
}

std::optional<std::filesystem::path> executablePathOf(pid_t pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  return linkedExecutable("/proc/" + std::to_string(pid) + "/exe");
}

std::optional<std::string> readProcessFile(pid_t pid, const char* name, std::size_t limit) {
  if (pid <= 0) {
    return std::nullopt;
  }
  UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::nullopt;
  }
  std::string contents;
  char buffer[16384];
  // The limit is tested before each read, so the result can pass it by almost one buffer: with a
  // limit of 20000, two full reads return 32768 bytes.
  while (contents.size() < limit) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    contents.append(buffer, static_cast<std::size_t>(n));
  }
  return contents;
}

std::optional<std::string> startingEnvironment(pid_t pid, std::size_t limit) {
  return readProcessFile(pid, "environ", limit);
}

}  // namespace kiv::platform
