// System search and thumbnails among real processes: kivfpd with the extension module in
// kivfpext, the engine started by the sync stand-in, which searches its cloud folder and draws the
// thumbnails, and kivfinder asking as the file manager would.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/fileprovider/control.h"
#include "testing/e2e/childprocess.h"
#include "testing/e2e/drivecommands.h"
#include "testing/e2e/enginestacktestsupport.h"
#include "testing/e2e/workspace.h"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;
namespace fpctl = kiv::platform::fileprovider::control;
using nlohmann::json;
using test::EngineStack;

class SearchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    writeWhole(stack_.cloud() / "Documents/report.txt", "Quarterly report\n");
    writeWhole(stack_.cloud() / "Documents/readme.md", "Read me\n");
    writeWhole(stack_.cloud() / "Documents/plans.pdf", "plans\n");
    writeWhole(stack_.cloud() / "Archive/Old/remote-notes.txt", "Notes from afar\n");
    ASSERT_TRUE(stack_.startDaemon(kiv::test::buildDirectory() / "kivfileprovider.appex"));
    stack_.startSync();
    // kivfpd may know several domains; the one owned by the engine gives the folder. Without it
    // commands_ stays null and the next assertion ends the set-up.
    for (const auto& state : fpctl::domains()) {
      if (state.owner == EngineStack::kOwner) {
        commands_ = std::make_unique<DriveCommands>(kiv::test::buildDirectory(), state.folder, stack_.logs());
      }
    }
    ASSERT_TRUE(commands_);
    ASSERT_TRUE(kiv::test::waitUntil(
        [&] {
          // kivfinder may fail while the engine is still filling the drive, so a throw counts as
          // "not yet" and the listing is tried again until the timeout. The expected counts are
          // Documents and Archive in the root, and three files in Documents.
          try {
            // The root listed first names Documents to kivfpd.
            return commands_->finderListing("").size() == 2 &&
                   commands_->finderListing("Documents").size() == 3;
          } catch (const std::exception&) {
            return false;
          }
        },
        EngineStack::kStepTimeout))
        << commands_->finderRun({"ls", "Documents"}).err << commands_->finderRun({"ls"}).out;
  }

  // kivfinder's JSON answer.
  json finder(const std::vector<std::string>& args) { return json::parse(commands_->finder(args)); }

  // Tells the engine to switch the extension's search on or off.
  void switchSearch(bool on) {
    // The counter gives each run a log stem of its own (ctl-spotlight-1, ctl-spotlight-2), so a
    // second switch in one test does not share the first one's logs.
    ChildProcess ctl(kiv::test::builtProgram("kiv-syncpeer"),
                     {"ctl", "--cloud", stack_.cloudRoot().string(), "call",
                      "enableSpotlightSearchIntegration", json{{"enable", on}}.dump()},
                     stack_.logs() / ("ctl-spotlight-" + std::to_string(++switches_)), false);
    // Status 0 covers the ctl program only. The tests that switch search on therefore poll until a
    // search finds something.
    ASSERT_EQ(ctl.wait(EngineStack::kStepTimeout), 0) << kiv::test::readFile(ctl.errorPath());
  }

  // The stand-in's records of `op`.
  std::vector<json> records(const std::string& op) {
    // Reads the whole output again on each call, so a later call also sees newer records. They
    // keep the order written: back() is the latest one.
    std::vector<json> found;
    std::ifstream in(stack_.sync().outputPath());
    for (std::string line; std::getline(in, line);) {
      // Parsing without exceptions turns a line that is not JSON, or is only half written, into a
      // discarded value, which is_object() then skips.
      const auto record = json::parse(line, nullptr, false);
      if (record.is_object() && record.value("event", "") == "cloud" && record.value("op", "") == op) {
        found.push_back(record);
      }
    }
    return found;
  }

  // A set, so the order of the results does not matter to the comparison.
  static std::set<std::string> names(const json& page) {
    std::set<std::string> out;
    for (const auto& item : page["items"]) {
      out.insert(item["name"].get<std::string>());
    }
    return out;
  }

  EngineStack stack_;
  kiv::test::ScopedEnv mountEnv_{"KIV_FP_MOUNT", "0"};
  std::unique_ptr<DriveCommands> commands_;
  int switches_ = 0;
};

// Whether a query was sent on is told by counting the "search" records before and after it.
TEST_F(SearchE2E, SearchesTheCloudPageByPageOnlyWhenSwitchedOn) {
  // Off: the unsupported enumerator answers, nothing reaches the sync application.
  switchSearch(false);
  const json off = finder({"search", "re"});
  EXPECT_TRUE(off["items"].empty());
  EXPECT_TRUE(off["nextPage"].is_null());
  EXPECT_TRUE(records("search").empty());

  switchSearch(true);
  // The polling itself may leave several search records behind, so the checks below look at the
  // latest record or compare with a count taken later.
  ASSERT_TRUE(kiv::test::waitUntil(
      [&] {
        return !finder({"search", "report"})["items"].empty();
      },
      EngineStack::kStepTimeout));

  // Results as items, after the debounce; more than a page gives the page token.
  const auto started = std::chrono::steady_clock::now();
  const json first = finder({"search", "--per-page", "2", "re"});
  // Only a lower bound: a slow machine can make the search longer without failing the test.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  // Three names match and a page holds two, so one match is left over; that is why a token must
  // follow and hasMore be true.
  ASSERT_EQ(first["items"].size(), 2u) << first.dump();
  for (const auto& item : first["items"]) {
    EXPECT_NE(item["name"].get<std::string>().find("re"), std::string::npos);
  }
  ASSERT_TRUE(first["nextPage"].is_string()) << first.dump();
  // The token is JSON text inside a JSON string, hence the second parse. Its two fields are the
  // request's id, the same as in the latest record, and the page to ask for.
  const json token = json::parse(first["nextPage"].get<std::string>());
  EXPECT_EQ(token.size(), 2u);
  EXPECT_EQ(token["requestId"], records("search").back()["requestId"]);
  EXPECT_EQ(token["pageIndex"], 1);
  EXPECT_TRUE(records("search").back()["hasMore"].get<bool>());

  // The next page is empty and final, without asking the sync application.
  const std::size_t searches = records("search").size();
  const json next = finder({"search", "--page", first["nextPage"].get<std::string>(), "re"});
  EXPECT_TRUE(next["items"].empty());
  EXPECT_TRUE(next["nextPage"].is_null());

  // One letter: an empty page, nothing sent.
  const json oneLetter = finder({"search", " r "});
  // With its blanks the text is three characters long, yet it is treated as a single letter.
  EXPECT_TRUE(oneLetter["items"].empty());
  // The count dates from before the second page was requested, so this equality covers both that
  // page and the one-letter query.
  EXPECT_EQ(records("search").size(), searches);

  const json all = finder({"search", "RE"});
  // Capitals find lower-case names, and without --per-page all three matches fit on one page.
  EXPECT_EQ(names(all), (std::set<std::string>{"report.txt", "readme.md", "remote-notes.txt"}));
  EXPECT_TRUE(all["nextPage"].is_null());
}

// SetUp lists only the root and Documents, never Archive/Old, so the engine has not come across
// remote-notes.txt through a listing when the search returns it.
TEST_F(SearchE2E, AResultTheEngineDoesNotHoldOpensThroughEnsureItem) {
  switchSearch(true);
  json found;
  ASSERT_TRUE(kiv::test::waitUntil(
      [&] {
        // Kept outside the lambda so that the last answer serves the failure message and the
        // checks below.
        found = finder({"search", "remote"});
        return found["items"].size() == 1;
      },
      EngineStack::kStepTimeout))
      << found.dump();
  const std::string identifier = found["items"][0]["identifier"];
  EXPECT_EQ(found["items"][0]["name"], "remote-notes.txt");
  // Searching alone must not ask for the item; the single record expected further down then
  // belongs to open-result.
  EXPECT_TRUE(records("ensureItem").empty());

  const json opened = finder({"open-result", identifier});
  EXPECT_EQ(opened["item"]["identifier"], identifier) << opened.dump();
  EXPECT_EQ(opened["item"]["name"], "remote-notes.txt");
  EXPECT_EQ(opened.value("text", ""), "Notes from afar\n");
  const auto ensured = records("ensureItem");
  ASSERT_EQ(ensured.size(), 1u);
  EXPECT_EQ(ensured[0]["result"], "ok");
  EXPECT_EQ(ensured[0]["path"], "Archive/Old/remote-notes.txt");
}

// Asks for two files and a folder in one request. All three reach the sync application, but only
// two come back as images.
TEST_F(SearchE2E, ThumbnailsComeOnePerItemAsPngOfTheRequestedSize) {
  const json shown = finder({"thumbnails", "Documents/report.txt", "Documents/readme.md", "Documents"});
  ASSERT_EQ(shown["thumbnails"].size(), 3u) << shown.dump();
  EXPECT_TRUE(shown["error"].is_null());
  int images = 0;
  for (const auto& t : shown["thumbnails"]) {
    // An entry without "png" counts as having no image, and its size is not checked.
    if (t.value("png", false)) {
      ++images;
      EXPECT_EQ(t["width"], 320);
      EXPECT_EQ(t["height"], 320);
    }
  }
  EXPECT_EQ(images, 2);
  const auto asked = records("thumbnail");
  // Fatal, because the next line indexes the first and the third record.
  ASSERT_EQ(asked.size(), 3u);
  // The first and the last item carry the same id: the items of one request stay together on the
  // way to the sync application.
  EXPECT_EQ(asked[0]["requestID"], asked[2]["requestID"]);
}

}  // namespace
}  // namespace kiv::e2e
