#include "testing/e2e/restartroad.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/fileprovider/control.h"
#include "testing/e2e/childprocess.h"
#include "testing/e2e/workspace.h"

namespace kiv::e2e {

namespace {

namespace fs = std::filesystem;
namespace fpctl = platform::fileprovider::control;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kProduct = "Kiv";
constexpr const char* kEngineApplication = "fpetarnel";
constexpr milliseconds kStepTimeout{30000};
constexpr milliseconds kPollInterval{10};
constexpr std::int64_t kRoot = 2;
// Large enough that the download is still under way when the job sees its first bytes, small
// enough for a sanitized build well within the job's time.
constexpr std::size_t kBigFileBytes = 128u << 20;
constexpr const char* kBigFile = "big.bin";
// Cache files no larger than this belong to the small files of earlier steps.
constexpr off_t kSmallFile = 1 << 20;
// The files whose creation the sync application does not acknowledge before it quits.
const std::vector<std::string> kHeldFiles{"held-1.txt", "held-2.txt"};
constexpr const char* kResentRecord = "Sending FLE after resuming from quit: ";

class StepFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& why) {
  throw StepFailure(why);
}

bool eventually(const std::function<bool()>& condition, milliseconds timeout = kStepTimeout,
                milliseconds interval = kPollInterval) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (condition()) {
      return true;
    }
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(interval);
  }
}

void setEnv(const char* name, const fs::path& value) {
  if (::setenv(name, value.c_str(), 1) != 0) {
    throw std::runtime_error(std::string("cannot set ") + name);
  }
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::size_t occurrences(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
}

// Compares two files a MiB at a time; the offset of the first MiB that differs, or nullopt.
std::optional<std::uint64_t> firstDifference(const fs::path& a, const fs::path& b) {
  std::ifstream left(a, std::ios::binary);
  std::ifstream right(b, std::ios::binary);
  std::vector<char> x(1 << 20), y(1 << 20);
  for (std::uint64_t at = 0;; at += x.size()) {
    left.read(x.data(), static_cast<std::streamsize>(x.size()));
    right.read(y.data(), static_cast<std::streamsize>(y.size()));
    if (left.gcount() != right.gcount() || !std::equal(x.begin(), x.begin() + left.gcount(), y.begin())) {
      return at;
    }
    if (left.gcount() == 0) {
      return std::nullopt;
    }
  }
}

class RestartRoad {
 public:
  RestartRoad(const MainJobOptions& options, std::ostream& out) : options_(options), out_(out) {}

  int run() {
    const auto started = Clock::now();
    out_ << "main job, restart road: the engine fpetarnel started again on the same HOME and cloud\n"
         << "          in " << work_.root().string() << "\n"
         << std::flush;
    bool passed = true;
    try {
      findPrograms();
      prepareEnvironment();
      passed = road();
    } catch (const std::exception& e) {
      out_ << "FAIL setting up: " << e.what() << "\n";
      passed = false;
    }
    stopPeers();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    out_ << (passed ? "restart road: " : "restart road FAILED: ") << passed_ << " of " << steps_
         << " steps passed in " << std::fixed << std::setprecision(1) << seconds << " s\n";
    if (!passed || options_.keep) {
      out_ << "          kept " << work_.root().string() << " (HOME: " << work_.home().string() << ")\n"
           << "          logs: " << work_.logs().string()
           << "/*.{out,err}, engine: " << work_.engineLogs().string() << "\n";
    } else {
      std::error_code ec;
      fs::remove_all(work_.root(), ec);
    }
    out_ << std::flush;
    return passed ? 0 : 1;
  }

 private:
  bool step(const std::string& what, const std::function<std::string()>& body) {
    ++steps_;
    const auto started = Clock::now();
    try {
      const std::string seen = body();
      const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
      out_ << "  ok  " << what << (seen.empty() ? "" : ": " + seen) << " (" << ms << " ms)\n" << std::flush;
      ++passed_;
      return true;
    } catch (const std::exception& e) {
      out_ << "FAIL " << what << ": " << e.what() << "\n" << std::flush;
      return false;
    }
  }

  bool road() {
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

  void findPrograms() {
    const auto find = [&](const char* folder, const char* name) {
      const fs::path path = options_.buildDir / folder / name;
      if (::access(path.c_str(), X_OK) != 0) {
        throw std::runtime_error(path.string() + " is missing; build the tree first");
      }
      return path;
    };
    kivfpd_ = find("platform", "kivfpd");
    engine_ = find("tarnel", "fpetarnel");
    syncPeer_ = find("testing", "kiv-syncpeer");
    fpePeer_ = find("testing", "kiv-fpepeer");
  }

  void prepareEnvironment() {
    setEnv("HOME", work_.home());
    setEnv("KIV_PLATFORM_ROOT", work_.platformRoot());
    setEnv("XDG_RUNTIME_DIR", work_.runtime());
    setEnv("KIV_GROUP_CONTAINER", work_.container());
    fpctl::registerProvider(kEngineApplication);
  }

  void seedCloud() {
    writeWhole(work_.cloud() / "readme.txt", "Welcome to Kiv Drive.\n");
    writeWhole(work_.cloud() / kBigFile, noise(kBigFileBytes, 11));
  }

  fs::path cacheFolder() const { return work_.database().parent_path().parent_path() / "cache"; }

  // A fresh log stem for each start of a program, so that each run's transcript stands alone.
  fs::path logStem(const std::string& program) {
    return work_.logs() / (program + "-" + std::to_string(++runs_));
  }

  std::string startDaemon() {
    kivfpdProcess_ =
        std::make_unique<ChildProcess>(kivfpd_, std::vector<std::string>{}, work_.logs() / "kivfpd", false);
    if (!eventually([&] { return !kivfpdProcess_->running() || fpctl::daemonAnswers(); }) ||
        !kivfpdProcess_->running()) {
      fail("kivfpd does not answer" + tailOf(kivfpdProcess_->errorPath()));
    }
    return "serving " + fpctl::socketPath().string();
  }

  // kiv-syncpeer starts the engine; the engine's tarnelReady is its word that it serves.
  std::string startEngine() {
    // The extension goes with the engine it served; a new one announces itself to the new engine.
    stopExtension();
    engineLogStart_ = engineLog().size();
    const std::vector<std::string> engineArgs{"--product-name", kProduct,  "--user-name", "mainjob",
                                              "--database-id",  "mainjob", "--log-level", "debug"};
    std::vector<std::string> args{"cloud",  "--product", kProduct,   "--cloud",        work_.root().string(),
                                  "--user", "mainjob",   "--engine", engine_.string(), "--"};
    args.insert(args.end(), engineArgs.begin(), engineArgs.end());
    syncProcess_ = std::make_unique<ChildProcess>(syncPeer_, args, logStem("kiv-syncpeer"), true);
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

  // The engine's log lines, every file in the order written.
  std::vector<std::string> engineLog() const {
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(work_.engineLogs(), ec)) {
      if (entry.is_regular_file()) {
        files.emplace_back(entry.last_write_time(), entry.path());
      }
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> lines;
    for (const auto& file : files) {
      for (auto& line : linesOf(readIfThere(file.second).value_or(""))) {
        lines.push_back(std::move(line));
      }
    }
    return lines;
  }

  // The lines of this run's engine.
  std::vector<std::string> thisRunsEngineLog() const {
    auto lines = engineLog();
    lines.erase(lines.begin(),
                lines.begin() + static_cast<std::ptrdiff_t>(std::min(engineLogStart_, lines.size())));
    return lines;
  }

  std::vector<json> transcript() const {
    std::vector<json> lines;
    for (const auto& line : linesOf(readIfThere(syncProcess_->outputPath()).value_or(""))) {
      json parsed = json::parse(line, nullptr, false);
      lines.push_back(parsed.is_discarded() ? json{{"text", line}} : std::move(parsed));
    }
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
    if (fpeProcess_ && fpeProcess_->running()) {
      fpeProcess_->signal(SIGTERM);
      if (!fpeProcess_->wait(milliseconds(10000))) {
        fpeProcess_->signal(SIGKILL);
      }
    }
    fpeProcess_.reset();
  }

  std::string connectExtension() {
    fpeProcess_ = std::make_unique<ChildProcess>(
        fpePeer_, std::vector<std::string>{"--product", kProduct, "--stdin-control"}, logStem("kiv-fpepeer"),
        true);
    if (!fpeProcess_->waitForFields({{"event", "listening"}, {"service", "TarnelToFileProviderExtension"}},
                                    kStepTimeout)) {
      fail("kiv-fpepeer does not listen" + tailOf(fpeProcess_->errorPath()));
    }
    // The same extension instance comes back to every start of the engine; it must get the
    // blocked-process list each time.
    const std::string instance = "restart-extension";
    call("fpeReady", {{"readyParams", {{"identifier", instance}, {"tempStorageDir", work_.scratch()}}}});
    received("setFPEBlockedProcesses");
    return "fpeReady of " + instance + " answered, blocked processes pushed";
  }

  void stopPeers() {
    for (auto* child : {fpeProcess_.get(), syncProcess_.get(), kivfpdProcess_.get()}) {
      if (child != nullptr && child->running()) {
        child->signal(SIGTERM);
        if (!child->wait(milliseconds(10000))) {
          child->signal(SIGKILL);
        }
      }
    }
  }

  // --- The extension's calls ---

  json call(const std::string& method, const json& args) {
    fpeProcess_->writeLine(json{{"call", method}, {"args", args}}.dump());
    const auto reply = fpeProcess_->waitForFields(
        {{"event", "in"}, {"service", "FileProviderExtensionToTarnel"}, {"method", method}}, kStepTimeout);
    if (!reply) {
      fail(method + " got no answer" + tailOf(fpeProcess_->errorPath()));
    }
    if (reply->value("type", "") != "reply" ||
        (reply->contains("result") && (*reply)["result"].contains("error"))) {
      fail(method + " failed: " + reply->dump());
    }
    return reply->value("result", json::object());
  }

  json received(const std::string& method) {
    const auto call = fpeProcess_->waitForFields(
        {{"event", "in"}, {"service", "TarnelToFileProviderExtension"}, {"method", method}}, kStepTimeout);
    if (!call) {
      fail("the engine never called " + method);
    }
    return (*call)["args"];
  }

  // The root's items, page after page, again while the engine says they are still arriving.
  std::string listRoot() {
    const std::string enumerator = "restart-root";
    call("registerEnumerator", {{"enumeratorIdentifier", enumerator}, {"itemInodeId", kRoot}});
    const auto deadline = Clock::now() + kStepTimeout;
    for (;;) {
      call("enumerateFolderItemsAsync", {{"enumerationRequest",
                                          {{"folderInodeId", kRoot},
                                           {"pageMarker", 0},
                                           {"suggestedPageSize", 100},
                                           {"enumeratorIdentifier", enumerator}}}});
      const auto answer = fpeProcess_->waitFor(
          [&](const json& line) {
            const std::string method = line.value("method", "");
            return line.value("event", "") == "in" &&
                   (method == "reportFolderEnumerationResponse" || method == "reportFolderEnumerationError");
          },
          kStepTimeout);
      if (!answer || (*answer)["method"] == "reportFolderEnumerationError") {
        fail("the root was not enumerated" + (answer ? ": " + (*answer)["args"].dump() : std::string()));
      }
      const json& response = (*answer)["args"]["enumerationResponse"];
      if (response.value("finished", false)) {
        for (const auto& item : response["items"]) {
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
      if (Clock::now() >= deadline) {
        fail("the root's children never all arrived");
      }
      std::this_thread::sleep_for(kPollInterval);
    }
  }

  // --- Events stored across a restart ---

  void control(const std::string& command) {
    ChildProcess ctl(syncPeer_, {"ctl", "--cloud", work_.root().string(), command},
                     logStem("kiv-syncpeer-ctl"), false);
    const auto status = ctl.wait(kStepTimeout);
    if (status != 0) {
      fail("kiv-syncpeer ctl " + command + " ended with " + (status ? std::to_string(*status) : "no status") +
           tailOf(ctl.errorPath()));
    }
  }

  std::string holdEvents() {
    control("hold-events");
    return "ctl hold-events answered";
  }

  std::string createHeld() {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    for (const auto& name : kHeldFiles) {
      const std::string contents = "kept for the next start: " + name + "\n";
      const fs::path staged = work_.scratch() / name;
      writeWhole(staged, contents);
      const json result = call("itemCreated", {{"fpeNodeMetadata",
                                                {{"inodeId", 0},
                                                 {"systemId", "restart-" + name},
                                                 {"type", "FILE"},
                                                 {"name", name},
                                                 {"parentId", kRoot},
                                                 {"createdAtTimestamp", now},
                                                 {"modifiedAtTimestamp", now},
                                                 {"size", contents.size()},
                                                 {"contentPath", staged}}}});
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
    call("fetchItemContentsAsync", {{"inodeId", bigInode_}});
    const auto answer = fpeProcess_->waitFor(
        [&](const json& line) {
          const std::string method = line.value("method", "");
          return line.value("event", "") == "in" &&
                 (method == "reportFetchItemContentsComplete" || method == "reportFetchItemContentsError");
        },
        kStepTimeout * 2);
    if (!answer) {
      fail("the fetch was never answered" + tailOf(syncProcess_->outputPath()));
    }
    if ((*answer)["method"] == "reportFetchItemContentsError") {
      fail("the fetch failed: " + (*answer)["args"].dump());
    }
    const fs::path cached = (*answer)["args"].value("sysPath", "");
    if (const auto at = firstDifference(cached, work_.cloud() / kBigFile)) {
      fail("the cache file " + cached.string() + " differs from the cloud's in the MiB at " +
           std::to_string(*at));
    }
    return std::to_string(kBigFileBytes >> 20) + " MiB, bytes equal the cloud's";
  }

  // --- The end ---

  std::string quit() {
    control("quit");
    const auto status = syncProcess_->wait(kStepTimeout);
    if (!status) {
      fail("the engine and kiv-syncpeer still run" + tailOf(syncProcess_->errorPath()));
    }
    if (*status != 0) {
      fail("the engine exited with status " + std::to_string(*status) + tailOf(syncProcess_->errorPath()));
    }
    return "the engine exited with status 0";
  }

  std::string databaseIntact() {
    const fs::path path = work_.database();
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> holder(db, sqlite3_close);
    if (opened != SQLITE_OK) {
      fail(std::string("cannot open the database: ") + sqlite3_errstr(opened));
    }
    std::string integrity;
    char* error = nullptr;
    const auto collect = [](void* out, int, char** values, char**) {
      *static_cast<std::string*>(out) += values[0] ? values[0] : "";
      return 0;
    };
    if (sqlite3_exec(db, "PRAGMA integrity_check", collect, &integrity, &error) != SQLITE_OK) {
      const std::string why = error ? error : "?";
      sqlite3_free(error);
      fail("integrity check failed: " + why);
    }
    if (integrity != "ok") {
      fail("integrity check: " + integrity);
    }
    return "PRAGMA integrity_check = ok";
  }

  MainJobOptions options_;
  std::ostream& out_;
  Workspace work_{kProduct};
  fs::path kivfpd_, engine_, syncPeer_, fpePeer_;
  std::unique_ptr<ChildProcess> kivfpdProcess_, syncProcess_, fpeProcess_;
  int runs_ = 0;
  pid_t enginePid_ = -1;
  std::string mountPath_;
  std::size_t engineLogStart_ = 0;
  std::int64_t bigInode_ = 0;
  std::vector<std::int64_t> heldEventIds_;
  std::map<std::string, std::string> heldContents_;
  int steps_ = 0;
  int passed_ = 0;
};

}  // namespace

int runRestartRoad(const MainJobOptions& options, std::ostream& out) {
  try {
    return RestartRoad(options, out).run();
  } catch (const std::exception& e) {
    out << "FAIL setting up: " << e.what() << "\n" << std::flush;
    return 1;
  }
}

}  // namespace kiv::e2e
