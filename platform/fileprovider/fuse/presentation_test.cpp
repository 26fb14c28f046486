/*
 * Puts a real FUSE mount over a domain served by an in-memory extension and checks it from two
 * sides: what ordinary file calls see at the folder, and what the extension is asked. SetUp
 * prepares the service state with one domain and two items but mounts nothing; a test calls
 * present() for that, then synchronize() where it needs the items listed. Tests that look at
 * recorded calls empty them with clearCalls() after the listing, so that only calls made by their
 * own file operations are left. Edits may reach the extension after the file call has returned, so
 * those checks poll.
 */
#include "platform/fileprovider/fuse/presentation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "platform/fileprovider/fuse/fusetestsupport.h"
#include "platform/fileprovider/host/hosttestsupport.h"
#include "platform/fileprovider/servicestate.h"
#include "testing/support/testsupport.h"

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;

namespace {

using fp::wire::Json;
using kiv::test::FakeExtensionLink;
using kiv::test::modelItem;

// A mount point has another device number than the folder it lies in, so differing st_dev values
// tell a mount from a plain folder. If either stat fails the answer is false: a missing folder
// counts as not mounted.
bool isMounted(const fs::path& path) {
  struct stat st {};
  struct stat parent {};
  return ::stat(path.c_str(), &st) == 0 && ::stat(path.parent_path().c_str(), &parent) == 0 &&
         st.st_dev != parent.st_dev;
}

// kivfpd's state with one domain served by an in-memory extension, presented by a mount.
class PresentationTest : public ::testing::Test {
 protected:
  // After a skip state_ is still null and TearDown runs all the same, which is why TearDown checks
  // the pointer.
  void SetUp() override {
    if (const std::string why = kiv::test::fuse::whyNoFuse(); !why.empty()) {
      GTEST_SKIP() << "FUSE is not usable here, the presentation is not tested: " << why;
    }
    state_ = std::make_shared<fp::daemon::ServiceState>();
    fp::store::DomainRecord record;
    record.domain.identifier = "drive";
    record.domain.displayName = "Kiv";
    record.owner = "com.example.app";
    record.folder = fp::store::cloudStorageFolder() / "Kiv";
    fs::create_directories(record.folder);
    state_->domains.push_back(record);
    // The fake outlives the test with the models, whose listings may still run.
    state_->linkFor = [extension = extension_](const fp::store::DomainRecord&) { return extension; };
    Json report = modelItem("r1", fp::kRootContainerItemIdentifier, "report.txt");
    report["documentSize"] = 4321;
    extension_->put(report);
    extension_->put(modelItem("d1", fp::kRootContainerItemIdentifier, "docs", true));
  }

  void TearDown() override {
    // The mount ends first, while the models that its requests call are still there; the state
    // then lets go of them under its lock.
    presentation_.reset();
    if (state_) {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->models.clear();
    }
  }

  fs::path folder() const { return state_->domains.at(0).folder; }
  std::string at(const std::string& path) const { return (folder() / path).string(); }

  void present() {
    presentation_ = std::make_unique<fp::fuse::Presentation>(state_, [](const std::string&) {});
    ASSERT_TRUE(presentation_->mounting());
    ASSERT_TRUE(isMounted(folder()));
  }

  // The working set listed into the table and the backing folder.
  void synchronize() {
    // Only the lookup of the model holds the state's lock; the listing and the wait for its answer
    // run without it.
    std::shared_ptr<fp::host::DomainModel> model;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      model = state_->model("drive");
    }
    std::promise<std::optional<fp::Error>> done;
    model->synchronize(fp::kWorkingSetContainerItemIdentifier,
                       [&](std::optional<fp::Error> error) { done.set_value(error); });
    ASSERT_EQ(done.get_future().get(), std::nullopt);
  }

  // Polls the recorded calls for one named `op`. A call recorded earlier matches too, so tests
  // clear the record before the operation they watch.
  bool called(const std::string& op) {
    return kiv::test::waitUntil([&] {
      for (const auto& name : extension_->ops()) {
        if (name == op) {
          return true;
        }
      }
      return false;
    });
  }

  // Declared first, so the home folder and KIV_FP_MOUNT are set before SetUp asks for the domain's
  // folder, and outlive the state and the presentation.
  kiv::test::ScopedHome home_;
  kiv::test::ScopedEnv mounts_{"KIV_FP_MOUNT", "1"};
  std::shared_ptr<FakeExtensionLink> extension_ = std::make_shared<FakeExtensionLink>();
  std::shared_ptr<fp::daemon::ServiceState> state_;
  std::unique_ptr<fp::fuse::Presentation> presentation_;
};

TEST_F(PresentationTest, ShowsTheReplicaAtTheFolderAndGivesItBackOnTheEnd) {
  // Written before the mount, so it lands in the plain folder and must move to the backing folder
  // with the replica.
  std::ofstream(folder() / "kept.txt") << "kept";
  present();
  EXPECT_EQ(kiv::test::readFile(at("kept.txt")), "kept");
  EXPECT_EQ(kiv::test::readFile(fp::fuse::backingFolder("drive") / "kept.txt"), "kept");
  presentation_.reset();
  EXPECT_FALSE(isMounted(folder()));
  EXPECT_EQ(kiv::test::readFile(folder() / "kept.txt"), "kept");
  EXPECT_FALSE(fs::exists(fp::fuse::backingFolder("drive")));
}

TEST_F(PresentationTest, ListsItemsWithTheirReportedSizesWithoutFetching) {
  present();
  synchronize();
  extension_->clearCalls();
  const auto listing = kiv::test::fuse::run({"ls", "-l", folder().string()});
  // The spaces make the match a whole column: 4321 is the size reported in SetUp, for a file whose
  // contents were never downloaded.
  EXPECT_NE(listing.out.find(" 4321 "), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("docs"), std::string::npos) << listing.out;
  // The folder is listed through the extension once it is opened; nothing is fetched.
  for (const auto& op : extension_->ops()) {
    EXPECT_EQ(op.find("fetch"), std::string::npos) << op;
  }
}

TEST_F(PresentationTest, ProgramsEditsReachTheExtension) {
  present();
  synchronize();
  extension_->clearCalls();
  fs::create_directory(at("docs/new"));
  ASSERT_TRUE(called("createItem"));
  { std::ofstream(at("docs/new/a.txt")) << "first"; }
  { std::ofstream(at("docs/new/a.txt"), std::ios::app) << " more"; }
  // The two writes may arrive as one upload or as several, so only the latest contents count. The
  // empty check keeps back() valid while nothing has arrived.
  ASSERT_TRUE(kiv::test::waitUntil([&] {
    const auto uploaded = extension_->uploaded();
    return !uploaded.empty() && uploaded.back() == "first more";
  }));
  // Saved by an editor: written aside, then renamed over the file.
  { std::ofstream(at("docs/new/.a.txt.tmp")) << "saved"; }
  fs::rename(at("docs/new/.a.txt.tmp"), at("docs/new/a.txt"));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return extension_->uploaded().back() == "saved"; }));
  EXPECT_EQ(kiv::test::readFile(at("docs/new/a.txt")), "saved");
  fs::rename(at("docs/new"), at("moved"));
  fs::remove(at("moved/a.txt"));
  ASSERT_TRUE(called("deleteItem"));
  // The arguments are searched as JSON text, so the quotes restrict the match to a string that is
  // exactly "moved", the folder's new name, and not a longer one such as "moved/a.txt".
  ASSERT_TRUE(kiv::test::waitUntil([&] {
    for (const auto& [op, args] : extension_->calls()) {
      if (op == "modifyItem" && args.dump().find("\"moved\"") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_FALSE(fs::exists(at("moved/a.txt")));
  EXPECT_FALSE(fs::exists(at("moved/.a.txt.tmp")));
}

}  // namespace
