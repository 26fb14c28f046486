// The engine's side of the drive among real processes, for tests: private folders for every program
// started while it lives, kivfpd, and the sync-application stand-in in its cloud mode, which starts
// the engine. Returns once the engine serves the extension and kivfpd holds the engine's domain.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fileprovider/control.h"
#include "testing/e2e/childprocess.h"
#include "testing/support/testsupport.h"

namespace kiv::e2e::test {

// The folders of one run; the programs started while it lives inherit them through the environment.
class StackFolders {
 public:
  const std::filesystem::path& home() const { return home_.home(); }
  const std::filesystem::path& container() const { return container_.path(); }
  const std::filesystem::path& cloud() const { return cloud_.path(); }

 private:
  kiv::test::ScopedHome home_;
  kiv::test::TempDir runtime_;
  kiv::test::TempDir container_;
  kiv::test::TempDir cloud_;
  kiv::test::ScopedEnv runtimeEnv_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  kiv::test::ScopedEnv containerEnv_{"KIV_GROUP_CONTAINER", container_.path().string()};
};

class EngineStack {
 public:
  // The engine's domains belong to the application that adds them: the engine's executable.
  static constexpr const char* kOwner = "fpetarnel";
  static constexpr const char* kProduct = "Kiv";
  static constexpr std::chrono::milliseconds kStepTimeout{30000};

  EngineStack() { std::filesystem::create_directories(logs()); }
  ~EngineStack() {
    stopSync();
    if (kivfpd_ && kivfpd_->running()) {
      kivfpd_->signal(SIGTERM);
      kivfpd_->wait(kStepTimeout);
    }
  }
  EngineStack(const EngineStack&) = delete;
  EngineStack& operator=(const EngineStack&) = delete;

  // kivfpd, with the engine's application registered as a provider (with its extension module,
  // which kivfpd runs in kivfpext, when one is given); whether it answers.
  bool startDaemon(const std::filesystem::path& extension = {}) {
    namespace fpctl = kiv::platform::fileprovider::control;
    fpctl::registerProvider(kOwner, extension);
    kivfpd_ = std::make_unique<ChildProcess>(kiv::test::builtProgram("kivfpd"), std::vector<std::string>{},
                                             logs() / "kivfpd", false);
    return kiv::test::waitUntil([] { return fpctl::daemonAnswers(); }, kStepTimeout);
  }

  // The sync stand-in and, started by it, the engine. Fails the test unless the engine comes up.
  void startSync() {
    namespace fpctl = kiv::platform::fileprovider::control;
    const std::filesystem::path answers = folders_.cloud() / "answers.json";
    if (!std::filesystem::exists(answers)) {
      std::ofstream(answers) << "[]";
    }
    const std::string user = "drive";
    const std::vector<std::string> args{"cloud",
                                        "--product",
                                        kProduct,
                                        "--cloud",
                                        cloudRoot().string(),
                                        "--user",
                                        user,
                                        "--shell-answers",
                                        answers.string(),
                                        "--engine",
                                        kiv::test::builtProgram("fpetarnel").string(),
                                        "--",
                                        "--product-name",
                                        kProduct,
                                        "--user-name",
                                        user,
                                        "--database-id",
                                        user,
                                        "--log-level",
                                        "debug"};
    sync_ = std::make_unique<ChildProcess>(kiv::test::builtProgram("kiv-syncpeer"), args,
                                           logs() / ("syncpeer" + std::to_string(++syncStarts_)), false);
    const std::filesystem::path engineSocket =
        folders_.container() / (std::string(".") + kProduct + "_FpeToTarnel");
    const bool up = kiv::test::waitUntil(
        [&] {
          if (!sync_->running() || !std::filesystem::exists(engineSocket)) {
            return !sync_->running();
          }
          for (const auto& state : fpctl::domains()) {
            if (state.owner == kOwner) {
              domain_ = state.domain;
              return true;
            }
          }
          return false;
        },
        kStepTimeout);
    ASSERT_TRUE(up && sync_->running() && domain_) << "the engine did not come up\n"
                                                   << kiv::test::readFile(sync_->errorPath());
  }

  // Ends the stand-in with `signo`, and the engine with it; whether both ended in time.
  bool stopSync(int signo = SIGTERM) {
    if (!sync_ || !sync_->running()) {
      return true;
    }
    sync_->signal(signo);
    return sync_->wait(kStepTimeout).has_value();
  }

  const StackFolders& folders() const { return folders_; }
  std::filesystem::path logs() const { return folders_.cloud() / "logs"; }
  std::filesystem::path cloudRoot() const { return folders_.cloud() / "base"; }
  // The stand-in's copy of the cloud.
  std::filesystem::path cloud() const { return cloudRoot() / "cloud"; }
  const std::optional<kiv::platform::fileprovider::Domain>& domain() const { return domain_; }
  ChildProcess& sync() { return *sync_; }
  ChildProcess& daemon() { return *kivfpd_; }

  // Runs `kiv-syncpeer ctl <command>` against the stand-in's cloud; whether it succeeded in time.
  bool control(const std::string& command, std::chrono::milliseconds timeout = kStepTimeout) {
    ChildProcess ctl(kiv::test::builtProgram("kiv-syncpeer"),
                     {"ctl", "--cloud", cloudRoot().string(), command},
                     logs() / ("ctl-" + command + std::to_string(++controls_)), false);
    const auto status = ctl.wait(timeout);
    if (status != 0) {
      ADD_FAILURE() << "kiv-syncpeer ctl " << command << " ended with " << status.value_or(-1) << "\n"
                    << kiv::test::readFile(ctl.errorPath()) << kiv::test::readFile(ctl.outputPath());
    }
    return status == 0;
  }

  // The engine the running stand-in started, once it said so; -1 when it did not in time.
  int enginePid() {
    const auto started = sync_->waitForFields({{"event", "engine"}}, kStepTimeout);
    if (!started) {
      return -1;
    }
    return started->value("pid", -1);
  }

  // The lines of the engine's log files that hold `text`, in the order they were written: a
  // program's files by their sequence number (the folder lists them in no order of its own).
  std::vector<std::string> engineLines(const std::string& text) const {
    std::vector<std::pair<std::pair<std::string, long>, std::filesystem::path>> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folders_.home() / "Library/Logs/Kiv", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) {
        files.emplace_back(logFileSequence(it->path()), it->path());
      }
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> lines;
    for (const auto& [sequence, path] : files) {
      std::ifstream in(path);
      for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos) {
          lines.push_back(line);
        }
      }
    }
    return lines;
  }

  // A log file "<program>_<N>_<date>.log" as its program's folder and name, and N; -1 for a
  // name of another form.
  static std::pair<std::string, long> logFileSequence(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto date = name.rfind('_');
    const auto number =
        date == std::string::npos || date == 0 ? std::string::npos : name.rfind('_', date - 1);
    if (number == std::string::npos) {
      return {path.string(), -1};
    }
    const std::string digits = name.substr(number + 1, date - number - 1);
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return {path.string(), -1};
    }
    return {(path.parent_path() / name.substr(0, number)).string(), std::stol(digits)};
  }

  // Whether the engine's log files hold `text`.
  bool engineLogged(const std::string& text) const { return !engineLines(text).empty(); }
  // How many lines of the engine's log files hold `text`.
  std::size_t engineLogCount(const std::string& text) const { return engineLines(text).size(); }

 private:
  StackFolders folders_;
  int syncStarts_ = 0;
  int controls_ = 0;
  std::unique_ptr<ChildProcess> kivfpd_;
  std::unique_ptr<ChildProcess> sync_;
  std::optional<kiv::platform::fileprovider::Domain> domain_;
};

}  // namespace kiv::e2e::test
