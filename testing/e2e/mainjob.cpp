#include "testing/e2e/mainjob.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <fstream>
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

#include "testing/e2e/childprocess.h"
#include "testing/e2e/road.h"
#include "testing/e2e/workspace.h"

namespace kiv::e2e {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string mebibytes(std::uint64_t bytes) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << static_cast<double>(bytes) / (1 << 20) << " MiB";
  return text.str();
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class MainJob : public Road {
 public:
  using Road::Road;

  int run() {
    return Road::run(
        "main job: the engine fpetarnel between kivfpd, kiv-syncpeer (cloud: a local folder) and "
        "kiv-fpepeer (the extension)",
        "main job");
  }

 private:
  // --- Steps ---

  bool travel() override {
    if (options_.treeItems > 0) {
      return tree();
    }
    return options_.bench ? bench() : road();
  }

  void afterPeers() override {
    if (options_.bench) {
      dropBenchData(-1);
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

  // Rounds of a raw copy and an opening through the engine, each of a file of its own; each round's
  // opening is compared with its own raw copy, and the median of the rounds decides, so that a
  // stall of a busy machine's disk in one round does not.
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
      std::vector<double> ratios(kBenchRounds);
      for (int round = 0; round < kBenchRounds; ++round) {
        ratios[round] = engineRates[round] / rawRates[round];
      }
      std::sort(ratios.begin(), ratios.end());
      const double median = ratios[kBenchRounds / 2];
      out_ << "bench: opening " << mebibytes(options_.benchBytes) << " not yet local, " << kBenchRounds
           << " rounds: through the engine" << std::fixed << std::setprecision(1);
      for (const double rate : engineRates) {
        out_ << " " << rate;
      }
      out_ << " MiB/s; raw copy from cloud/";
      for (const double rate : rawRates) {
        out_ << " " << rate;
      }
      out_ << " MiB/s; ratio min " << std::setprecision(2) << ratios.front() << ", median " << median
           << ", max " << ratios.back() << " (target: median >= " << kBenchTarget
           << (median >= kBenchTarget ? ", met" : ", NOT met") << ")\n";
    }
    return ran;
  }

  // A cloud of many items in nested folders, listed folder by folder as Finder lists what the
  // user opens, and a file at the bottom opened; items per second and the engine's memory. The
  // engine starts on an empty cloud and its memory is read once it is idle, so that what the tree
  // adds is told apart from what any engine holds (code, libraries, threads, buffers).
  bool tree() {
    std::string bottom;
    std::uint64_t listed = 0;
    double listing = 0;
    const bool ran = step("kivfpd started", [&] { return startDaemon(); }) &&
                     step("engine started and ready on an empty cloud", [&] { return startEngine(); }) &&
                     step("engine memory when idle", [&] { return idleMemory(); }) &&
                     step("seeded a cloud of " + std::to_string(options_.treeItems) + " items",
                          [&] { return seedTree(bottom); }) &&
                     step("the cloud announced to the engine", [&] { return announceTree(); }) &&
                     step("extension connected", [&] { return connectExtension(); }) &&
                     step("listed the tree", [&] { return listTree(listed, listing); }) &&
                     step("the system caught up with the working set", [&] { return readWorkingSet(); }) &&
                     step("opened " + bottom, [&] { return openBottom(bottom); }) &&
                     step("engine memory", [&] { return engineMemory(listed); }) &&
                     step("quit", [&] { return quit(); });
    if (ran) {
      out_ << "tree: " << listed << " items listed in " << std::fixed << std::setprecision(1) << listing
           << " s, " << std::setprecision(0) << static_cast<double>(listed) / listing << " items/s; "
           << engineMemory_ << "; announced " << announced_ << "\n";
    }
    return ran;
  }

  std::string openBottom(const std::string& path) {
    const fs::path cached = open(inodeOf(path));
    if (readWhole(cached) != readWhole(work_.cloud() / path)) {
      fail("the cache file " + cached.string() + " differs from the cloud's");
    }
    return "bytes equal the cloud's";
  }

  // Breadth first: each folder gets up to kTreeFolders folders, then up to kTreeFiles files, until
  // the cloud holds the items asked for; `bottom` is the last file made, at the deepest level.
  std::string seedTree(std::string& bottom) {
    constexpr int kTreeFolders = 8;
    constexpr int kTreeFiles = 40;
    const fs::path cloud = work_.cloud();
    std::deque<std::string> folders{""};
    std::uint64_t made = 0;
    int depth = 0;
    while (made < options_.treeItems && !folders.empty()) {
      const std::string folder = folders.front();
      folders.pop_front();
      const auto below = [&](const std::string& name) { return folder.empty() ? name : folder + "/" + name; };
      for (int i = 0; i < kTreeFolders && made < options_.treeItems; ++i, ++made) {
        const std::string path = below("folder " + std::to_string(made));
        fs::create_directories(cloud / path);
        treeFolders_.insert(path);
        folders.push_back(path);
        depth = std::max(depth, static_cast<int>(std::count(path.begin(), path.end(), '/')) + 1);
      }
      for (int i = 0; i < kTreeFiles && made < options_.treeItems; ++i, ++made) {
        const std::string path = below("file " + std::to_string(made) + ".txt");
        writeWhole(cloud / path, "item " + std::to_string(made) + " of the tree\n");
        bottom = path;
      }
    }
    if (bottom.empty()) {
      fail("the tree has no file");
    }
    return std::to_string(treeFolders_.size()) + " folders, " + std::to_string(made - treeFolders_.size()) +
           " files, " + std::to_string(depth) + " levels";
  }

  // The sync application's rescan after the engine was ready found the cloud empty; one asked for
  // now runs after it. Then the engine is left alone a moment before its memory is read.
  std::string idleMemory() {
    const json answer = rescan();
    if (answer.value("changed", -1) != 0) {
      fail("the empty cloud had changes: " + answer.dump().substr(0, 400));
    }
    std::this_thread::sleep_for(kIdleSettle);
    idle_ = readMemory();
    std::ostringstream text;
    text << "engine RSS " << mebibytes(idle_.rss) << " (" << mebibytes(idle_.anonymous) << " anonymous, "
         << mebibytes(idle_.files) << " of files), " << idle_.threads << " threads";
    return text.str();
  }

  // The sync application announces the seeded cloud in one rescan, each item a creation the engine
  // applies; a rescan asked for after it finds nothing left.
  std::string announceTree() {
    const auto started = Clock::now();
    const json answer = rescan();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (answer.value("changed", -1) != static_cast<std::int64_t>(options_.treeItems) ||
        answer.value("applied", -1) != answer.value("changed", -1)) {
      fail("the rescan announced " + answer.dump().substr(0, 400) + " of " +
           std::to_string(options_.treeItems) + " items");
    }
    const json left = rescan();
    if (left.value("changed", -1) != 0) {
      fail("the cloud still had changes: " + left.dump().substr(0, 400));
    }
    std::ostringstream text;
    text << options_.treeItems << " creations applied in " << std::fixed << std::setprecision(1) << seconds
         << " s, " << std::setprecision(0) << static_cast<double>(options_.treeItems) / seconds << " items/s";
    announced_ = text.str();
    return text.str();
  }

  // A rescan through kiv-syncpeer's control, answered with counts, not with every change.
  json rescan() {
    const json answer =
        control("rescan", work_.logs() / ("kiv-syncpeer-ctl-rescan-" + std::to_string(++rescans_)),
                {"--summary"}, kStepTimeout * 40);
    if (!answer.value("ok", false)) {
      fail("the rescan failed: " + answer.dump().substr(0, 400));
    }
    return answer;
  }

  std::string listTree(std::uint64_t& listed, double& seconds) {
    const auto started = Clock::now();
    std::deque<std::pair<std::int64_t, std::string>> folders{{kRoot, ""}};
    listed = 0;
    while (!folders.empty()) {
      const auto [inode, path] = folders.front();
      folders.pop_front();
      for (const auto& item : enumerate(inode, "tree-" + std::to_string(inode))) {
        const json& metadata = metadataOf(item);
        const std::string name = metadata.value("name", "");
        const std::string child = path.empty() ? name : path + "/" + name;
        const std::int64_t childInode = metadata.value("inodeId", std::int64_t{0});
        listedInodes_[child] = childInode;
        ++listed;
        if (treeFolders_.count(child)) {
          folders.emplace_back(childInode, child);
        }
      }
    }
    seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (listed != options_.treeItems) {
      fail("listed " + std::to_string(listed) + " items of " + std::to_string(options_.treeItems));
    }
    std::ostringstream text;
    text << listed << " items in " << treeFolders_.size() + 1 << " folders, " << std::fixed
         << std::setprecision(1) << seconds << " s";
    return text.str();
  }

  // The system, having seen every item, takes the working set's current anchor, as it does after
  // enumerating the working set's items, and asks for the changes after it: the request
  // acknowledges every change up to that anchor, which the engine then no longer keeps.
  std::string readWorkingSet() {
    const auto started = Clock::now();
    const std::int64_t anchor =
        call("getWorkingSetSyncAnchor", json::object())["success"].get<std::int64_t>();
    call("enumerateWorkingSetChangesAsync", {{"enumerationRequest",
                                              {{"folderInodeId", kRoot},
                                               {"syncAnchor", anchor},
                                               {"suggestedBatchSize", 200},
                                               {"enumeratorIdentifier", "working-set"}}}});
    // The engine drops every change it kept for the items up to the anchor: a while for a large tree.
    const auto wait =
        kStepTimeout * static_cast<int>(std::max<std::uint64_t>(1, options_.treeItems / 100000));
    const json response =
        received("reportWorkingSetChangeEnumerationResponse", json::object(), wait)["enumerationResponse"];
    if (!response.value("finished", false) || !response["updatedItems"].empty()) {
      fail("changes after the current anchor " + std::to_string(anchor) + ": " +
           response.dump().substr(0, 400));
    }
    std::ostringstream text;
    text << "acknowledged up to anchor " << anchor << " in " << std::fixed << std::setprecision(1)
         << std::chrono::duration<double>(Clock::now() - started).count() << " s";
    return text.str();
  }

  struct Memory {
    std::uint64_t rss = 0;
    std::uint64_t anonymous = 0;
    std::uint64_t files = 0;
    std::uint64_t peak = 0;
    std::uint64_t threads = 0;
  };

  // The engine is kiv-syncpeer's child; its resident memory now and at its peak, in bytes.
  Memory readMemory() const {
    const pid_t engine = enginePid();
    if (engine <= 0) {
      fail("no engine process below kiv-syncpeer");
    }
    std::map<std::string, std::uint64_t> fields;
    std::ifstream status("/proc/" + std::to_string(engine) + "/status");
    for (std::string line; std::getline(status, line);) {
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        fields[line.substr(0, colon)] = std::strtoull(line.c_str() + colon + 1, nullptr, 10);
      }
    }
    return {fields["VmRSS"] << 10, fields["RssAnon"] << 10, fields["RssFile"] << 10, fields["VmHWM"] << 10,
            fields["Threads"]};
  }

  // What the engine holds with the tree, per item: in all, and beyond what it held idle, which the
  // target is about.
  std::string engineMemory(std::uint64_t items) {
    const Memory now = readMemory();
    const std::uint64_t count = std::max<std::uint64_t>(items, 1);
    const std::uint64_t added = now.rss > idle_.rss ? now.rss - idle_.rss : 0;
    const std::uint64_t perItem = now.rss / count;
    const std::uint64_t addedPerItem = added / count;
    std::ostringstream text;
    text << "engine RSS " << mebibytes(now.rss) << " (" << perItem << " B per item; "
         << mebibytes(now.anonymous) << " anonymous, " << mebibytes(now.files) << " of files), peak "
         << mebibytes(now.peak) << ", " << now.threads << " threads; " << mebibytes(added)
         << " more than idle (" << mebibytes(idle_.rss) << "; anonymous "
         << mebibytes(now.anonymous > idle_.anonymous ? now.anonymous - idle_.anonymous : 0)
         << " more, of files " << mebibytes(now.files > idle_.files ? now.files - idle_.files : 0)
         << " more): " << addedPerItem << " B per item (target <= " << kTreeBytesPerItemTarget
         << " B per item, " << (addedPerItem <= kTreeBytesPerItemTarget ? "met" : "NOT met") << ")";
    engineMemory_ = text.str();
    return engineMemory_;
  }

  pid_t enginePid() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // pid (comm) state ppid ...: the command may hold spaces, so read after its ')'.
      const auto close = line.rfind(')');
      if (close == std::string::npos) {
        continue;
      }
      std::istringstream rest(line.substr(close + 1));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == syncProcess_->pid() &&
          fs::read_symlink(entry.path() / "exe", ec).filename() == "fpetarnel") {
        return static_cast<pid_t>(std::stol(name));
      }
    }
    return -1;
  }

  // The engine's resident memory per item of the tree that it holds, listed, beyond its memory
  // when idle.
  static constexpr std::uint64_t kTreeBytesPerItemTarget = 500;
  // How long the engine is left alone before its idle memory is read.
  static constexpr std::chrono::seconds kIdleSettle{2};
  static constexpr int kBenchRounds = 3;
  // The share of a raw copy that opening a file not yet local reaches at least.
  static constexpr double kBenchTarget = 0.8;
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

  std::string startEngine() { return startEngineUntilServing(work_.logs() / "kiv-syncpeer"); }

  std::string connectExtension() {
    startExtension(work_.logs() / "kiv-fpepeer", "mainjob-extension");
    return "fpeReady answered, blocked processes pushed";
  }

  // --- The extension's calls ---

  static const json& metadataOf(const json& item) { return item.at("tarnelNodeMetadata"); }

  std::string listAndCompare(std::int64_t folder, const std::string& cloudPath) {
    const std::vector<json> items = enumerate(folder, "mainjob-" + std::to_string(folder));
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
    // What kiv-syncpeer wrote before cannot be its record of this download: it goes unread, so
    // that the transcript of a large tree's announcement and listing costs the opening nothing.
    syncProcess_->passOver();
    const json answer = fetch(inode, kStepTimeout * 4);
    const auto download = syncProcess_->waitForFields({{"event", "cloud"}, {"op", "download"}}, kStepTimeout);
    if (!download || download->value("result", "") != "complete") {
      fail("kiv-syncpeer did not serve the download: " + (download ? download->dump() : "no record"));
    }
    return answer.value("sysPath", "");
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
    const fs::path path = staging() / ("content-" + std::to_string(++staged_));
    writeWhole(path, contents);
    return path;
  }

  json fileMetadata(const std::string& name, const std::string& contents) {
    return rootFileMetadata(created_, "mainjob-" + name, name, contents.size(), stage(contents));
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
    quitSyncApplication(work_.logs() / "kiv-syncpeer-ctl");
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
    const auto db = openDatabase(path, SQLITE_OPEN_READWRITE);
    requireIntegrity(db.get());
    char* error = nullptr;
    if (sqlite3_exec(db.get(), "BEGIN EXCLUSIVE; ROLLBACK;", nullptr, nullptr, &error) != SQLITE_OK) {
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
    if (const auto at = firstDifference(benchCacheFile_, work_.cloud() / name)) {
      fail("the cache file differs from the cloud's in the MiB at " + std::to_string(*at));
    }
    return "bytes equal the cloud's";
  }

  std::set<std::string> treeFolders_;  // cloud paths of the seeded tree's folders
  std::string announced_;              // how long the cloud's announcement took
  std::string engineMemory_;
  Memory idle_;      // the engine's memory before the cloud was seeded
  int rescans_ = 0;  // rescans asked for, each logged apart
  fs::path benchCacheFile_;
  std::map<std::string, std::int64_t> listedInodes_;  // cloud path -> inode, from the listings
  std::int64_t created_ = 0;
  std::string createdName_;
  std::string createdContents_;
  int staged_ = 0;
};

}  // namespace

int runMainJob(const MainJobOptions& options, std::ostream& out) {
  return runGuarded(out, [&] { return MainJob(options, out).run(); });
}

}  // namespace kiv::e2e
