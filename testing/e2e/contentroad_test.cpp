// The engine fpetarnel between kivfpd, kiv-syncpeer and kiv-fpepeer, all real processes, fed the
// contents of files from where they must not come: a file the extension names outside the domain's
// temporary folder, and a delivery of the sync application that runs past a file's end.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "platform/foundation/plist.h"
#include "testing/e2e/road.h"
#include "testing/support/testsupport.h"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A road of a few steps after the engine and the extension are up; `steps` returns whether they
// all passed.
class ContentRoad : public Road {
 public:
  ContentRoad(std::ostream& out, std::function<void(ContentRoad&)> seed,
              std::function<bool(ContentRoad&)> steps)
      : Road(options(), out), seed_(std::move(seed)), steps_(std::move(steps)) {}

  int run(const std::string& name) { return Road::run(name, name); }

  using Road::answerTo;
  using Road::call;
  using Road::control;
  using Road::enumerate;
  using Road::fetch;
  using Road::fetchAnswer;
  using Road::quitSyncApplication;
  using Road::rootFileMetadata;
  using Road::staging;
  using Road::step;

  const Workspace& work() const { return work_; }
  ChildProcess& syncPeer() { return *syncProcess_; }

  // The inode of a file the root lists.
  std::int64_t inodeInRoot(const std::string& name) {
    for (const auto& item : enumerate(kRoot, "content-root")) {
      const json& metadata = item.at("tarnelNodeMetadata");
      if (metadata.value("name", "") == name) {
        return metadata.value("inodeId", std::int64_t{0});
      }
    }
    fail("the root does not list " + name);
  }

 private:
  static MainJobOptions options() {
    MainJobOptions options;
    options.buildDir = test::buildDirectory();
    return options;
  }

  bool travel() override {
    seed_(*this);
    return startStandIns("content-extension") && steps_(*this);
  }

  std::function<void(ContentRoad&)> seed_;
  std::function<bool(ContentRoad&)> steps_;
};

bool isError(const json& reply) {
  return reply.value("type", "") != "reply" ||
         (reply.contains("result") && reply["result"].contains("error"));
}

// A later fpeReady cannot make a folder of the user's own files the extension's temporary folder,
// and a file there named as a created item's content stays where it is.
TEST(ContentRoad, AFileStagedInTheHomeFolderStaysWhereItIsAndTheCreationIsRefused) {
  std::ostringstream out;
  const std::string letter = "Dear engine, please leave me where I am.\n";
  ContentRoad road(
      out, [&](ContentRoad& r) { writeWhole(r.work().cloud() / "readme.txt", "Welcome.\n"); },
      [&](ContentRoad& r) {
        const fs::path home = r.work().home();
        const fs::path staged = home / "Documents" / "letter.txt";
        return r.step("fpeReady naming the home folder and / as the temporary folder", [&] {
          for (const fs::path& folder : {home, fs::path("/")}) {
            r.call("fpeReady",
                   {{"readyParams", {{"identifier", "content-extension"}, {"tempStorageDir", folder}}}});
          }
          return "answered";
        }) && r.step("itemCreated of a file in the home folder refused", [&] {
          writeWhole(staged, letter);
          const json reply = r.answerTo(
              "itemCreated",
              {{"fpeNodeMetadata",
                ContentRoad::rootFileMetadata(0, "content-letter", "letter.txt", letter.size(), staged)}});
          if (!isError(reply)) {
            fail("the engine took it: " + reply.dump());
          }
          if (readIfThere(staged) != letter) {
            fail(staged.string() + " is gone or changed");
          }
          return "refused, " + staged.string() + " untouched";
        }) && r.step("the drive and the cloud hold no letter.txt", [&] {
          for (const auto& item : r.enumerate(kRoot, "content-root")) {
            if (item.at("tarnelNodeMetadata").value("name", "") == "letter.txt") {
              fail("the root lists letter.txt");
            }
          }
          if (fs::exists(r.work().cloud() / "letter.txt")) {
            fail("the cloud holds letter.txt");
          }
          return "neither";
        }) && r.step("a file staged in the domain's temporary folder is still created", [&] {
          const std::string contents = "staged where it belongs\n";
          const fs::path path = r.staging() / "note.txt";
          writeWhole(path, contents);
          const json result = r.call(
              "itemCreated", {{"fpeNodeMetadata", ContentRoad::rootFileMetadata(0, "content-note", "note.txt",
                                                                                contents.size(), path)}});
          if (result.value("success", std::int64_t{0}) <= 0) {
            fail("itemCreated answered " + result.dump());
          }
          if (!eventually([&] { return readIfThere(r.work().cloud() / "note.txt") == contents; })) {
            fail("the cloud never got note.txt");
          }
          return "inode " + std::to_string(result["success"].get<std::int64_t>()) + ", in the cloud";
        }) && r.step("quit", [&] {
          r.quitSyncApplication(r.work().logs() / "kiv-syncpeer-ctl");
          return "the engine exited with status 0";
        });
      });
  EXPECT_EQ(road.run("content road: a file staged outside the domain's temporary folder"), 0) << out.str();
}

// A sync application whose last chunk runs past the file's end and that reports the download
// complete anyway: the extension is never handed that file, and the next open delivers the
// cloud's bytes.
TEST(ContentRoad, ADeliveryPastTheEndIsRefusedAndTheReopenedFileEqualsTheClouds) {
  std::ostringstream out;
  ContentRoad road(
      out,
      [](ContentRoad& r) {
        // Two chunks and a part of the stand-in's 4 MiB; and one short chunk.
        writeWhole(r.work().cloud() / "notes.bin", noise((9u << 20) + 123, 5));
        writeWhole(r.work().cloud() / "small.txt", "short and sweet\n");
      },
      [](ContentRoad& r) {
        bool passed = true;
        for (const std::string name : {"notes.bin", "small.txt"}) {
          const fs::path cloudFile = r.work().cloud() / name;
          std::int64_t inode = 0;
          const auto openedEqual = [&](const json& args) {
            const fs::path delivered = args.value("sysPath", "");
            if (const auto at = firstDifference(delivered, cloudFile)) {
              fail(delivered.string() + " differs from the cloud's in the MiB at " + std::to_string(*at) +
                   " (" + std::to_string(fs::file_size(delivered)) + " bytes, the cloud's " +
                   std::to_string(fs::file_size(cloudFile)) + ")");
            }
            return std::to_string(fs::file_size(delivered)) + " bytes equal the cloud's";
          };
          passed = passed && r.step("opened " + name + " delivered past its end", [&] {
            inode = r.inodeInRoot(name);
            r.control("overrun-next-download", r.work().logs() / "kiv-syncpeer-ctl");
            const json answer = r.fetchAnswer(inode, kStepTimeout);
            // Only the file's own bytes may be handed over.
            const std::string outcome = answer["method"] == "reportFetchItemContentsComplete"
                                            ? openedEqual(answer["args"])
                                            : "the fetch failed: " + answer["args"].dump();
            const auto served = r.syncPeer().waitForFields(
                {{"event", "cloud"}, {"op", "download"}, {"path", name}}, kStepTimeout);
            if (!served || !served->value("chunkRefused", false)) {
              fail("the engine took the chunk past the end: " + (served ? served->dump() : "?"));
            }
            return "chunk refused, " + outcome;
          }) && r.step("reopened " + name, [&] {
            return openedEqual(r.fetch(inode, kStepTimeout));
          }) && r.step("reopened " + name + " again", [&] {
            return openedEqual(r.fetch(inode, kStepTimeout));
          });
        }
        return passed && r.step("quit", [&] {
          r.quitSyncApplication(r.work().logs() / "kiv-syncpeer-ctl");
          return "the engine exited with status 0";
        });
      });
  EXPECT_EQ(road.run("content road: a delivery past a file's end"), 0) << out.str();
}

// On a disk the engine finds too full for a file (here: told to keep more free than any disk
// holds) the open fails as out of space, each time it is tried, and nothing is handed over.
TEST(ContentRoad, AnOpenOnAFullDiskFailsAsOutOfSpace) {
  std::ostringstream out;
  ContentRoad road(
      out,
      [](ContentRoad& r) {
        writeWhole(r.work().cloud() / "notes.txt", "more than the disk can take\n");
        fs::create_directories(r.work().home() / "Library/Preferences");
        platform::writePlistAtomic(r.work().home() / "Library/Preferences/com.kiv.desktop.plist",
                                   {{"MinimumFreeDiskSpace", platform::Value(std::int64_t{1} << 40)}});
      },
      [](ContentRoad& r) {
        std::int64_t inode = 0;
        const auto outOfSpace = [&] {
          const json answer = r.fetchAnswer(inode, kStepTimeout);
          if (answer["method"] != "reportFetchItemContentsError" ||
              answer["args"].value("errorCode", "") != "OUT_OF_DISK_SPACE") {
            fail("answered " + answer.dump());
          }
          return "out of disk space";
        };
        return r.step("opened notes.txt",
                      [&] {
                        inode = r.inodeInRoot("notes.txt");
                        return outOfSpace();
                      }) &&
               r.step("opened notes.txt again", outOfSpace) && r.step("quit", [&] {
                 r.quitSyncApplication(r.work().logs() / "kiv-syncpeer-ctl");
                 return "the engine exited with status 0";
               });
      });
  EXPECT_EQ(road.run("content road: an open on a full disk"), 0) << out.str();
}

}  // namespace
}  // namespace kiv::e2e
