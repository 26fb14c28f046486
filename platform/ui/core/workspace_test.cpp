/*
 * Drives the shared workspace through its recording mode and checks both the answers it returns
 * and the records it leaves behind. Each test gets its own fixture with a scoped home, may write a
 * table of things that cannot be opened, makes requests, then reads the records back. Since
 * records come back in request order, the first test finds them by position, so adding or moving a
 * request there shifts the later indexes. The other two tests cover a link standing where the
 * records folder belongs and text that is not UTF-8.
 */
#include "platform/ui/core/workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "testing/support/testsupport.h"

namespace kpui = kiv::platform::ui;
namespace fs = std::filesystem;

namespace {

struct WorkspaceFixture : ::testing::Test {
  kiv::test::ScopedHome home;
  kpui::Workspace& workspace = kpui::Workspace::shared();

  // Has to run before the requests that should see the table; the folders are created first
  // because an ofstream does not create them.
  void writeTable(const std::string& json) {
    fs::create_directories(home.platformRoot() / "etc/kiv");
    std::ofstream(home.platformRoot() / "etc/kiv/workspace.json") << json;
  }

  // Turns the asynchronous call into a blocking one. The callback may hold the local promise by
  // reference only because get() keeps this frame alive until the completion has delivered its
  // value.
  std::optional<kpui::WorkspaceError> openFile(const std::string& path) {
    std::promise<std::optional<kpui::WorkspaceError>> done;
    workspace.openFile(path, true, [&](std::optional<kpui::WorkspaceError> error) { done.set_value(error); });
    return done.get_future().get();
  }
};

}  // namespace

TEST_F(WorkspaceFixture, RecordsEachRequestWithItsOutcomeInAnOwnerOnlyFile) {
  // The extension is listed as XYZ while the file below is b.xyz, so the test also holds the
  // lookup to ignoring case.
  writeTable(R"({"unopenableURLs": ["mailto:"], "noApplication": ["XYZ"]})");
  const fs::path folder = home.home() / "Docs";
  fs::create_directories(folder);
  std::ofstream(folder / "a.txt") << "a";
  std::ofstream(folder / "b.xyz") << "b";

  const struct {
    std::string url;
    bool opened;
  } urls[] = {
      {"https://kiv.com/a?b=c", true},
      {"mailto:me@kiv.com", false},  // listed as unopenable
      {"not a url", false},          // no URL
      {"relative/path", false},      // no scheme
      {"file://" + (folder / "a.txt").string(), true},
      {"file:///missing/file", false},
  };
  // Refused addresses go through the same loop as opened ones, because each of them must leave a
  // record too.
  for (const auto& c : urls) {
    EXPECT_EQ(workspace.openURL(c.url), c.opened) << c.url;
  }
  EXPECT_EQ(openFile((folder / "a.txt").string()), std::nullopt);
  const auto noApp = openFile((folder / "b.xyz").string());
  // ASSERT rather than EXPECT: the next lines dereference both the error and its underlying error.
  ASSERT_TRUE(noApp && noApp->underlying);
  EXPECT_EQ(noApp->underlying->domain, kpui::kOSStatusErrorDomain);
  EXPECT_EQ(noApp->underlying->code, kpui::kLSApplicationNotFoundErr);
  const auto missing = openFile((folder / "gone.txt").string());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->domain, kpui::kCocoaErrorDomain);
  EXPECT_EQ(missing->code, kpui::kFileReadNoSuchFileError);
  EXPECT_EQ(missing->underlying, nullptr);
  // A NUL would cut the path short at an existing file.
  const std::string cut = (folder / "a.txt").string() + std::string(1, '\0') + "x";
  EXPECT_EQ(openFile(cut)->code, kpui::kFileReadNoSuchFileError);
  EXPECT_TRUE(workspace.selectFile(std::nullopt, folder.string()));
  EXPECT_FALSE(workspace.selectFile(std::nullopt, (folder / "a.txt").string()));
  // No root: a new viewer on the selected item's folder, when the item is there.
  EXPECT_TRUE(workspace.selectFile((folder / "a.txt").string(), ""));
  EXPECT_FALSE(workspace.selectFile((folder / "gone.txt").string(), ""));
  workspace.activateApplication("com.apple.finder");

  const auto records = kpui::Workspace::records();
  // Nine records follow the six addresses, 15 in all: four openFile calls, four selectFile calls
  // and one activation.
  ASSERT_EQ(records.size(), std::size(urls) + 9);
  for (std::size_t i = 0; i < std::size(urls); ++i) {
    EXPECT_EQ(records[i]["op"], "openURL");
    EXPECT_EQ(records[i]["url"], urls[i].url);
    EXPECT_EQ(records[i]["opened"], urls[i].opened);
  }
  const auto& openA = records[std::size(urls)];
  EXPECT_EQ(openA["op"], "openFile");
  EXPECT_EQ(openA["activates"], true);
  EXPECT_EQ(openA["opened"], true);
  // The record carries the outer error's code, 256, not the underlying kLSApplicationNotFoundErr
  // that the completion's error wraps.
  EXPECT_EQ(records[std::size(urls) + 1]["error"]["code"], 256);
  // Offset 3 is the path with the NUL: offsets 0 to 2 are a.txt, b.xyz and gone.txt.
  EXPECT_EQ(records[std::size(urls) + 3]["opened"], false);
  const auto& reveal = records[std::size(urls) + 4];
  EXPECT_EQ(reveal["op"], "reveal");
  EXPECT_EQ(reveal["root"], folder.string());
  EXPECT_TRUE(reveal["selected"].is_null());
  const auto& selectInNewViewer = records[std::size(urls) + 6];
  EXPECT_EQ(selectInNewViewer["root"], "");
  EXPECT_EQ(selectInNewViewer["selected"], (folder / "a.txt").string());
  EXPECT_EQ(selectInNewViewer["shown"], true);
  EXPECT_EQ(records[std::size(urls) + 7]["shown"], false);
  EXPECT_EQ(records.back(), nlohmann::json::parse(R"({"op":"activate","bundleId":"com.apple.finder"})"));

  struct stat st {};
  ASSERT_EQ(::stat(kpui::Workspace::recordsFile().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions alone to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(kpui::Workspace::recordsFile().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(WorkspaceFixture, NeverWritesThroughALinkInPlaceOfTheRecordsFolder) {
  const fs::path parent = home.platformRoot() / "var/run/kiv-workspace";
  fs::create_directories(parent);
  const fs::path elsewhere = home.home() / "elsewhere";
  fs::create_directories(elsewhere);
  // The records folder is named after the effective user id, so the link takes exactly the place
  // where the workspace would write.
  fs::create_directory_symlink(elsewhere, parent / std::to_string(::geteuid()));
  EXPECT_TRUE(workspace.openURL("https://kiv.com"));  // the answer does not depend on the record
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(WorkspaceFixture, RecordsTextThatIsNotUtf8WithReplacementCharacters) {
  // The byte 0xFF occurs in no valid UTF-8 text, and the JSON library by default throws when it
  // serialises such a string. The refused request must still give one record, with one U+FFFD for
  // the one bad byte.
  EXPECT_FALSE(workspace.openURL("https://kiv.com/\xff"));
  const auto records = kpui::Workspace::records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["url"], "https://kiv.com/\uFFFD");
}
