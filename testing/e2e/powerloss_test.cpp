// The engine fpetarnel between kivfpd, kiv-syncpeer and kiv-fpepeer, all real processes, through a
// loss of power: every process dies at once and the engine's database loses what did not reach the
// disk (testing/support/powerlossvfs.h). After the restart the engine and the sync application
// agree again: every item the cloud holds is listed, and no change the user made is lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/e2e/road.h"
#include "testing/support/powerlossvfs.h"
#include "testing/support/testsupport.h"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;

constexpr int kBurstItems = 150;
constexpr const char* kLocalFile = "written-before-the-loss.txt";
constexpr const char* kLocalContents = "the user's words, acknowledged before the power went\n";

// Whether the process is gone or only waits for its parent to take its status.
bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) {
    return true;
  }
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

class PowerLossRoad : public Road {
 public:
  explicit PowerLossRoad(std::ostream& out) : Road(options(), out) {}

  int run() {
    return Road::run("power-loss road: every process dies, the disk keeps what was synced", "loss");
  }

 private:
  static MainJobOptions options() {
    MainJobOptions options;
    options.buildDir = test::buildDirectory();
    return options;
  }

  fs::path engineSocket() const { return work_.container() / (std::string(".") + kProduct + "_FpeToTarnel"); }

  // kiv-syncpeer, and the engine it starts, with the database's writes noted.
  void startNotedSyncPeer(const std::string& stem) {
    const std::string preload = (test::buildDirectory() / "testing" / "kiv_powerlosspreload.so").string();
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    ::setenv("KIV_POWERLOSS_DIR", work_.database().parent_path().c_str(), 1);
    startSyncPeer(work_.logs() / stem);
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("KIV_POWERLOSS_DIR");
  }

  int enginePid() {
    const auto engine = syncProcess_->waitForFields({{"event", "engine"}}, kStepTimeout);
    if (!engine) {
      fail("kiv-syncpeer started no engine" + tailOf(syncProcess_->errorPath()));
    }
    return engine->value("pid", 0);
  }

  void awaitEngineReady() {
    if (!syncProcess_->waitForFields({{"event", "in"}, {"method", "tarnelReady"}}, kStepTimeout)) {
      fail("the engine never sent tarnelReady" + tailOf(syncProcess_->errorPath()) +
           newestLogTail(work_.engineLogs()));
    }
  }

  // Every item the engine lists, by its path below the drive's root, folder by folder.
  std::map<std::string, json> listDrive() {
    std::map<std::string, json> listed;
    std::vector<std::pair<std::string, std::int64_t>> folders{{"", kRoot}};
    while (!folders.empty()) {
      const auto [path, inode] = folders.back();
      folders.pop_back();
      for (const auto& item : enumerate(inode, "loss-" + std::to_string(++enumerators_))) {
        const json& metadata = item.at("tarnelNodeMetadata");
        const std::string child = (path.empty() ? "" : path + "/") + metadata.value("name", "");
        if (metadata.value("type", "") == "FOLDER") {
          folders.emplace_back(child, metadata.value("inodeId", std::int64_t{0}));
        }
        listed[child] = metadata;
      }
    }
    return listed;
  }

  std::set<std::string> cloudPaths() const {
    std::set<std::string> paths;
    for (auto it = fs::recursive_directory_iterator(work_.cloud()); it != fs::recursive_directory_iterator();
         ++it) {
      paths.insert(fs::relative(it->path(), work_.cloud()).string());
    }
    return paths;
  }

  bool travel() override {
    writeWhole(work_.cloud() / "readme.txt", "Welcome.\n");
    std::vector<std::string> inRoot;
    std::vector<std::string> inNewFolder;
    for (int i = 0; i < kBurstItems; ++i) {
      inRoot.push_back("top-" + std::to_string(i) + ".txt");
      inNewFolder.push_back("new/file-" + std::to_string(i) + ".txt");
    }
    return step("kivfpd started", [&] { return startDaemon(); }) &&
           step("engine started", [&] { return startNotedEngine("first"); }) &&
           step("the user created a file", [&] { return createLocalFile(); }) &&
           // The engine has listed the drive's root; a new folder it has not.
           step("the power went while the cloud's files in the root were announced",
                [&] { return losePower(inRoot, 140); }) &&
           step("engine restarted", [&] { return startNotedEngine("second"); }) &&
           step("every item the cloud holds is listed", [&] { return everyCloudItemListed(); }) &&
           step("the power went while a new folder's files were announced",
                [&] { return losePower(inNewFolder, 20); }) &&
           step("engine restarted again", [&] { return startNotedEngine("third"); }) &&
           step("every item the cloud holds is listed again", [&] { return everyCloudItemListed(); }) &&
           step(
               "the user's file reached the cloud",
               [&] {
                 if (!eventually([&] { return readIfThere(work_.cloud() / kLocalFile) == kLocalContents; })) {
                   fail("the cloud never got " + std::string(kLocalFile));
                 }
                 return "with its contents";
               }) &&
           step("quit", [&] {
             quitSyncApplication(work_.logs() / "kiv-syncpeer-ctl");
             return "the engine exited with status 0";
           });
  }

  // kiv-syncpeer and the engine, the engine's database's writes noted, and the extension.
  std::string startNotedEngine(const std::string& run) {
    startNotedSyncPeer("kiv-syncpeer-" + run);
    engine_ = enginePid();
    awaitEngineReady();
    startExtension(work_.logs() / ("kiv-fpepeer-" + run), "extension-" + run);
    // A rescan asked for now runs after the one the sync application makes when the engine is
    // ready: once it has answered, the sync application has told the engine what changed meanwhile.
    control("rescan", work_.logs() / ("kiv-syncpeer-ctl-rescan-" + run), {"--summary"});
    return "engine " + std::to_string(engine_) + ", its database's writes noted, extension connected";
  }

  // Acknowledged by the engine: it must reach the cloud whatever comes after.
  std::string createLocalFile() {
    const fs::path path = staging() / kLocalFile;
    writeWhole(path, kLocalContents);
    const json result = call(
        "itemCreated", {{"fpeNodeMetadata", rootFileMetadata(0, "loss-local", kLocalFile,
                                                             std::string(kLocalContents).size(), path)}});
    return "acknowledged as inode " + std::to_string(result.value("success", std::int64_t{0}));
  }

  // The cloud gets `files`, which the sync application announces in a rescan; once it has
  // announced the one numbered `at`, every process dies at once and the disk keeps what was synced.
  std::string losePower(const std::vector<std::string>& files, std::size_t at) {
    for (const std::string& file : files) {
      writeWhole(work_.cloud() / file, "made in the cloud\n");
    }
    rescan_ = std::make_unique<ChildProcess>(
        syncPeer_, std::vector<std::string>{"ctl", "--cloud", work_.root().string(), "rescan", "--summary"},
        work_.logs() / ("kiv-syncpeer-ctl-rescan-" + std::to_string(++losses_)), false);
    if (!syncProcess_->waitForFields({{"event", "cloud"}, {"op", "createItem"}, {"path", files.at(at)}},
                                     kStepTimeout)) {
      fail(files.at(at) + " was never announced" + tailOf(syncProcess_->errorPath()));
    }
    ::kill(engine_, SIGKILL);
    for (ChildProcess* child : {syncProcess_.get(), fpeProcess_.get(), rescan_.get()}) {
      child->signal(SIGKILL);
      child->wait(kStepTimeout);
    }
    if (!eventually([&] { return ended(engine_); })) {
      fail("the engine outlived the power");
    }
    std::size_t dropped = 0;
    for (const fs::path& file : {work_.database(), fs::path(work_.database().string() + "-wal")}) {
      dropped += test::dropUnsyncedWrites(file);
    }
    std::error_code ignored;
    fs::remove(engineSocket(), ignored);
    return std::to_string(dropped) + " writes that had not reached the disk dropped";
  }

  std::string everyCloudItemListed() {
    const std::map<std::string, json> listed = listDrive();
    std::map<std::int64_t, std::string> byInode;
    for (const auto& [path, metadata] : listed) {
      const auto inode = metadata.value("inodeId", std::int64_t{0});
      if (const auto [other, added] = byInode.emplace(inode, path); !added) {
        fail("inode " + std::to_string(inode) + " is both " + other->second + " and " + path);
      }
    }
    std::set<std::string> missing;
    for (const std::string& path : cloudPaths()) {
      if (listed.count(path) == 0) {
        missing.insert(path);
      }
    }
    if (!missing.empty()) {
      fail(std::to_string(missing.size()) + " items of the cloud are not listed, among them " +
           *missing.begin());
    }
    return std::to_string(listed.size()) + " items, each with an inode of its own";
  }

  int engine_ = 0;
  int enumerators_ = 0;
  int losses_ = 0;
  std::unique_ptr<ChildProcess> rescan_;
};

TEST(PowerLoss, TheEngineAndTheSyncApplicationAgreeAgainAfterTheRestart) {
  std::ostringstream out;
  PowerLossRoad road(out);
  EXPECT_EQ(road.run(), 0) << out.str();
}

}  // namespace
}  // namespace kiv::e2e
