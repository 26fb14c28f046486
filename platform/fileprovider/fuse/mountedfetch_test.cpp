// Programs reading a mounted domain that an extension serves: the first read of a file not
// fetched yet downloads it once through kivfpext and the fake extension, whoever else waits for
// it, and a program the extension lists as not materializing gets an error instead. A file a
// program writes reaches the extension, even when it first refuses the name.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/defaults/userdefaults.h"
#include "platform/fileprovider/control.h"
#include "platform/fileprovider/fileprovider.h"
#include "platform/fileprovider/fileprovidertestsupport.h"
#include "platform/fileprovider/fuse/fusetestsupport.h"
#include "testing/support/testsupport.h"

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;
using Json = nlohmann::json;
using kiv::test::fuse::Program;

namespace {

class MountedFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = kiv::test::fuse::whyNoFuse(); !why.empty()) {
      GTEST_SKIP() << "FUSE is not usable here, reads through the mount are not tested: " << why;
    }
  }

  // Mounts a domain of the fake extension, which fetches as `script` says, with its file listed
  // (and the script's items).
  void start(Json script) {
    script["items"].push_back({{"identifier", "r"}, {"filename", "remote.txt"}, {"size", 13}});
    std::ofstream(state_) << script.dump();
    daemon_ = std::make_unique<kiv::test::FileProviderDaemon>();
    fp::control::registerProvider(fp::control::callerApplication(), kiv::test::builtProgram("kiv_fpfake.so"));
    fp::Domain domain;
    domain.identifier = "M";
    domain.displayName = "Mounted";
    domain.userInfo["fpfakeState"] = state_.string();
    std::promise<std::optional<fp::Error>> added;
    fp::Manager::addDomain(domain, [&](const std::optional<fp::Error>& error) { added.set_value(error); });
    ASSERT_EQ(added.get_future().get(), std::nullopt);
    const auto manager = fp::Manager::forDomain(domain);
    ASSERT_TRUE(manager);
    manager->signalEnumerator(fp::kWorkingSetContainerItemIdentifier, [](const std::optional<fp::Error>&) {});
    ASSERT_TRUE(kiv::test::waitUntil([&] { return fs::exists(file()); }));
  }

  int recorded(const std::string& op) const {
    std::ifstream in(state_.string() + ".calls");
    int count = 0;
    for (std::string line; std::getline(in, line);) {
      count += line.find("\"op\":\"" + op + "\"") != std::string::npos ? 1 : 0;
    }
    return count;
  }
  int fetches() const { return recorded("fetchContents"); }
  fs::path file() const { return home_.home() / "Library/CloudStorage/Mounted/remote.txt"; }

  kiv::test::ScopedHome home_;
  kiv::test::ScopedEnv mounts_{"KIV_FP_MOUNT", "1"};
  kiv::test::TempDir dir_;
  fs::path state_ = dir_ / "fpfake.json";
  std::unique_ptr<kiv::test::FileProviderDaemon> daemon_;
};

TEST_F(MountedFetchTest, TwoReadersShareOneDownloadAndADeniedProgramIsRefused) {
  ASSERT_NO_FATAL_FAILURE(start(Json{{"fetchDelayMs", 500}}));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 13) << "the size shows before any download";

  // A program named as the extension's list says: cat under another name.
  const fs::path scanner = dir_ / "clamscan";
  fs::copy_file("/bin/cat", scanner);
  kp::UserDefaults::suite("kivfpext")
      ->set("NSFileProviderExtensionNonMaterializingProcessNames", kp::Array{"clamscan"});
  const auto refused = kiv::test::fuse::run({scanner.string(), file().string()});
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(fetches(), 0);

  Program first({"cat", file().string()});
  Program second({"cat", file().string()});
  EXPECT_EQ(first.finish().out, "contents of r");
  EXPECT_EQ(second.finish().out, "contents of r");
  EXPECT_EQ(fetches(), 1);

  EXPECT_EQ(kiv::test::fuse::run({"cat", file().string()}).out, "contents of r");
  EXPECT_EQ(kiv::test::fuse::run({scanner.string(), file().string()}).out, "contents of r");
  EXPECT_EQ(fetches(), 1);
}

TEST_F(MountedFetchTest, AnInterruptedReadCancelsTheDownloadAndTheNextOneFetchesAnew) {
  ASSERT_NO_FATAL_FAILURE(start(Json{{"hang", {"fetchContents"}}}));
  for (int attempt = 1; attempt <= 2; ++attempt) {
    Program reader({"cat", file().string()});
    ASSERT_TRUE(kiv::test::waitUntil([&] { return fetches() == attempt; }));
    ::kill(reader.pid(), SIGINT);
    const auto ended = reader.finish();
    EXPECT_EQ(ended.signal, SIGINT);
    EXPECT_TRUE(kiv::test::waitUntil([&] { return recorded("fetchCancelled") == attempt; }));
  }
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0) << "the mount still answers";
  EXPECT_EQ(st.st_size, 13);
}

// The working set need not bring every folder's children: a folder shows them once opened, and a
// path into a folder never listed is found too.
TEST_F(MountedFetchTest, FoldersTheWorkingSetLeftOutAreListedWhenOpened) {
  ASSERT_NO_FATAL_FAILURE(
      start(Json{{"items",
                  {{{"identifier", "f"}, {"filename", "Listed"}, {"folder", true}},
                   {{"identifier", "i"}, {"parent", "f"}, {"filename", "inner.txt"}, {"size", 13}},
                   {{"identifier", "g"}, {"filename", "Other"}, {"folder", true}},
                   {{"identifier", "j"}, {"parent", "g"}, {"filename", "deep.txt"}, {"size", 13}}}},
                 {"workingSet", {"r", "f", "g"}}}));
  const fs::path drive = file().parent_path();
  ASSERT_TRUE(kiv::test::waitUntil([&] { return fs::exists(drive / "Other"); }));
  const auto listing = kiv::test::fuse::run({"ls", (drive / "Listed").string()});
  EXPECT_EQ(listing.status, 0);
  EXPECT_EQ(listing.out, "inner.txt\n");
  EXPECT_EQ(kiv::test::fuse::run({"cat", (drive / "Other/deep.txt").string()}).out, "contents of j");
  EXPECT_NE(kiv::test::fuse::run({"cat", (drive / "Other/none.txt").string()}).status, 0);
}

// A folder the working set brought in part lists that part at once and the rest once the
// extension's listing of it, which its opening starts, is in; a name of the rest is found at once.
TEST_F(MountedFetchTest, AFolderTheWorkingSetBroughtInPartShowsTheRestOnceListed) {
  ASSERT_NO_FATAL_FAILURE(
      start(Json{{"items",
                  {{{"identifier", "p"}, {"filename", "Partly"}, {"folder", true}},
                   {{"identifier", "k"}, {"parent", "p"}, {"filename", "known.txt"}, {"size", 13}},
                   {{"identifier", "l"}, {"parent", "p"}, {"filename", "later.txt"}, {"size", 13}},
                   {{"identifier", "m"}, {"parent", "p"}, {"filename", "named.txt"}, {"size", 13}}}},
                 {"workingSet", {"r", "p", "k"}}}));
  const fs::path drive = file().parent_path();
  ASSERT_TRUE(kiv::test::waitUntil([&] { return fs::exists(drive / "Partly/known.txt"); }));
  EXPECT_EQ(kiv::test::fuse::run({"cat", (drive / "Partly/named.txt").string()}).out, "contents of m");
  std::string listed;
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    listed = kiv::test::fuse::run({"ls", (drive / "Partly").string()}).out;
    return listed == "known.txt\nlater.txt\nnamed.txt\n";
  })) << listed;
}

// The extension may refuse a new file for a name it still holds a while (the deletion of an item of
// that name not applied yet): the file stays as the program wrote it, and reaches the extension
// once the name is free.
TEST_F(MountedFetchTest, AFileRefusedForANameCollisionStaysAndReachesTheExtension) {
  ASSERT_NO_FATAL_FAILURE(start(Json{
      {"errors",
       {{"createItem", {{"code", fp::code::kFilenameCollision}, {"description", "taken"}, {"times", 1}}}}}}));
  const fs::path made = file().parent_path() / "BENCHS1.LWP";
  ASSERT_EQ(kiv::test::fuse::run({"sh", "-c", "printf 'the new one' > \"$0\"", made.string()}).status, 0);
  const auto settled = [&] {
    for (const auto& item : fp::control::items("M")) {
      if (item.path == "BENCHS1.LWP") {
        return !item.pending && item.identifier.rfind("fake-", 0) == 0;
      }
    }
    return false;
  };
  EXPECT_TRUE(kiv::test::waitUntil(settled)) << "the file never reached the extension";
  EXPECT_EQ(recorded("createItem"), 2);
  EXPECT_EQ(recorded("deleteItem"), 0);
  EXPECT_EQ(kiv::test::fuse::run({"cat", made.string()}).out, "the new one");
}

}  // namespace
