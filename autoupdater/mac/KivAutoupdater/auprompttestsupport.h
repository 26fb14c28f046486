// For tests only: the user's programs as stand-ins inside the installed application (copies of a
// plain system program that waits until it is ended), the update package on disk, and the
// notifications that reach the user's session.
#pragma once

#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "autoupdater/mac/KivAutoupdater/Install/aupackageinstaller.h"
#include "platform/distnotify/distnotify.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"
#include "platform/launchd/launchdtestsupport.h"
#include "platform/security/trust.h"
#include "shared/mac/kivprograms.h"

extern char** environ;

namespace kiv::au::test {

namespace fs = std::filesystem;

// The installed application with the main application, the menu-bar application inside it (unless
// left out) and the engine; each program started here runs until it is ended.
class KivPrograms {
 public:
  explicit KivPrograms(bool embeddedUI = true) {
    const fs::path app = kp::sysPath(kKivInstalledApplicationPath);
    main_ = bundle(app, kKivMainBundleIdentifier, "Kiv");
    engine_ = app / "Contents/MacOS" / kKivEngineProcessName;
    copyProgram(engine_);
    if (embeddedUI) {
      ui_ = bundle(app / kKivUIEmbeddedBundlePath, kKivUIBundleIdentifier, "Kiv_UI");
    }
    // The console user is the one running the tests.
    const passwd* self = ::getpwuid(::geteuid());
    setConsoleUser(self != nullptr ? self->pw_name : "root");
  }
  ~KivPrograms() {
    for (pid_t pid : started_) {
      // Only a child not reaped yet: its id cannot have gone to another process.
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
  KivPrograms(const KivPrograms&) = delete;
  KivPrograms& operator=(const KivPrograms&) = delete;

  static void setConsoleUser(const std::string& name) {
    fs::create_directories(kp::sysPath("/var/run"));
    std::ofstream(kp::sysPath("/var/run/kiv-console-user")) << name << "\n";
  }

  // A bundle with its executable, anywhere.
  static fs::path bundle(const fs::path& path, const std::string& identifier, const std::string& executable) {
    fs::create_directories(path / "Contents/MacOS");
    kp::writePlistAtomic(path / "Contents/Info.plist", {{"CFBundleIdentifier", kp::Value(identifier)},
                                                        {"CFBundleExecutable", kp::Value(executable)}});
    copyProgram(path / "Contents/MacOS" / executable);
    return path / "Contents/MacOS" / executable;
  }
  static void copyProgram(const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(fs::canonical("/bin/sleep"), to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
  }

  pid_t start(const fs::path& executable) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const std::string path = executable.string();
    std::string seconds = "600";
    char* argv[] = {const_cast<char*>(path.c_str()), seconds.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
      throw std::runtime_error("cannot start " + path);
    }
    started_.push_back(pid);
    return pid;
  }
  pid_t startMain() { return start(main_); }
  pid_t startUI() { return start(ui_); }
  pid_t startEngine() { return start(engine_); }

  // Whether the child was ended by `signo` within the time; reaps it.
  static bool endedBy(pid_t pid, int signo, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        return WIFSIGNALED(status) && WTERMSIG(status) == signo;
      }
      if (r < 0) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // A child not ended nor reaped.
  static bool running(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

  const fs::path& mainExecutable() const { return main_; }

 private:
  fs::path main_;
  fs::path ui_;
  fs::path engine_;
  std::vector<pid_t> started_;
};

// The signed package of `version` in the updates folder, with a marker file in its payload, and
// the installer stand-in with the anchors it checks against.
inline fs::path placeUpdatePackage(const std::string& version) {
  static const auto chain = kiv::test::makeTestChain();
  kiv::test::installAnchors(chain, kp::sysPath(kp::security::kAnchorsFolder));
  kiv::test::installInstallerStandIn();
  kiv::test::TestPackage package;
  package.payload = {{"Applications/Kiv.app/Contents/Resources/installed-" + version, version}};
  package.signer = &chain;
  const auto path = *kiv::autoupdater::AUPackageInstaller::localInstallPath(version);
  fs::create_directories(path.parent_path());
  kiv::test::writeTestPackage(package, path);
  fs::permissions(path, fs::perms(0555));
  return path;
}
inline bool installed(const std::string& version) {
  return fs::exists(
      kp::sysPath(std::string(kKivInstalledApplicationPath) + "/Contents/Resources/installed-" + version));
}

// The notifications of one name that reach the user's session, with their times; answers the
// k-th with `answer` when asked to.
class SessionObserver {
 public:
  struct Post {
    std::chrono::steady_clock::time_point at;
    std::optional<kp::Dict> userInfo;
  };
  SessionObserver(kp::distnotify::Center& center, std::string name, int answerPost = 0,
                  std::string answer = {})
      : center_(center) {
    token_ = center.addObserver(std::move(name), nullptr, [this, answerPost, answer](const auto& n) {
      int count = 0;
      {
        std::lock_guard lock(mutex_);
        posts_.push_back({std::chrono::steady_clock::now(), n.userInfo});
        count = static_cast<int>(posts_.size());
      }
      if (count == answerPost) {
        center_.post(answer);
      }
    });
  }
  ~SessionObserver() { center_.removeObserver(token_); }
  std::vector<Post> posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  std::size_t count() const { return posts().size(); }
  // Seconds between consecutive posts.
  std::vector<double> gaps() const {
    const auto all = posts();
    std::vector<double> result;
    for (std::size_t i = 1; i < all.size(); ++i) {
      result.push_back(std::chrono::duration<double>(all[i].at - all[i - 1].at).count());
    }
    return result;
  }

 private:
  kp::distnotify::Center& center_;
  kp::distnotify::Center::Token token_ = 0;
  mutable std::mutex mutex_;
  std::vector<Post> posts_;
};

}  // namespace kiv::au::test
