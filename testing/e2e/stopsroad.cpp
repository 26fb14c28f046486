#include "testing/e2e/stopsroad.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fileprovider/control.h"
#include "testing/e2e/road.h"
#include "testing/e2e/workspace.h"

namespace kiv::e2e {

namespace {

namespace fs = std::filesystem;
namespace fpctl = platform::fileprovider::control;
using std::chrono::milliseconds;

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
    return true;
  }

  // The delays differ from stop to stop, so that the late answers land at different moments of
  // the engine's end: while it quits, while its threads end, while the process exits.
  static milliseconds delayOf(int stop) { return milliseconds(20 + (stop * 37) % 280); }

  std::string startAndStop(int stop) {
    const milliseconds delay = delayOf(stop);
    fpctl::clearInjections();
    for (const char* operation : {"signalEnumerator", "getUserVisibleURL", "getDomains"}) {
      fpctl::inject({operation, "", delay, std::nullopt, false, 0});
    }
    const std::string tag = std::to_string(stop);
    const std::string serving = startEngineUntilServing(work_.logs() / ("kiv-syncpeer-" + tag));
    // A file new in the cloud: the engine learns of it and signals the system, whose answer
    // comes late, while the sync application already quits.
    writeWhole(work_.cloud() / ("new-" + tag + ".txt"), "stop " + tag + "\n");
    control("rescan", work_.logs() / ("kiv-syncpeer-rescan-" + tag));
    quitSyncApplication(work_.logs() / ("kiv-syncpeer-ctl-" + tag));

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
    return "answers " + std::to_string(delay.count()) + " ms late; status 0, log complete" +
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
};

}  // namespace

int runStopsRoad(const MainJobOptions& options, int stops, std::ostream& out) {
  return runGuarded(out, [&] { return StopsRoad(options, stops, out).run(); });
}

}  // namespace kiv::e2e
