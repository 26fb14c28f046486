/*
 * Gives tests private surroundings and puts the old ones back through destructors: folders are
 * deleted, variables regain their earlier value or are unset. ScopedHome joins both kinds,
 * pointing its variables at folders that its earlier members have already made. The free functions
 * stand apart from these: they find built programs below the build folder, poll for a condition,
 * read a whole file and open a bare Unix socket connection.
 */
#include "testing/support/testsupport.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace kiv::test {

TempDir::TempDir() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / ("kivtest-" + std::to_string(gen()));
    std::error_code ec;
    // False without an error when the name is already taken, so a folder of another test is never
    // shared: the loop draws a new name.
    if (fs::create_directory(candidate, ec)) {
      fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace);
      path_ = fs::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // The value is copied before setenv, which may invalidate the pointer. A variable that was unset
  // leaves old_ empty, which differs from one set to an empty string.
  if (const char* old = std::getenv(name_.c_str())) {
    old_ = old;
  }
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedHome::ScopedHome()
    : homeEnv_("HOME", home_.path().string()), rootEnv_("KIV_PLATFORM_ROOT", root_.path().string()) {}

fs::path buildDirectory() {
  if (const char* env = std::getenv("KIV_BUILD_DIR")) {
    return env;
  }
  return KIV_BUILD_DIR;
}

fs::path builtProgram(const std::string& name) {
  for (const auto& entry : fs::recursive_directory_iterator(buildDirectory())) {
    if (entry.is_regular_file() && entry.path().filename() == name &&
        (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none) {
      return entry.path();
    }
  }
  throw std::runtime_error("program not built: " + name);
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // Checked only after the condition failed, so even a timeout of zero asks once.
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int rawConnect(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::size_t n = 0;
  while (path[n] != '\0' && n + 1 < sizeof(address.sun_path)) {
    address.sun_path[n] = path[n];
    ++n;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // close() may overwrite errno, and callers are promised the error of connect().
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace kiv::test
