#include "testing/e2e/mainjob.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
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
// The engine's domains belong to the application that registers them: the engine's executable.
constexpr const char* kEngineApplication = "fpetarnel";
constexpr milliseconds kStepTimeout{30000};
constexpr milliseconds kPollInterval{10};

// A step that did not go as it should; the text says what was seen instead.
class StepFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& why) {
  throw StepFailure(why);
}

// Polls `condition` until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition, milliseconds timeout = kStepTimeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (condition()) {
      return true;
    }
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::string mebibytes(std::uint64_t bytes) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << static_cast<double>(bytes) / (1 << 20) << " MiB";
  return text.str();
}

std::string joined(const std::set<std::string>& names) {
  std::string text;
  for (const auto& name : names) {
    text += (text.empty() ? "" : ", ") + name;
  }
  return text;
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Sets an environment variable for the job and every child it starts.
void setEnv(const char* name, const fs::path& value) {
  if (::setenv(name, value.c_str(), 1) != 0) {
    throw std::runtime_error(std::string("cannot set ") + name);
  }
}

class MainJob {
 public:
  MainJob(const MainJobOptions& options, std::ostream& out) : options_(options), out_(out) {}

  int run() {
    const auto started = Clock::now();
    out_ << "main job: the engine fpetarnel between kivfpd, kiv-syncpeer (cloud: a local folder) and "
            "kiv-fpepeer (the extension)\n"
         << "          in " << work_.root().string() << "\n"
         << std::flush;
    bool passed = true;
    try {
      findPrograms();
      prepareEnvironment();
      passed = options_.bench ? bench() : road();
    } catch (const std::exception& e) {
      out_ << "FAIL setting up: " << e.what() << "\n";
      passed = false;
    }
    stopPeers();
    if (options_.bench) {
      dropBenchData(-1);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    out_ << (passed ? "main job: " : "main job FAILED: ") << passed_ << " of " << steps_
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
  // --- Steps ---

  // Runs one step and prints its line; the body returns what it saw, or throws StepFailure.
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
    seedCloud(false);
    return step("kivfpd started", [&] { return startDaemon(); }) &&
           step("engine started and ready", [&] { return startEngine(); }) &&
           step("extension connected", [&] { return connectExtension(); }) &&
           step("listed the root", [&] { return listAndCompare(kRoot, ""); }) &&
           step("listed Documents", [&] { return listAndCompare(inodeOf("Documents"), "Documents"); }) &&
           step("opened Documents/plans.pdf", [&] { return openAndCompare("Documents", "plans.pdf"); }) &&
           step("created hello.txt", [&] { return createFile("hello.txt", "Hello from the main job.\n"); }) &&
           step("modified hello.txt", [&] { return modifyFile("Hello again, with more to say.\n"); }) &&
           step("renamed hello.txt to greeting.txt", [&] { return renameFile("greeting.txt"); }) &&
           step("deleted greeting.txt", [&] { return deleteFile(); }) &&
           step("quit", [&] { return quit(); }) && step("database closed", [&] { return databaseClosed(); });
  }

  // Rounds of a raw copy and an opening through the engine, each of a file of its own; the best
  // round of each is compared, so that a stall of a busy machine's disk in one round does not
  // decide.
  bool bench() {
    requireSpaceForBench();
    seedCloud(true);
    std::vector<double> rawRates(kBenchRounds), engineRates(kBenchRounds);
    bool ran = step("kivfpd started", [&] { return startDaemon(); }) &&
               step("engine started and ready", [&] { return startEngine(); }) &&
               step("extension connected", [&] { return connectExtension(); }) &&
               step("listed the root", [&] { return listAndCompare(kRoot, ""); });
    for (int round = 0; ran && round < kBenchRounds; ++round) {
      const std::string name = benchFile(round);
      ran = step("raw copy of " + name, [&] { return rawCopy(name, rawRates[round]); }) &&
            step("opened " + name + " through the engine",
                 [&] { return timedOpen(name, engineRates[round]); }) &&
            step("compared its cache file", [&] { return compareBenchFile(name); });
      dropBenchData(round);
    }
    ran = ran && step("quit", [&] { return quit(); });
    if (ran) {
      const double engineRate = *std::max_element(engineRates.begin(), engineRates.end());
      const double rawRate = *std::max_element(rawRates.begin(), rawRates.end());
      const double ratio = engineRate / rawRate;
      out_ << "bench: opening " << mebibytes(options_.benchBytes) << " not yet local, best of "
           << kBenchRounds << ": " << std::fixed << std::setprecision(1) << engineRate
           << " MiB/s; raw copy from cloud/: " << rawRate << " MiB/s; ratio " << std::setprecision(2) << ratio
           << " (target >= 0.5" << (ratio >= 0.5 ? ", met" : ", NOT met") << ")\n";
    }
    return ran;
  }

  static constexpr int kBenchRounds = 3;
  static std::string benchFile(int round) { return "bench-" + std::to_string(round + 1) + ".bin"; }

  // The seeded files, one cache file and one raw copy at a time, and a margin for the rest.
  void requireSpaceForBench() {
    const std::uint64_t needed = (kBenchRounds + 2) * options_.benchBytes + (256ull << 20);
    std::error_code ec;
    const auto space = fs::space(work_.root(), ec);
    if (!ec && space.available < needed) {
      throw std::runtime_error("the benchmark needs " + mebibytes(needed) + " free in " +
                               work_.root().parent_path().string() + ", " + mebibytes(space.available) +
                               " are");
    }
  }

  // The big files go as soon as they are measured and whatever the outcome: a kept workspace keeps
  // the logs, not gigabytes of test bytes. The engine keeps its record of the cache file; nothing
  // reads it again before the engine ends. `round` < 0: every bench file left.
  void dropBenchData(int round) {
    std::error_code ec;
    for (int r = 0; r < kBenchRounds; ++r) {
      if (round < 0 || r == round) {
        fs::remove(work_.cloud() / benchFile(r), ec);
      }
    }
    fs::remove(work_.root() / "raw-copy.bin", ec);
    if (!benchCacheFile_.empty()) {
      fs::remove(benchCacheFile_, ec);
      benchCacheFile_.clear();
    }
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

  // Every program of the run sees the workspace's folders as the user's.
  void prepareEnvironment() {
    setEnv("HOME", work_.home());
    setEnv("KIV_PLATFORM_ROOT", work_.platformRoot());
    setEnv("XDG_RUNTIME_DIR", work_.runtime());
    setEnv("KIV_GROUP_CONTAINER", work_.container());
    fpctl::registerProvider(kEngineApplication);
  }

  void seedCloud(bool forBench) {
    const fs::path cloud = work_.cloud();
    writeWhole(cloud / "readme.txt", "Welcome to Kiv Drive.\n");
    if (forBench) {
      for (int round = 0; round < kBenchRounds; ++round) {
        writeWhole(cloud / benchFile(round), noise(options_.benchBytes, 7 + round));
      }
      return;
    }
    std::string report;
    for (int line = 1; line <= 400; ++line) {
      report +=
          "Quarter " + std::to_string(line % 4 + 1) + ", line " + std::to_string(line) + ": all well.\n";
    }
    writeWhole(cloud / "Documents/report.txt", report);
    writeWhole(cloud / "Documents/plans.pdf", noise(3 << 20, 1));
    writeWhole(cloud / "Documents/Notes/todo.txt", "buy milk\nwater the plants\n");
    writeWhole(cloud / "Photos/beach.jpg", noise(200 << 10, 2));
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

  std::string startEngine() {
    const std::vector<std::string> engineArgs{"--product-name", kProduct,  "--user-name", "mainjob",
                                              "--database-id",  "mainjob", "--log-level", "debug"};
    // The stand-in keeps its cloud in <root>/cloud, its index and control socket beside it.
    std::vector<std::string> args{"cloud",  "--product", kProduct,   "--cloud",        work_.root().string(),
                                  "--user", "mainjob",   "--engine", engine_.string(), "--"};
    args.insert(args.end(), engineArgs.begin(), engineArgs.end());
    syncProcess_ = std::make_unique<ChildProcess>(syncPeer_, args, work_.logs() / "kiv-syncpeer", true);
    // The drive starts the extension's server and registers the domain once the sync application
    // is ready: both together are the engine's word that it serves.
    const fs::path socket = work_.container() / (std::string(".") + kProduct + "_FpeToTarnel");
    std::optional<fpctl::DomainState> domain;
    const auto ready = [&] {
      if (!fs::exists(socket)) {
        return false;
      }
      for (const auto& state : fpctl::domains()) {
        if (state.owner == kEngineApplication) {
          domain = state;
          return true;
        }
      }
      return false;
    };
    if (!eventually([&] { return !syncProcess_->running() || ready(); }) && syncProcess_->running()) {
      fail((fs::exists(socket) ? "kivfpd has no domain of the engine"
                               : "no extension socket at " + socket.string()) +
           tailOf(syncProcess_->errorPath()) + tailOf(syncProcess_->outputPath()) +
           newestLogTail(work_.engineLogs()));
    }
    if (!domain) {
      const auto exit = syncProcess_->waitForFields({{"event", "engine-exit"}}, milliseconds(0));
      fail("the engine ended before it was ready" +
           (exit ? ", with status " + std::to_string(exit->value("status", -1)) : std::string()) +
           tailOf(syncProcess_->errorPath()) + newestLogTail(work_.engineLogs()));
    }
    return "domain " + domain->domain.identifier + " at " + domain->folder.string();
  }

  std::string connectExtension() {
    fpeProcess_ = std::make_unique<ChildProcess>(
        fpePeer_, std::vector<std::string>{"--product", kProduct, "--stdin-control"},
        work_.logs() / "kiv-fpepeer", true);
    if (!fpeProcess_->waitForFields({{"event", "listening"}, {"service", "TarnelToFileProviderExtension"}},
                                    kStepTimeout)) {
      fail("kiv-fpepeer does not listen" + tailOf(fpeProcess_->errorPath()));
    }
    call("fpeReady",
         {{"readyParams", {{"identifier", "mainjob-extension"}, {"tempStorageDir", work_.scratch()}}}});
    // The engine answers an announced extension with the processes it may not serve.
    received("setFPEBlockedProcesses");
    return "fpeReady answered, blocked processes pushed";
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

  // A two-way call to the engine; returns its result, or fails with the engine's exception.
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

  // The next call of the engine to the extension with `method` (and the fields of `args`).
  json received(const std::string& method, const json& args = json::object()) {
    const auto call = fpeProcess_->waitForFields(
        {{"event", "in"}, {"service", "TarnelToFileProviderExtension"}, {"method", method}, {"args", args}},
        kStepTimeout);
    if (!call) {
      fail("the engine never called " + method);
    }
    return (*call)["args"];
  }

  static constexpr std::int64_t kRoot = 2;

  // The items of a folder as the extension enumerates them: page after page, and again while the
  // engine says its children are still arriving from the cloud.
  std::vector<json> enumerate(std::int64_t folder) {
    const std::string enumerator = "mainjob-" + std::to_string(folder);
    call("registerEnumerator", {{"enumeratorIdentifier", enumerator}, {"itemInodeId", folder}});
    constexpr std::int64_t kPageSize = 100;
    std::vector<json> items;
    const auto deadline = Clock::now() + kStepTimeout;
    for (std::int64_t page = 0;;) {
      call("enumerateFolderItemsAsync", {{"enumerationRequest",
                                          {{"folderInodeId", folder},
                                           {"pageMarker", page},
                                           {"suggestedPageSize", kPageSize},
                                           {"enumeratorIdentifier", enumerator}}}});
      const auto answer = fpeProcess_->waitFor(
          [&](const json& line) {
            const std::string method = line.value("method", "");
            return line.value("event", "") == "in" &&
                   (method == "reportFolderEnumerationResponse" || method == "reportFolderEnumerationError");
          },
          kStepTimeout);
      if (!answer) {
        fail("folder " + std::to_string(folder) + " was never enumerated");
      }
      if ((*answer)["method"] == "reportFolderEnumerationError") {
        fail("enumeration refused: " + (*answer)["args"].dump());
      }
      const json& response = (*answer)["args"]["enumerationResponse"];
      for (const auto& item : response["items"]) {
        items.push_back(item);
      }
      if (response.value("finished", false)) {
        return items;
      }
      if (static_cast<std::int64_t>(response["items"].size()) == kPageSize) {
        ++page;
        continue;
      }
      // The children are still coming: enumerate again from the start, as the extension does when
      // its enumerator is signalled.
      if (Clock::now() >= deadline) {
        fail("the folder's children never all arrived (" + std::to_string(items.size()) + " so far)");
      }
      items.clear();
      page = 0;
      std::this_thread::sleep_for(kPollInterval);
    }
  }

  static const json& metadataOf(const json& item) { return item.at("tarnelNodeMetadata"); }

  std::string listAndCompare(std::int64_t folder, const std::string& cloudPath) {
    const std::vector<json> items = enumerate(folder);
    std::set<std::string> listed;
    for (const auto& item : items) {
      listed.insert(metadataOf(item).value("name", ""));
      listedInodes_[cloudPath.empty() ? metadataOf(item).value("name", "")
                                      : cloudPath + "/" + metadataOf(item).value("name", "")] =
          metadataOf(item).value("inodeId", std::int64_t{0});
    }
    const std::set<std::string> expected = namesIn(work_.cloud() / cloudPath);
    if (listed != expected) {
      fail("listed {" + joined(listed) + "}, the cloud holds {" + joined(expected) + "}");
    }
    // The engine learnt the children from the sync application's answer to its folder fetch.
    const auto fetched = syncProcess_->waitForFields(
        {{"event", "cloud"}, {"op", "fetchFolder"}, {"path", cloudPath}}, kStepTimeout);
    if (!fetched) {
      fail("kiv-syncpeer never served a fetch of the folder" + tailOf(syncProcess_->outputPath()));
    }
    return joined(listed) + " (folder fetched from kiv-syncpeer)";
  }

  std::int64_t inodeOf(const std::string& cloudPath) {
    const auto found = listedInodes_.find(cloudPath);
    if (found == listedInodes_.end() || found->second <= 0) {
      fail(cloudPath + " was not listed");
    }
    return found->second;
  }

  // The extension opens a file: the engine fetches its contents through the sync application and
  // reports the cache file; returns its path.
  fs::path open(std::int64_t inode) {
    call("fetchItemContentsAsync", {{"inodeId", inode}});
    const auto answer = fpeProcess_->waitFor(
        [&](const json& line) {
          const std::string method = line.value("method", "");
          return line.value("event", "") == "in" &&
                 (method == "reportFetchItemContentsComplete" || method == "reportFetchItemContentsError");
        },
        kStepTimeout * 4);
    if (!answer) {
      fail("the fetch was never answered" + tailOf(syncProcess_->outputPath()));
    }
    if ((*answer)["method"] == "reportFetchItemContentsError") {
      fail("the fetch failed: " + (*answer)["args"].dump());
    }
    const auto download = syncProcess_->waitForFields({{"event", "cloud"}, {"op", "download"}}, kStepTimeout);
    if (!download || download->value("result", "") != "complete") {
      fail("kiv-syncpeer did not serve the download: " + (download ? download->dump() : "no record"));
    }
    return (*answer)["args"].value("sysPath", "");
  }

  std::string openAndCompare(const std::string& folder, const std::string& name) {
    if (!listedInodes_.count(folder + "/" + name)) {
      listAndCompare(inodeOf(folder), folder);
    }
    const fs::path cached = open(inodeOf(folder + "/" + name));
    const std::string expected = readWhole(work_.cloud() / folder / name);
    const std::string got = readWhole(cached);
    if (got != expected) {
      fail("the cache file " + cached.string() + " holds " + std::to_string(got.size()) +
           " bytes unlike the cloud's " + std::to_string(expected.size()));
    }
    return mebibytes(got.size()) + ", bytes equal the cloud's";
  }

  // --- Local changes ---

  // A file's contents as the extension hands them to the engine: a file in its temporary storage.
  fs::path stage(const std::string& contents) {
    const fs::path path = work_.scratch() / ("content-" + std::to_string(++staged_));
    writeWhole(path, contents);
    return path;
  }

  json fileMetadata(const std::string& name, const std::string& contents) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return {{"inodeId", created_},
            {"systemId", "mainjob-" + name},
            {"type", "FILE"},
            {"name", name},
            {"parentId", kRoot},
            {"createdAtTimestamp", now},
            {"modifiedAtTimestamp", now},
            {"size", contents.size()},
            {"contentPath", stage(contents)}};
  }

  // Waits until the cloud shows `name` with `contents` (or no `name` at all for nullopt).
  void awaitCloud(const std::string& name, const std::optional<std::string>& contents) {
    const fs::path path = work_.cloud() / name;
    if (!eventually([&] { return readIfThere(path) == contents; })) {
      const auto now = readIfThere(path);
      fail("cloud/" + name +
           (now ? " holds " + std::to_string(now->size()) + " other bytes" : " is missing") +
           (contents ? "" : " still") + tailOf(syncProcess_->errorPath()));
    }
  }

  // The sync application's record of the file-level event that carried a change.
  void awaitEvent(const std::string& kind) {
    const auto event =
        syncProcess_->waitForFields({{"event", "cloud"}, {"op", "event"}, {"kind", kind}}, kStepTimeout);
    if (!event) {
      fail("no " + kind + " event reached kiv-syncpeer" + tailOf(syncProcess_->errorPath()));
    }
    if (event->value("result", "") != "applied") {
      fail("kiv-syncpeer did not apply the " + kind + " event: " + event->dump());
    }
  }

  // The engine confirms a change to the extension once the sync application has processed it.
  void awaitConfirmation() {
    const json done = received("reportOperationCompleted");
    const std::int64_t inode = done["nodeMetadata"]["tarnelNodeMetadata"].value("inodeId", std::int64_t{0});
    if (inode != created_) {
      fail("confirmed inode " + std::to_string(inode) + " instead of " + std::to_string(created_));
    }
  }

  std::string createFile(const std::string& name, const std::string& contents) {
    created_ = 0;
    const json result = call("itemCreated", {{"fpeNodeMetadata", fileMetadata(name, contents)}});
    created_ = result.value("success", std::int64_t{0});
    if (created_ <= 0) {
      fail("itemCreated answered " + result.dump());
    }
    createdName_ = name;
    createdContents_ = contents;
    awaitEvent("create");
    awaitCloud(name, contents);
    awaitConfirmation();
    return "inode " + std::to_string(created_) + ", create event applied to cloud/, confirmed";
  }

  std::string modifyFile(const std::string& contents) {
    call("itemModified", {{"fpeNodeMetadata", fileMetadata(createdName_, contents)}});
    createdContents_ = contents;
    awaitEvent("edit");
    awaitCloud(createdName_, contents);
    awaitConfirmation();
    return "edit event applied, " + std::to_string(contents.size()) + " new bytes in cloud/, confirmed";
  }

  std::string renameFile(const std::string& name) {
    json metadata = fileMetadata(name, createdContents_);
    metadata.erase("contentPath");
    metadata["oldName"] = createdName_;
    metadata["oldParentId"] = kRoot;
    call("itemModified", {{"fpeNodeMetadata", metadata}});
    awaitEvent("move");
    awaitCloud(name, createdContents_);
    awaitCloud(createdName_, std::nullopt);
    awaitConfirmation();
    createdName_ = name;
    return "move event applied, cloud/ has " + name + " only, confirmed";
  }

  std::string deleteFile() {
    call("itemDeleted", {{"inodeId", created_}, {"isRecursive", false}});
    awaitEvent("delete");
    awaitCloud(createdName_, std::nullopt);
    return "delete event applied, gone from cloud/";
  }

  // --- The end ---

  // The sync application quits; the engine, watching it, ends by itself, and the stand-in ends
  // with the engine's exit status.
  std::string quit() {
    ChildProcess ctl(syncPeer_, {"ctl", "--cloud", work_.root().string(), "quit"},
                     work_.logs() / "kiv-syncpeer-ctl", false);
    const auto ctlStatus = ctl.wait(kStepTimeout);
    if (ctlStatus != 0) {
      fail("kiv-syncpeer ctl quit ended with " + (ctlStatus ? std::to_string(*ctlStatus) : "no status") +
           tailOf(ctl.errorPath()));
    }
    const auto status = syncProcess_->wait(kStepTimeout);
    if (!status) {
      fail("the engine and kiv-syncpeer still run" + tailOf(syncProcess_->errorPath()));
    }
    if (*status != 0) {
      fail("the engine exited with status " + std::to_string(*status) + tailOf(syncProcess_->errorPath()));
    }
    const std::string exitRecord = "Engine Process Exit";
    if (!engineLogHas(exitRecord)) {
      fail("the engine's log has no \"" + exitRecord + "\"");
    }
    return "the engine logged \"" + exitRecord + "\" and exited with status 0";
  }

  bool engineLogHas(const std::string& text) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(work_.engineLogs(), ec)) {
      if (const auto contents = readIfThere(entry.path());
          contents && contents->find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // Nothing holds the database any more: no write-ahead log left, whole, and ours to lock.
  std::string databaseClosed() {
    const fs::path path = work_.database();
    if (!fs::exists(path)) {
      fail("no database at " + path.string());
    }
    std::error_code ec;
    if (fs::file_size(path.string() + "-wal", ec) > 0 && !ec) {
      fail("a write-ahead log is left beside the database");
    }
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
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
    if (sqlite3_exec(db, "BEGIN EXCLUSIVE; ROLLBACK;", nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string why = error ? error : "?";
      sqlite3_free(error);
      fail("still locked: " + why);
    }
    return "integrity ok, no write-ahead log, locked exclusively by us";
  }

  // --- The benchmark ---

  // Writes still pending from the seeding or the previous measurement would otherwise be paid
  // for by whichever measurement comes next.
  static void settleWrites() { ::sync(); }

  // The raw limit: the same bytes from cloud/ to a new file with plain reads and writes of the
  // stand-in's chunk size.
  std::string rawCopy(const std::string& name, double& rate) {
    const fs::path from = work_.cloud() / name;
    const fs::path to = work_.root() / "raw-copy.bin";
    settleWrites();
    const auto started = Clock::now();
    {
      const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
      const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      std::unique_ptr<const int, void (*)(const int*)> closeIn(&in, [](const int* fd) { ::close(*fd); });
      std::unique_ptr<const int, void (*)(const int*)> closeOut(&out, [](const int* fd) { ::close(*fd); });
      if (in < 0 || out < 0) {
        fail("cannot open " + (in < 0 ? from : to).string());
      }
      std::vector<char> buffer(4 << 20);
      for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n < 0) {
          fail("cannot read " + from.string());
        }
        if (n == 0) {
          break;
        }
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
          if (w < 0 && errno != EINTR) {
            fail("cannot write " + to.string());
          }
          done += w < 0 ? 0 : w;
        }
      }
    }
    rate = static_cast<double>(options_.benchBytes) / (1 << 20) /
           std::chrono::duration<double>(Clock::now() - started).count();
    fs::remove(to);
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << rate << " MiB/s";
    return text.str();
  }

  std::string timedOpen(const std::string& name, double& rate) {
    const std::int64_t inode = inodeOf(name);
    settleWrites();
    const auto started = Clock::now();
    const fs::path cached = open(inode);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::error_code ec;
    const auto size = fs::file_size(cached, ec);
    if (ec || size != options_.benchBytes) {
      fail("the cache file holds " + std::to_string(size) + " bytes");
    }
    benchCacheFile_ = cached;
    rate = static_cast<double>(options_.benchBytes) / (1 << 20) / seconds;
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << rate << " MiB/s";
    return text.str();
  }

  std::string compareBenchFile(const std::string& name) {
    std::ifstream cached(benchCacheFile_, std::ios::binary);
    std::ifstream cloud(work_.cloud() / name, std::ios::binary);
    std::vector<char> a(1 << 20), b(1 << 20);
    for (std::uint64_t at = 0;; at += a.size()) {
      cached.read(a.data(), static_cast<std::streamsize>(a.size()));
      cloud.read(b.data(), static_cast<std::streamsize>(b.size()));
      if (cached.gcount() != cloud.gcount() ||
          !std::equal(a.begin(), a.begin() + cached.gcount(), b.begin())) {
        fail("the cache file differs from the cloud's in the MiB at " + std::to_string(at));
      }
      if (cached.gcount() == 0) {
        return "bytes equal the cloud's";
      }
    }
  }

  MainJobOptions options_;
  std::ostream& out_;
  Workspace work_{kProduct};
  fs::path kivfpd_, engine_, syncPeer_, fpePeer_;
  std::unique_ptr<ChildProcess> kivfpdProcess_, syncProcess_, fpeProcess_;
  fs::path benchCacheFile_;
  std::map<std::string, std::int64_t> listedInodes_;  // cloud path -> inode, from the listings
  std::int64_t created_ = 0;
  std::string createdName_;
  std::string createdContents_;
  int staged_ = 0;
  int steps_ = 0;
  int passed_ = 0;
};

}  // namespace

int runMainJob(const MainJobOptions& options, std::ostream& out) {
  try {
    return MainJob(options, out).run();
  } catch (const std::exception& e) {
    // Without a workspace there is nothing to run or keep.
    out << "FAIL setting up: " << e.what() << "\n" << std::flush;
    return 1;
  }
}

}  // namespace kiv::e2e
