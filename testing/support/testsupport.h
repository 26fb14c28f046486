// Helpers every test executable may use: temporary folders, a private HOME, polling waits.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>

namespace kiv::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the lifetime of the object and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A temporary HOME (and KIV_PLATFORM_ROOT) so that tests never touch the user's folders.
class ScopedHome {
 public:
  ScopedHome();
  const std::filesystem::path& home() const { return home_.path(); }
  const std::filesystem::path& platformRoot() const { return root_.path(); }

 private:
  TempDir home_;
  TempDir root_;
  ScopedEnv homeEnv_;
  ScopedEnv rootEnv_;
};

// The build tree of these tests: $KIV_BUILD_DIR when set, else the tree they were built in.
std::filesystem::path buildDirectory();
// Path of a program built in this build tree (searched below the build folder).
std::filesystem::path builtProgram(const std::string& name);

// How long a test waits for something that should happen at once before it calls it a failure.
inline constexpr std::chrono::seconds kWaitTimeout{20};

// Polls `condition` until it holds or `timeout` passes; returns whether it held.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kWaitTimeout);

std::string readFile(const std::filesystem::path& path);

// A plain socket connected to the Unix socket at `path`, or -1 with errno kept from the failing
// call. Allocates nothing, so that a forked child may call it.
int rawConnect(const char* path);
inline int rawConnect(const std::string& path) {
  return rawConnect(path.c_str());
}

// Whether any thread holds `mutex`, asked from another thread (a thread may not try a mutex that
// it may hold itself). Release builds cannot tell which thread holds it.
template <typename Mutex>
bool isTaken(Mutex& mutex) {
  return std::async(std::launch::async,
                    [&mutex] {
                      if (!mutex.try_lock()) {
                        return true;
                      }
                      mutex.unlock();
                      return false;
                    })
      .get();
}

}  // namespace kiv::test
