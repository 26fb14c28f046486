// Packages on the road between the extension's stand-in, the engine fpetarnel and kiv-syncpeer, all
// real processes: a package's folder staged in the domain's temporary folder is zipped by the sync
// application, created from its archive and lands in the cloud as the folder it opens to, with the
// archive's checksum; an archive opens to the same folder; a zip that cannot be made is answered
// with an error code.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "testing/e2e/road.h"
#include "testing/support/testsupport.h"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class PackageRoad : public Road {
 public:
  PackageRoad(std::ostream& out, std::function<bool(PackageRoad&)> steps)
      : Road(options(), out), steps_(std::move(steps)) {}

  int run(const std::string& name) { return Road::run(name, name); }

  using Road::answerTo;
  using Road::call;
  using Road::quitSyncApplication;
  using Road::received;
  using Road::staging;
  using Road::step;

  const Workspace& work() const { return work_; }
  ChildProcess& syncPeer() { return *syncProcess_; }

  // Asks the engine to zip `folder` into `archive`; the engine's answer pushed to the extension.
  json zip(const fs::path& folder, const fs::path& archive) {
    const json result = call("zipFolderContents", {{"contentPath", folder}, {"pathToZip", archive}});
    const std::int64_t id = result.value("success", std::int64_t{-1});
    return received("zipFolderContentsResponse", {{"zipRequestId", id}});
  }

  // The cloud index's entry at `path`, or null: the stand-in writes its index after each event.
  json cloudEntry(const std::string& path) const {
    const json index =
        json::parse(readIfThere(work_.root() / "cloud.index.json").value_or(""), nullptr, false);
    if (index.is_object()) {
      for (const json& item : index.value("items", json::array())) {
        if (item.value("path", "") == path) {
          return item;
        }
      }
    }
    return nullptr;
  }

 private:
  static MainJobOptions options() {
    MainJobOptions options;
    options.buildDir = test::buildDirectory();
    return options;
  }

  bool travel() override { return startStandIns("package-extension") && steps_(*this); }

  std::function<bool(PackageRoad&)> steps_;
};

bool packageAnswerSucceeded(const json& answer) {
  const json code = answer.value("errorCode", json(0));
  return code == 0 || code == "NONE";
}

// Every file and folder below `root` by relative path, with the files' bytes.
std::map<std::string, std::string> packageTree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    tree[it->path().lexically_relative(root).generic_string()] =
        it->is_directory() ? "folder" : readIfThere(it->path()).value_or("?");
  }
  return tree;
}

TEST(PackageRoad, APackageZippedByTheSyncApplicationLandsInTheCloudWithItsChecksum) {
  std::ostringstream out;
  PackageRoad road(out, [](PackageRoad& r) {
    const fs::path package = r.staging() / "Deck.key";
    const fs::path archive = r.staging() / "5F0E6B5C-2B4D-4E57-9C1B-7C0D3E6A1F20";
    std::map<std::string, std::string> staged;
    std::string hash;
    return r.step("the staged package folder zipped", [&] {
      writeWhole(package / "index.xml", "<presentation/>\n");
      writeWhole(package / "Data" / "slide1.bin", std::string(70000, '\x7f'));
      fs::create_directories(package / "Metadata");
      staged = packageTree(package);
      const json answer = r.zip(package, archive);
      hash = answer.value("contentHash", "");
      if (!packageAnswerSucceeded(answer) || hash.empty() || !fs::is_regular_file(archive)) {
        fail("the zip answered " + answer.dump());
      }
      return "hash " + hash + ", " + std::to_string(fs::file_size(archive)) + " bytes";
    }) && r.step("the package created from its archive", [&] {
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      json metadata = {{"inodeId", -1},
                       {"createdAtTimestamp", now},
                       {"modifiedAtTimestamp", now},
                       {"systemId", "package-deck"},
                       {"type", "MAC_PACKAGE"},
                       {"name", "Deck.key"},
                       {"parentId", kRoot},
                       {"size", fs::file_size(archive)},
                       {"contentPath", archive},
                       {"checksum", hash}};
      const json result = r.call("itemCreated", {{"fpeNodeMetadata", metadata}});
      if (result.value("success", std::int64_t{0}) <= 0) {
        fail("itemCreated answered " + result.dump());
      }
      // The engine takes the archive over by a rename: nothing of it stays in the temporary folder.
      if (fs::exists(fs::symlink_status(archive))) {
        fail("the archive is still in the temporary folder");
      }
      return "inode " + std::to_string(result["success"].get<std::int64_t>()) + ", archive taken";
    }) && r.step("the cloud holds it with the archive's checksum", [&] {
      json entry;
      if (!eventually([&] {
            entry = r.cloudEntry("Deck.key");
            return entry.is_object() && entry.value("inode", std::int64_t{0}) > 0;
          })) {
        fail("the cloud index has no Deck.key: " + entry.dump());
      }
      if (entry.value("checksum", "") != hash) {
        fail("the cloud's checksum is " + entry.dump());
      }
      return "checksum " + hash;
    }) && r.step("the cloud keeps the folder the archive opens to", [&] {
      const fs::path kept = r.work().cloud() / "Deck.key";
      if (!fs::is_directory(fs::symlink_status(kept)) || packageTree(kept) != staged) {
        fail("the cloud's Deck.key is not the staged folder");
      }
      if (r.cloudEntry("Deck.key").value("type", "") != "package") {
        fail("the cloud index keeps Deck.key as " + r.cloudEntry("Deck.key").dump());
      }
      return std::to_string(staged.size()) + " items alike";
    }) && r.step("an archive opens through the sync application", [&] {
      const fs::path opened = r.staging() / "Deck.key.opened";
      const fs::path archiveAgain = r.staging() / "Deck.key.zip";
      // Only the domain's temporary folder is zipped: the cloud's copy goes there first.
      const fs::path copy = r.staging() / "Deck.copy.key";
      fs::copy(r.work().cloud() / "Deck.key", copy, fs::copy_options::recursive);
      if (!packageAnswerSucceeded(r.zip(copy, archiveAgain))) {
        fail("the cloud's package did not zip");
      }
      const json result = r.call("unzipPackage", {{"contentPath", archiveAgain}, {"pathToUnzip", opened}});
      const json answer =
          r.received("unzipPackageResponse", {{"unzipRequestId", result.value("success", std::int64_t{-1})}});
      if (!packageAnswerSucceeded(answer) || packageTree(opened) != staged) {
        fail("the unzip answered " + answer.dump());
      }
      return std::to_string(staged.size()) + " items alike";
    }) && r.step("a zip of a folder that is not there fails", [&] {
      const json answer = r.zip(r.staging() / "Gone.key", r.staging() / "gone-archive");
      if (packageAnswerSucceeded(answer) || fs::exists(r.staging() / "gone-archive")) {
        fail("the zip answered " + answer.dump());
      }
      return "errorCode " + answer.value("errorCode", json()).dump();
    }) && r.step("a folder outside the temporary folder is refused before the sync application", [&] {
      const fs::path outside = r.work().home() / "Documents" / "Own.key";
      writeWhole(outside / "index.xml", "mine");
      // The call declares no exception: a refusal comes back as the application's.
      const json reply = r.answerTo("zipFolderContents",
                                    {{"contentPath", outside}, {"pathToZip", r.staging() / "own-archive"}});
      if (reply.value("type", "") == "reply") {
        fail("the engine took it: " + reply.dump());
      }
      if (fs::exists(r.staging() / "own-archive") || !fs::exists(outside / "index.xml")) {
        fail("the folder was touched");
      }
      return "refused: " + reply.dump();
    }) && r.step("quit", [&] {
      r.quitSyncApplication(r.work().logs() / "kiv-syncpeer-ctl");
      return "the engine exited with status 0";
    });
  });
  EXPECT_EQ(road.run("package road: zipped by the sync application, created, in the cloud"), 0) << out.str();
}

}  // namespace
}  // namespace kiv::e2e
