// For tests of the installer helper and the per-user helper: a machine under a temporary platform
// root with the system tools' stand-ins, a console user (nobody) with a home of their own, the
// installed main application as a stub program, and Kiv_Helper placed where the package puts it
// and started by launchctl in that user's session.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"
#include "platform/launchd/launchdtestsupport.h"
#include "platform/process/openapplication.h"
#include "platform/process/process.h"
#include "testing/support/testsupport.h"

namespace kiv::test {

class UserSession {
 public:
  static constexpr uid_t kUid = 65534;
  static constexpr const char* kUser = "nobody";
  static constexpr const char* kSupport = "/Library/Application Support/Kiv/Kiv";
  static constexpr const char* kHelperExecutable =
      "/Library/Application Support/Kiv/Kiv/Autoupdater/Kiv Helper.app/Contents/MacOS/Kiv Helper";
  static constexpr const char* kHelperAgentList = "/Library/LaunchAgents/com.kiv.desktop.helper.plist";
  static constexpr const char* kAutoupdaterExecutable =
      "/Library/Application Support/Kiv/Kiv/Autoupdater/Kiv Autoupdater.app/Contents/MacOS/Kiv_Autoupdater";
  static constexpr const char* kAutoupdaterList = "/Library/LaunchDaemons/com.kiv.desktop.autoupdater.plist";

  UserSession() {
    // The user's programs read the platform root and the builds below it.
    ::chmod(home_.platformRoot().c_str(), 0755);
    ::chmod(home_.home().c_str(), 0755);
    ::chmod(userHome_.path().c_str(), 0755);
    if (::chown(userHome_.path().c_str(), kUid, kUid) != 0) {
      throw std::runtime_error("cannot give the user's home to nobody");
    }
    installPlatformTools();
    std::filesystem::create_directories(kp::sysPath("/etc/kiv"));
    std::ofstream(kp::sysPath("/etc/kiv/homes")) << kUser << ":" << userHome_.path().string() << "\n";
    // Shared by every user, as the system keeps them.
    for (const char* folder : {"/var/run/kiv-distnotify", "/var/run/kiv-notifications"}) {
      std::filesystem::create_directories(kp::sysPath(folder));
      ::chmod(kp::sysPath(folder).c_str(), 01777);
    }
    setConsoleUser(kUser);
  }
  ~UserSession() {
    stopJobs();
    endProgramsBelowRoot();
  }
  UserSession(const UserSession&) = delete;
  UserSession& operator=(const UserSession&) = delete;

  static void setConsoleUser(const std::string& name) {
    std::filesystem::create_directories(kp::sysPath("/var/run"));
    std::ofstream(kp::sysPath("/var/run/kiv-console-user")) << name << "\n";
  }

  const std::filesystem::path& userHome() const { return userHome_.path(); }
  const std::filesystem::path& home() const { return home_.home(); }

  // A bundle whose program waits until it is ended (kiv-stubapp under the bundle's name).
  static std::filesystem::path stubBundle(const std::filesystem::path& bundle, const std::string& identifier,
                                          const std::string& executable, kp::Dict info = {}) {
    std::filesystem::create_directories(bundle / "Contents/MacOS");
    info["CFBundleIdentifier"] = kp::Value(identifier);
    info["CFBundleExecutable"] = kp::Value(executable);
    writeInfo(bundle, info);
    const auto program = bundle / "Contents/MacOS" / executable;
    placeProgram(builtProgram("kiv-stubapp"), program);
    return program;
  }

  // A bundle's information file, readable by every user as the system's bundles are.
  static void writeInfo(const std::filesystem::path& bundle, const kp::Dict& info) {
    std::filesystem::create_directories(bundle / "Contents");
    kp::writePlistAtomic(bundle / "Contents/Info.plist", info);
    std::filesystem::permissions(bundle / "Contents/Info.plist", std::filesystem::perms(0644));
  }

  // A built program at `to` under another name: a second link to it where the file system allows,
  // else a copy (the process list shows the name it was started by either way).
  static void placeProgram(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::create_directories(to.parent_path());
    std::error_code ec;
    std::filesystem::remove(to, ec);
    std::filesystem::create_hard_link(from, to, ec);
    if (ec) {
      std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
      std::filesystem::permissions(to, std::filesystem::perms(0755));
    }
  }

  // A launchd list at the macOS path `list` that runs `program` at load.
  static void writeJobList(const std::string& list, const std::string& label, const std::string& program) {
    std::filesystem::create_directories(kp::sysPath(list).parent_path());
    kp::writePlistAtomic(kp::sysPath(list), {{"Label", kp::Value(label)},
                                             {"ProgramArguments", kp::Value(kp::Array{kp::Value(program)})},
                                             {"RunAtLoad", kp::Value(true)}});
  }

  // The auto-updater where the package puts it, with its daemon list at `list`: the real daemon
  // (its machine's serial number known and the network off), or a program that only waits.
  void placeAutoupdater(bool real, const std::string& list = kAutoupdaterList) {
    const auto executable = kp::sysPath(kAutoupdaterExecutable);
    placeProgram(builtProgram(real ? "Kiv_Autoupdater" : "kiv-stubapp"), executable);
    writeInfo(executable.parent_path().parent_path().parent_path(),
              {{"CFBundleIdentifier", kp::Value(std::string("com.kiv.desktop.autoupdater"))},
               {"CFBundleExecutable", kp::Value(std::string("Kiv_Autoupdater"))},
               {"CFBundleVersion", kp::Value(std::string("2.9.0"))},
               {"CFBundleShortVersionString", kp::Value(std::string("2.9.0"))}});
    writeJobList(list, "com.kiv.desktop.autoupdater", kAutoupdaterExecutable);
    if (real) {
      std::ofstream(kp::sysPath("/etc/kiv/volumes.json")) << R"({"volumes": [], "serialNumber": "C02TEST"})";
      std::ofstream(kp::sysPath("/etc/kiv/network")) << "offline\n";
    }
  }

  // The installed main sync application of that version.
  std::filesystem::path installApplication(const std::string& version) {
    return stubBundle(kp::sysPath("/Applications/Kiv.app"), "com.kiv.desktop", "Kiv",
                      {{"CFBundleShortVersionString", kp::Value(version)}});
  }

  // Kiv_Helper where the package puts it, and its agent list at `list` (a macOS path).
  void placeHelper(const std::string& list = kHelperAgentList) {
    const auto executable = kp::sysPath(kHelperExecutable);
    placeProgram(builtProgram("Kiv_Helper"), executable);
    writeInfo(executable.parent_path().parent_path().parent_path(),
              {{"CFBundleIdentifier", kp::Value(std::string("com.kiv.desktop.helper"))},
               {"CFBundleExecutable", kp::Value(std::string("Kiv Helper"))}});
    writeJobList(list, "com.kiv.desktop.helper", kHelperExecutable);
  }

  // Bootstraps the helper agent in the user's session and waits until it listens.
  bool startHelper() {
    const auto ran = kp::process::runTool(
        "/bin/launchctl", {"bootstrap", "gui/" + std::to_string(kUid), kHelperAgentList}, false);
    return ran.status == 0 && helperSays("Kiv Helper finished launching.");
  }

  // The helper's log so far (its file in the user's log folder).
  std::string helperLog() const {
    std::string text;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(userHome() / "Library/Logs/Kiv/Kiv", ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".log") {
        text += readFile(it->path());
      }
    }
    return text;
  }
  // Waits until the helper's log holds the text `count` times.
  bool helperSays(const std::string& text, std::size_t count = 1,
                  std::chrono::milliseconds within = std::chrono::seconds(60)) const {
    return waitUntil([&] { return occurrences(helperLog(), text) >= count; }, within);
  }
  static std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
      ++count;
    }
    return count;
  }

  // The installer helper's log (system-wide).
  static std::string installerLog() {
    std::string text;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(kp::sysPath("/Library/Logs/Kiv/Kiv"), ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().rfind("KivDriveInstaller", 0) == 0 &&
          it->path().extension() == ".log") {
        text += readFile(it->path());
      }
    }
    return text;
  }

  // Runs kiv-distnotify as the user: `post NAME [JSON] --all-sessions`; true when it posted.
  static bool postAsUser(const std::string& name, const nlohmann::json& userInfo = nullptr) {
    kp::process::DetachedSpawn spawn;
    spawn.argv = {builtProgram("kiv-distnotify").string(), "post", name};
    if (!userInfo.is_null()) {
      spawn.argv.push_back(userInfo.dump());
    }
    spawn.argv.push_back("--all-sessions");
    spawn.uid = kUid;
    spawn.gid = kUid;
    const auto started = kp::process::spawnDetached(spawn);
    return started.pid > 0 && waitUntil([&] {
             const auto info = kp::process::shortInfo(started.pid);
             return !info || info->state == 'Z';
           });
  }

  // The running programs of the bundle that run from below this test's platform root: tests of
  // other roots run programs of the same bundles on the same machine at the same time.
  static std::vector<kp::process::RunningApplication> applicationsBelowRoot(const std::string& bundleId) {
    const std::string root = kp::sysPath("/").string() + "/";
    std::vector<kp::process::RunningApplication> found;
    for (auto& application : kp::process::runningApplications(bundleId)) {
      if (application.executablePath.rfind(root, 0) == 0) {
        found.push_back(std::move(application));
      }
    }
    return found;
  }

  // Ends every program that runs from below this test's platform root: the applications the
  // helpers opened and whatever else the test's programs started on their own.
  static void endProgramsBelowRoot() {
    const std::string root = kp::sysPath("/").string() + "/";
    // Until a pass finds none: a program may start another while the first pass runs.
    for (int pass = 0; pass < 10; ++pass) {
      bool found = false;
      for (const pid_t pid : kp::process::listPids()) {
        const auto path = kp::process::pathOf(pid);
        const auto info = kp::process::shortInfo(pid);
        if (pid != ::getpid() && path && path->rfind(root, 0) == 0 && info && info->state != 'Z') {
          ::kill(pid, SIGKILL);
          found = true;
        }
      }
      if (!found) {
        return;
      }
      waitUntil(
          [&] {
            for (const pid_t pid : kp::process::listPids()) {
              const auto path = kp::process::pathOf(pid);
              const auto info = kp::process::shortInfo(pid);
              if (path && path->rfind(root, 0) == 0 && info && info->state != 'Z' && pid != ::getpid()) {
                return false;
              }
            }
            return true;
          },
          std::chrono::seconds(5));
    }
  }

  // Ends every job launchctl started (the test's own root only).
  static void stopJobs() {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(kp::sysPath("/var/db/kiv-launchd/jobs"), ec), end;
         !ec && it != end; it.increment(ec)) {
      std::ifstream in(it->path());
      const auto record = nlohmann::json::parse(in, nullptr, false);
      if (record.is_object()) {
        kp::process::runTool("/bin/launchctl", {"bootout", "system/" + record.value("label", std::string())},
                             true);
      }
    }
  }

 private:
  ScopedHome home_;
  TempDir userHome_;
};

}  // namespace kiv::test
