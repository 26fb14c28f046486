#include "testing/e2e/stopsroad.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fileprovider/control.h"
#include "testing/e2e/road.h"
#include "testing/e2e/workspace.h"

namespace kiv::e2e {

namespace {

namespace fs = std::filesystem;
namespace fpctl = platform::fileprovider::control;
using std::chrono::milliseconds;

// How long the engine waits for its domain's disconnection as it ends.
constexpr milliseconds kDisconnectWait{5000};
// The engine's last record of a run that ended as it should.
constexpr const char* kLastRecord = "] done";

class StopsRoad : public Road {
 public:
  StopsRoad(const MainJobOptions& options, int stops, std::ostream& out)
      : Road(options, out), stops_(stops) {}

  int run() {
    return Road::run("main job, stops road: the engine fpetarnel started and stopped " +
                         std::to_string(stops_) + " times while kivfpd answers late",
                     "stops road");
  }

 private:
  bool travel() override {
    writeWhole(work_.cloud() / "readme.txt", "Welcome to Kiv Drive.\n");
    if (!step("kivfpd started", [&] { return startDaemon(); })) {
      return false;
    }
    for (int stop = 1; stop <= stops_; ++stop) {
      if (!step("stop " + std::to_string(stop), [&] { return startAndStop(stop); })) {
        return false;
      }
    }
    return step("late answers met", [&] {
      // Otherwise the road no longer shows what it is for.
      if (stopsWithDrops_ == 0) {
        fail("no stop dropped a late completion");
      }
      return "completions dropped at " + std::to_string(stopsWithDrops_) + " of " + std::to_string(stops_) +
             " stops";
    });
  }

  // The answer comes from a little before the end of the engine's wait (as the test sees it) to a
  // little after, differing from stop to stop, so that it lands at different moments of the
  // engine's end: just in time, while the engine ends, while the process exits, after.
  static milliseconds delayOf(int stop) { return milliseconds((stop * 7) % 60 - 40); }

  std::string startAndStop(int stop) {
    const milliseconds delay = delayOf(stop);
    // As it ends, the engine disconnects its domain and waits for the answer, for a while only.
    // kivfpd holds the call past that wait; then the held call is closed: a failure, which the
    // engine's handler logs, coming while the engine ends or after.
    fpctl::clearInjections();
    fpctl::inject({"disconnect", "", milliseconds(0), std::nullopt, true, 1});
    const std::string tag = std::to_string(stop);
    startSyncPeer(work_.logs() / ("kiv-syncpeer-" + tag));
    // The extension's socket and the domain stay from the run before: the engine's tarnelReady is
    // its word that this run serves.
    if (!syncProcess_->waitForFields(
            {{"event", "in"}, {"service", "TarnelToSync"}, {"method", "tarnelReady"}}, kStepTimeout)) {
      fail("the engine never sent tarnelReady" + newestLogTail(work_.engineLogs()));
    }
    control("quit", work_.logs() / ("kiv-syncpeer-ctl-" + tag));
    const auto disconnecting = [&] {
      const auto lines = newestEngineLog();
      return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("] Disconnecting FPE") != std::string::npos;
      });
    };
    if (!eventually(disconnecting)) {
      fail("the engine does not disconnect its domain" + newestLogTail(work_.engineLogs()));
    }
    std::this_thread::sleep_for(kDisconnectWait + delay);
    fpctl::dropHeldCalls();
    const auto status = syncProcess_->wait(kStepTimeout);
    if (!status) {
      fail("the engine and kiv-syncpeer still run" + newestLogTail(work_.engineLogs()));
    }
    if (*status != 0) {
      fail("the engine exited with status " + std::to_string(*status) + newestLogTail(work_.engineLogs()));
    }

    std::vector<std::string> lines = newestEngineLog();
    while (!lines.empty() && lines.back().empty()) {
      lines.pop_back();
    }
    if (lines.empty() || lines.back().find(kLastRecord) == std::string::npos) {
      fail("the engine's log does not end with its last record" +
           (lines.empty() ? std::string(": it is empty") : ": it ends with " + lines.back()));
    }
    const auto dropped = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("File Provider completion(s) that came too late") != std::string::npos;
    });
    stopsWithDrops_ += dropped != lines.end() ? 1 : 0;
    return "answered at " + std::to_string(delay.count()) +
           " ms from the wait's end; status 0, log complete" +
           (dropped != lines.end() ? ", late completions dropped" : "");
  }

  // The lines of the log file written last: the engine keeps one file per run, and only the
  // newest few.
  std::vector<std::string> newestEngineLog() const {
    fs::path newest;
    fs::file_time_type newestTime{};
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(work_.engineLogs(), ec)) {
      if (entry.is_regular_file() && (newest.empty() || entry.last_write_time() > newestTime)) {
        newest = entry.path();
        newestTime = entry.last_write_time();
      }
    }
    std::vector<std::string> lines;
    std::ifstream in(newest);
    for (std::string line; std::getline(in, line);) {
      lines.push_back(std::move(line));
    }
    return lines;
  }

  int stops_;
  int stopsWithDrops_ = 0;
};

}  // namespace

int runStopsRoad(const MainJobOptions& options, int stops, std::ostream& out) {
  return runGuarded(out, [&] { return StopsRoad(options, stops, out).run(); });
}

}  // namespace kiv::e2e
