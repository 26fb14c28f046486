// Roads on which the sync application changes the drive, run as the main job runs them: the real
// engine between kivfpd, kiv-syncpeer (its cloud a local folder) and kiv-fpepeer (the extension),
// each a process of its own, and the sync application's calls sent through kiv-syncpeer.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/e2e/mainjob.h"
#include "testing/e2e/road.h"
#include "testing/e2e/workspace.h"
#include "testing/support/testsupport.h"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string joined(const std::set<std::string>& names) {
  std::string text;
  for (const auto& name : names) {
    text += (text.empty() ? "" : ", ") + name;
  }
  return text;
}

// The sync application asks the engine to delete the drive's root. The engine refuses before
// anything changes: the root lists in the same run and again after a restart, which reads what
// the refusal left in the database.
class RootDeleteRoad : public Road {
 public:
  using Road::Road;

  int run() {
    return Road::run("root delete road: the sync application deletes the root of the drive",
                     "root delete road");
  }

 private:
  bool travel() override {
    writeWhole(work_.cloud() / "readme.txt", "Welcome to Kiv Drive.\n");
    writeWhole(work_.cloud() / "Documents/plans.txt", "plans\n");
    return step("kivfpd started", [&] { return startDaemon(); }) &&
           step("engine started", [&] { return startEngine(); }) &&
           step("extension connected", [&] { return connectExtension(); }) &&
           step("listed the root", [&] { return listRoot(); }) &&
           step("deleteItem of the root refused", [&] { return deleteRoot(); }) &&
           step("listed the root after the refusal", [&] { return listRoot(); }) &&
           step("quit", [&] { return quit(); }) && step("engine restarted", [&] { return startEngine(); }) &&
           step("extension connected again", [&] { return connectExtension(); }) &&
           step("listed the root after the restart", [&] { return listRoot(); });
  }

  fs::path logStem(const std::string& program) {
    return work_.logs() / (program + "-" + std::to_string(++runs_));
  }

  std::string startEngine() { return startEngineUntilServing(logStem("kiv-syncpeer")); }

  // The extension goes with the engine it served; the same instance announces itself again.
  std::string connectExtension() {
    stop(fpeProcess_.get());
    startExtension(logStem("kiv-fpepeer"), "root-delete-extension");
    return "fpeReady answered";
  }

  std::string listRoot() {
    std::set<std::string> listed;
    for (const auto& item : enumerate(kRoot, "root-" + std::to_string(++listings_))) {
      listed.insert(item.at("tarnelNodeMetadata").value("name", ""));
    }
    const std::set<std::string> expected{"Documents", "readme.txt"};
    if (listed != expected) {
      fail("listed {" + joined(listed) + "}, the cloud holds {" + joined(expected) + "}");
    }
    return joined(listed);
  }

  std::string deleteRoot() {
    const json reply = syncCall("deleteItem", {{"itemInodeId", kRoot}}, logStem("kiv-syncpeer-ctl"));
    const std::string code = reply["result"].value("error", json::object()).value("errorCode", "");
    if (code.empty()) {
      fail("answered " + reply["result"].dump());
    }
    return "FSOperationException " + code;
  }

  std::string quit() {
    quitSyncApplication(logStem("kiv-syncpeer-ctl"));
    return "the engine exited with status 0";
  }

  int runs_ = 0;
  int listings_ = 0;
};

MainJobOptions optionsForThisBuild() {
  MainJobOptions options;
  options.buildDir = test::buildDirectory();
  return options;
}

TEST(SyncSideRoads, TheRootStillListsAfterItsDeletionWasRefused) {
  std::ostringstream out;
  const MainJobOptions options = optionsForThisBuild();
  const int status = runGuarded(out, [&] { return RootDeleteRoad(options, out).run(); });
  EXPECT_EQ(status, 0) << out.str();
}

}  // namespace
}  // namespace kiv::e2e
