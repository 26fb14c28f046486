#include "testing/e2e/restartroad.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fileprovider/control.h"
#include "testing/e2e/childprocess.h"
#include "testing/e2e/road.h"
#include "testing/e2e/workspace.h"

namespace kiv::e2e {

namespace {

namespace fs = std::filesystem;
namespace fpctl = platform::fileprovider::control;
using nlohmann::json;
using std::chrono::milliseconds;

// Large enough that the download is still under way when the job sees its first bytes, small
// enough for a sanitized build well within the job's time.
constexpr std::size_t kBigFileBytes = 128u << 20;
constexpr const char* kBigFile = "big.bin";
// Cache files no larger than this belong to the small files of earlier steps.
constexpr off_t kSmallFile = 1 << 20;
// The files whose creation the sync application does not acknowledge before it quits.
const std::vector<std::string> kHeldFiles{"held-1.txt", "held-2.txt"};
constexpr const char* kResentRecord = "Sending FLE after resuming from quit: ";

std::size_t occurrences(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
}

class RestartRoad : public Road {
 public:
  using Road::Road;

  int run() {
    return Road::run("main job, restart road: the engine fpetarnel started again on the same HOME and cloud",
                     "restart road");
  }

 private:
  bool travel() override {
    seedCloud();
    return step("kivfpd started", [&] { return startDaemon(); }) &&
           step("engine started", [&] { return startEngine(); }) &&
           step("readiness in order", [&] { return readinessInOrder(); }) &&
           step("extension connected", [&] { return connectExtension(); }) &&
           step("listed the root", [&] { return listRoot(); }) &&
           step("kiv-syncpeer holds events", [&] { return holdEvents(); }) &&
           step("created two files, their events held", [&] { return createHeld(); }) &&
           step("quit with the events unacknowledged", [&] { return quit(); }) &&
           step("engine restarted", [&] { return startEngine(); }) &&
           step("readiness in order again", [&] { return readinessInOrder(); }) &&
           step("stored events resent once", [&] { return heldEventsResent(); }) &&
           step("extension connected again", [&] { return connectExtension(); }) &&
           step(std::string("engine killed during the download of ") + kBigFile,
                [&] { return killDuringDownload(); }) &&
           step("engine restarted after the kill", [&] { return startEngine(); }) &&
           step("extension connected after the kill", [&] { return connectExtension(); }) &&
           step(std::string("opened ") + kBigFile, [&] { return openBigFile(); }) &&
           step("quit", [&] { return quit(); }) &&
           step("database integrity", [&] { return databaseIntact(); });
  }

  // --- Set-up ---

  void seedCloud() {
    writeWhole(work_.cloud() / "readme.txt", "Welcome to Kiv Drive.\n");
    writeWhole(work_.cloud() / kBigFile, noise(kBigFileBytes, 11));
  }

  fs::path cacheFolder() const { return work_.database().parent_path().parent_path() / "cache"; }

  // A fresh log stem for each start of a program, so that each run's transcript stands alone.
  fs::path logStem(const std::string& program) {
    return work_.logs() / (program + "-" + std::to_string(++runs_));
  }

  // kiv-syncpeer starts the engine; the engine's tarnelReady is its word that it serves.
  std::string startEngine() {
    // The extension goes with the engine it served; a new one announces itself to the new engine.
    stopExtension();
    engineLogStart_ = engineLog().size();
    startSyncPeer(logStem("kiv-syncpeer"));
    const auto engine = syncProcess_->waitForFields({{"event", "engine"}}, kStepTimeout);
    if (!engine) {
      fail("kiv-syncpeer started no engine" + tailOf(syncProcess_->errorPath()));
    }
    enginePid_ = engine->value("pid", 0);
    const auto ready = syncProcess_->waitForFields(
        {{"event", "in"}, {"service", "TarnelToSync"}, {"method", "tarnelReady"}}, kStepTimeout);
    if (!ready) {
      fail("the engine never sent tarnelReady" + tailOf(syncProcess_->errorPath()) +
           tailOf(syncProcess_->outputPath()) + newestLogTail(work_.engineLogs()));
    }
    mountPath_ = (*ready)["args"]["tarnelInfo"].value("fpeMountPath", "");
    std::optional<fpctl::DomainState> domain;
    for (const auto& state : fpctl::domains()) {
      if (state.owner == kEngineApplication) {
        domain = state;
      }
    }
    if (!domain) {
      fail("kivfpd has no domain of the engine");
    }
    if (domain->folder != fs::path(mountPath_)) {
      fail("tarnelReady names " + mountPath_ + ", the domain lies at " + domain->folder.string());
    }
    return "engine " + std::to_string(enginePid_) + ", tarnelReady with fpeMountPath " + mountPath_;
  }

  // The lines of this run's engine.
  std::vector<std::string> thisRunsEngineLog() const {
    auto lines = engineLog();
    lines.erase(lines.begin(),
                lines.begin() + static_cast<std::ptrdiff_t>(std::min(engineLogStart_, lines.size())));
    return lines;
  }

  // The engine sends initFileSystemInfo, learns the sync application's pid (a call answered after
  // the one-way initFileSystemInfo on the same connection, so only once that reached kiv-syncpeer),
  // waits for engineReady, mounts, and only then sends tarnelReady with the mount path. Checked
  // through both sides: the engine's log and kiv-syncpeer's transcript. engineReady may overtake
  // the engine's "Waiting for engineReady" line (kiv-syncpeer sends it as soon as it has the file
  // system's root), but never the mount.
  std::string readinessInOrder() {
    const auto log = thisRunsEngineLog();
    const auto logLine = [&](const std::string& marker, std::size_t after) {
      for (std::size_t i = after; i < log.size(); ++i) {
        if (log[i].find(marker) != std::string::npos) {
          return i + 1;
        }
      }
      fail("the engine's log has no \"" + marker + "\" where it belongs" + newestLogTail(work_.engineLogs()));
    };
    std::size_t at = 0;
    for (const char* marker : {"[initFileSystemInfo]", "[getSyncPid]", "Waiting for engineReady"}) {
      at = logLine(marker, at);
    }
    const std::size_t mounting = logLine("Mounting drive", std::max(at, logLine("[engineReady]", 0)));
    logLine("[tarnelReady]", logLine("Filesystem is mounted.", mounting));

    const auto lines = transcript();
    const auto peerLine = [&](const std::string& what, const json& pattern, std::size_t after) {
      for (std::size_t i = after; i < lines.size(); ++i) {
        const bool matches =
            std::all_of(pattern.items().begin(), pattern.items().end(), [&](const auto& field) {
              return lines[i].contains(field.key()) && lines[i][field.key()] == field.value();
            });
        if (matches) {
          return i + 1;
        }
      }
      fail("kiv-syncpeer's transcript does not show that " + what + " where it belongs");
    };
    const std::size_t init =
        peerLine("initFileSystemInfo reached it", {{"event", "in"}, {"method", "initFileSystemInfo"}}, 0);
    const std::size_t pid =
        peerLine("it answered getSyncPid", {{"event", "out"}, {"method", "getSyncPid"}}, init);
    const std::size_t ready =
        peerLine("it sent engineReady", {{"event", "cloud"}, {"op", "engineReady"}}, init);
    peerLine("tarnelReady reached it", {{"event", "in"}, {"method", "tarnelReady"}}, std::max(pid, ready));
    return "initFileSystemInfo at kiv-syncpeer, then \"Waiting for engineReady\", the mount, tarnelReady "
           "with "
           "fpeMountPath";
  }

  void stopExtension() {
    stop(fpeProcess_.get());
    fpeProcess_.reset();
  }

  std::string connectExtension() {
    // The same extension instance comes back to every start of the engine; it must get the
    // blocked-process list each time.
    const std::string instance = "restart-extension";
    startExtension(logStem("kiv-fpepeer"), instance);
    return "fpeReady of " + instance + " answered, blocked processes pushed";
  }

  // The root's items, page after page, again while the engine says they are still arriving.
  std::string listRoot() {
    const std::string enumerator = "restart-root";
    for (const auto& item : enumerate(kRoot, enumerator)) {
      const json& metadata = item.at("tarnelNodeMetadata");
      if (metadata.value("name", "") == kBigFile) {
        bigInode_ = metadata.value("inodeId", std::int64_t{0});
      }
    }
    if (bigInode_ <= 0) {
      fail(std::string("the root has no ") + kBigFile);
    }
    return std::string(kBigFile) + " is inode " + std::to_string(bigInode_);
  }

  // --- Events stored across a restart ---

  std::string holdEvents() {
    control("hold-events", logStem("kiv-syncpeer-ctl"));
    return "ctl hold-events answered";
  }

  std::string createHeld() {
    for (const auto& name : kHeldFiles) {
      const std::string contents = "kept for the next start: " + name + "\n";
      const fs::path staged = staging() / name;
      writeWhole(staged, contents);
      const json result =
          call("itemCreated",
               {{"fpeNodeMetadata", rootFileMetadata(0, "restart-" + name, name, contents.size(), staged)}});
      if (result.value("success", std::int64_t{0}) <= 0) {
        fail("itemCreated answered " + result.dump());
      }
      heldContents_[name] = contents;
    }
    for (std::size_t i = 0; i < kHeldFiles.size(); ++i) {
      const auto held = syncProcess_->waitForFields({{"event", "cloud"}, {"op", "event"}, {"result", "held"}},
                                                    kStepTimeout);
      if (!held || !held->contains("eventId")) {
        fail("kiv-syncpeer did not hold the events" + tailOf(syncProcess_->outputPath()));
      }
      heldEventIds_.push_back((*held)["eventId"].get<std::int64_t>());
    }
    for (const auto& name : kHeldFiles) {
      if (fs::exists(work_.cloud() / name)) {
        fail("cloud/" + name + " exists although its event was held");
      }
    }
    std::string ids;
    for (const auto id : heldEventIds_) {
      ids += (ids.empty() ? "" : ", ") + std::to_string(id);
    }
    return "events " + ids + " reached kiv-syncpeer, neither applied nor acknowledged";
  }

  // Each held event came back once, announced once in the engine's log, and was applied.
  std::string heldEventsResent() {
    const auto appliedAll = [&] {
      std::size_t applied = 0;
      for (const auto& line : transcript()) {
        if (line.value("event", "") == "cloud" && line.value("op", "") == "event" &&
            line.value("result", "") == "applied") {
          ++applied;
        }
      }
      return applied >= heldEventIds_.size();
    };
    if (!eventually(appliedAll)) {
      fail("the stored events were not applied after the restart" + tailOf(syncProcess_->outputPath()));
    }
    for (const auto& [name, contents] : heldContents_) {
      if (readIfThere(work_.cloud() / name) != contents) {
        fail("cloud/" + name + " does not hold the created contents");
      }
    }
    const auto log = thisRunsEngineLog();
    const std::size_t announced = occurrences(log, kResentRecord);
    if (announced != heldEventIds_.size()) {
      fail("the engine's log has " + std::to_string(announced) + " \"" + kResentRecord + "\" records for " +
           std::to_string(heldEventIds_.size()) + " stored events");
    }
    for (const auto id : heldEventIds_) {
      std::size_t received = 0;
      for (const auto& line : transcript()) {
        if (line.value("event", "") == "in" && line.value("method", "") == "newEvent" &&
            line["args"]["event"].value("eventId", std::int64_t{-1}) == id) {
          ++received;
        }
      }
      if (received != 1) {
        fail("event " + std::to_string(id) + " reached kiv-syncpeer " + std::to_string(received) + " times");
      }
    }
    return std::to_string(announced) + " \"" + kResentRecord +
           "\" records, each event received once and applied";
  }

  // --- A kill in the middle of a download ---

  // Bytes of the cache file that a download is writing, if there is one.
  std::optional<std::uint64_t> cacheBytes() const {
    std::error_code ec;
    std::optional<std::uint64_t> most;
    for (const auto& entry : fs::directory_iterator(cacheFolder(), ec)) {
      struct stat info {};
      if (::stat(entry.path().c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > kSmallFile) {
        // A file the engine sized in advance shows what it holds through its blocks.
        const std::uint64_t held = std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size),
                                                           static_cast<std::uint64_t>(info.st_blocks) * 512);
        most = std::max(most.value_or(0), held);
      }
    }
    return most;
  }

  std::string killDuringDownload() {
    call("fetchItemContentsAsync", {{"inodeId", bigInode_}});
    std::uint64_t seen = 0;
    const bool partial = eventually(
        [&] {
          seen = cacheBytes().value_or(0);
          return seen > static_cast<std::uint64_t>(kSmallFile) || !syncProcess_->running();
        },
        kStepTimeout, milliseconds(1));
    if (!partial || seen <= static_cast<std::uint64_t>(kSmallFile)) {
      fail("no cache file grew" + tailOf(syncProcess_->outputPath()));
    }
    if (::kill(enginePid_, SIGKILL) != 0) {
      fail("cannot kill the engine " + std::to_string(enginePid_));
    }
    if (seen >= kBigFileBytes) {
      fail("the download was complete before the kill");
    }
    const auto status = syncProcess_->wait(kStepTimeout);
    if (!status) {
      fail("kiv-syncpeer still runs after the engine's end");
    }
    const auto exit = syncProcess_->waitForFields({{"event", "engine-exit"}}, milliseconds(0));
    std::ostringstream text;
    text << "killed at " << std::fixed << std::setprecision(1) << static_cast<double>(seen) / (1 << 20)
         << " of " << (kBigFileBytes >> 20) << " MiB, kiv-syncpeer ended with "
         << (exit ? exit->value("status", -1) : *status);
    return text.str();
  }

  std::string openBigFile() {
    const fs::path cached = fetch(bigInode_, kStepTimeout * 2).value("sysPath", "");
    if (const auto at = firstDifference(cached, work_.cloud() / kBigFile)) {
      fail("the cache file " + cached.string() + " differs from the cloud's in the MiB at " +
           std::to_string(*at));
    }
    return std::to_string(kBigFileBytes >> 20) + " MiB, bytes equal the cloud's";
  }

  // --- The end ---

  std::string quit() {
    quitSyncApplication(logStem("kiv-syncpeer-ctl"));
    return "the engine exited with status 0";
  }

  std::string databaseIntact() {
    const fs::path path = work_.database();
    const auto db = openDatabase(path, SQLITE_OPEN_READONLY);
    requireIntegrity(db.get());
    return "PRAGMA integrity_check = ok";
  }

  int runs_ = 0;
  pid_t enginePid_ = -1;
  std::string mountPath_;
  std::size_t engineLogStart_ = 0;
  std::int64_t bigInode_ = 0;
  std::vector<std::int64_t> heldEventIds_;
  std::map<std::string, std::string> heldContents_;
};

}  // namespace

int runRestartRoad(const MainJobOptions& options, std::ostream& out) {
  return runGuarded(out, [&] { return RestartRoad(options, out).run(); });
}

}  // namespace kiv::e2e
