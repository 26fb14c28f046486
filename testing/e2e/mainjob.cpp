#include "testing/e2e/mainjob.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iomanip>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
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

  bool travel() override { return options_.bench ? bench() : road(); }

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
