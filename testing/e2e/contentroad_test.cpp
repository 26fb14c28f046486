// The engine fpetarnel between kivfpd, kiv-syncpeer and kiv-fpepeer, all real processes, fed the
// contents of files from where they must not come: a file the extension names outside the domain's
// temporary folder.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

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
  using Road::enumerate;
  using Road::quitSyncApplication;
  using Road::rootFileMetadata;
  using Road::staging;
  using Road::step;

  const Workspace& work() const { return work_; }

 private:
  static MainJobOptions options() {
    MainJobOptions options;
    options.buildDir = KIV_BUILD_DIR;
    return options;
  }

  bool travel() override {
    seed_(*this);
    return step("kivfpd started", [&] { return startDaemon(); }) &&
           step("engine started", [&] { return startEngineUntilServing(work_.logs() / "kiv-syncpeer"); }) &&
           step("extension connected",
                [&] {
                  startExtension(work_.logs() / "kiv-fpepeer", "content-extension");
                  return "staging in " + staging().string();
                }) &&
           steps_(*this);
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

}  // namespace
}  // namespace kiv::e2e
