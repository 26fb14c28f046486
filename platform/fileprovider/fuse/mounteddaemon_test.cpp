// kivfpd as a process, mounting its domains' folders: every program reads them, an evicted
// file's pages leave the kernel at once, the mounts go when kivfpd ends or the domain does, and
// one left by a killed kivfpd is cleared at the next start.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fileprovider/control.h"
#include "platform/fileprovider/fileprovider.h"
#include "platform/fileprovider/fileprovidertestsupport.h"
#include "platform/fileprovider/fuse/fusetestsupport.h"
#include "testing/support/testsupport.h"

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;
namespace control = kiv::platform::fileprovider::control;

namespace {

// The control calls take this identifier alone and the Manager calls take the whole domain of
// kivDomain(), so both must carry the same string to reach one domain.
constexpr char kDomain[] = "com.kiv.desktop.Kiv";

// The root of a mounted filesystem has another device number than the folder that holds it, while
// a plain folder shares its parent's. If either stat fails, as for a missing folder or a mount
// whose process is dead, the answer is false.
bool mountedAt(const fs::path& path) {
  struct stat st {};
  struct stat parent {};
  return ::stat(path.c_str(), &st) == 0 && ::stat(path.parent_path().c_str(), &parent) == 0 &&
         st.st_dev != parent.st_dev;
}

// The display name is also the last part of the path in folder(), so the two change together.
fp::Domain kivDomain() {
  fp::Domain domain;
  domain.identifier = kDomain;
  domain.displayName = "Kiv";
  return domain;
}

// Each test gets its own home, kivfpd and mounted domain, with one file of known contents in it.
// Where FUSE is not usable, SetUp skips before any kivfpd is made and the test's body does not
// run.
class MountedDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = kiv::test::fuse::whyNoFuse(); !why.empty()) {
      GTEST_SKIP() << "FUSE is not usable here, kivfpd's mounts are not tested: " << why;
    }
    daemon_ = std::make_unique<kiv::test::FileProviderDaemon>();
    control::registerProvider(control::callerApplication());
    // addDomain reports through its callback. The promise is captured by reference, so the wait
    // below also keeps it alive until the callback has run; nullopt means no error.
    std::promise<std::optional<fp::Error>> added;
    fp::Manager::addDomain(kivDomain(), [&](std::optional<fp::Error> error) { added.set_value(error); });
    ASSERT_EQ(added.get_future().get(), std::nullopt);
    // Not polled: the mount has to be up by the time addDomain reports.
    ASSERT_TRUE(mountedAt(folder()));
    // The tests rely on these values: identifier "5" is what gets evicted, and the contents are 14
    // bytes, the size looked for in the listing.
    control::setItem(kDomain, {"5", "docs/remote.txt", false, false, false, std::string("from the cloud")});
  }

  fs::path folder() const { return home_.home() / "Library/CloudStorage/Kiv"; }

  // Members go in reverse order, so the daemon is destroyed while the home and the environment it
  // was started with are still in place.
  kiv::test::ScopedHome home_;
  kiv::test::ScopedEnv mounts_{"KIV_FP_MOUNT", "1"};
  std::unique_ptr<kiv::test::FileProviderDaemon> daemon_;
};

TEST_F(MountedDaemonTest, EveryProgramListsAndReadsTheDomain) {
  const auto listing = kiv::test::fuse::run({"ls", "-l", (folder() / "docs").string()});
  EXPECT_NE(listing.out.find(" 14 "), std::string::npos) << listing.out;
  EXPECT_FALSE(control::items(kDomain).at(0).materialized) << "listed without a fetch";
  EXPECT_EQ(kiv::test::fuse::run({"cat", (folder() / "docs/remote.txt").string()}).out, "from the cloud");
  EXPECT_TRUE(control::items(kDomain).at(0).materialized);
}

TEST_F(MountedDaemonTest, AnEvictedFilesPagesLeaveTheKernelAtOnce) {
  const fs::path file = folder() / "docs/remote.txt";
  ASSERT_EQ(kiv::test::readFile(file), "from the cloud");
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const long page = ::sysconf(_SC_PAGESIZE);
  // The mapping covers one whole page although the file has 14 bytes. Being shared, it maps the
  // kernel's own cached page of the file, which is what mincore reports on.
  void* mapped = ::mmap(nullptr, static_cast<std::size_t>(page), PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  // mincore fills one byte for each page, here a single one, whose lowest bit says whether the
  // page is in memory.
  const auto resident = [&] {
    unsigned char pages = 0;
    EXPECT_EQ(::mincore(mapped, static_cast<std::size_t>(page), &pages), 0);
    return (pages & 1) != 0;
  };
  // Mapping alone need not load anything; reading a byte makes sure that the page is there before
  // the eviction.
  EXPECT_EQ(static_cast<const char*>(mapped)[0], 'f');
  EXPECT_TRUE(resident());

  const auto manager = fp::Manager::forDomain(kivDomain());
  ASSERT_TRUE(manager);
  std::promise<std::optional<fp::Error>> evicted;
  manager->evictItem("5", [&](const std::optional<fp::Error>& e) { evicted.set_value(e); });
  ASSERT_EQ(evicted.get_future().get(), std::nullopt);
  // Left there, the next program to open the file would wait while the kernel dropped them.
  EXPECT_FALSE(resident()) << "the kernel still holds the evicted file's pages";
  ::munmap(mapped, static_cast<std::size_t>(page));
  ::close(fd);
}

TEST_F(MountedDaemonTest, EndingKivfpdRemovesTheMountAndKeepsTheFiles) {
  // This read fetches the contents, which must be on the disk before kivfpd ends: afterwards
  // nobody is left to fetch them.
  EXPECT_EQ(kiv::test::readFile(folder() / "docs/remote.txt"), "from the cloud");
  const int status = daemon_->stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(mountedAt(folder()));
  // With the mount gone, the same path leads to the plain folder that lay beneath it.
  EXPECT_EQ(kiv::test::readFile(folder() / "docs/remote.txt"), "from the cloud");
}

TEST_F(MountedDaemonTest, MountOfAKilledKivfpdIsClearedAtTheNextStart) {
  EXPECT_EQ(kiv::test::readFile(folder() / "docs/remote.txt"), "from the cloud");
  // SIGKILL leaves kivfpd no chance to unmount, so its mount stays behind with no process to
  // answer it.
  daemon_->stop(SIGKILL);
  daemon_->start();
  ASSERT_TRUE(mountedAt(folder()));
  EXPECT_EQ(kiv::test::readFile(folder() / "docs/remote.txt"), "from the cloud");
}

TEST_F(MountedDaemonTest, RemovedDomainIsUnmountedAndGone) {
  std::promise<std::optional<fp::Error>> removed;
  fp::Manager::removeDomain(
      kivDomain(), fp::RemovalMode::RemoveAll,
      [&](std::optional<fs::path>, std::optional<fp::Error> error) { removed.set_value(error); });
  ASSERT_EQ(removed.get_future().get(), std::nullopt);
  EXPECT_FALSE(fs::exists(folder()));
}

// A program removing everything in the drive (rm -rf) removes the folders kivfpd made on the way
// to its items as well as the items; one still at work when kivfpd ends and unmounts ends too.
TEST_F(MountedDaemonTest, AProgramRemovingEverythingEndsAndSoDoesTheUnmountMeanwhile) {
  control::setItem(kDomain, {"6", "docs/deep/er/a.txt", true, false, false, std::string("a")});
  // The folder is passed as $1, and the star stands outside the quotes so that the shell expands
  // it: the items go, the mount point stays.
  const auto removed = kiv::test::fuse::run({"sh", "-c", "rm -rf \"$1\"/*", "sh", folder().string()});
  EXPECT_EQ(removed.status, 0);
  EXPECT_TRUE(fs::is_empty(folder()));
  for (const auto& item : control::items(kDomain)) {
    // Paths within the drive are relative, such as docs/remote.txt; an item may remain only under
    // an absolute path.
    EXPECT_EQ(item.path.string().rfind('/', 0), 0u) << item.path << " is still an item of the drive";
  }

  fs::create_directory(folder() / "many");
  for (int i = 0; i < 300; ++i) {
    std::ofstream(folder() / "many" / ("f" + std::to_string(i))) << i;
  }
  kiv::test::fuse::Program remover({"rm", "-rf", (folder() / "many").string()});
  // Stopped on another thread, so that the wait for it can be given a limit.
  auto ended = std::async(std::launch::async, [&] { return daemon_->stop(SIGTERM); });
  ASSERT_EQ(ended.wait_for(kiv::test::kWaitTimeout), std::future_status::ready) << "kivfpd never ended";
  EXPECT_TRUE(WIFEXITED(ended.get()));
  // rm may fail when the mount goes from under it, so any exit status of its own will do.
  EXPECT_NE(remover.finish().status, -1) << "the program never ended";
  EXPECT_FALSE(mountedAt(folder()));
}

// A program removing the domain's folder, mount point and all, while the domain is removed and
// its mount goes: both end, and so does kivfpd.
TEST_F(MountedDaemonTest, RemovingTheDomainWhileAProgramRemovesItsFolderEndsBoth) {
  // The first round uses the domain SetUp added; each later one adds it again, since the round
  // before removed it.
  for (int round = 0; round < 3; ++round) {
    if (round > 0) {
      std::promise<std::optional<fp::Error>> added;
      fp::Manager::addDomain(kivDomain(), [&](std::optional<fp::Error> error) { added.set_value(error); });
      ASSERT_EQ(added.get_future().get(), std::nullopt);
      ASSERT_TRUE(kiv::test::waitUntil([&] { return mountedAt(folder()); })) << round;
    }
    fs::create_directories(folder() / "many");
    for (int i = 0; i < 300; ++i) {
      std::ofstream(folder() / "many" / ("f" + std::to_string(i))) << i;
    }
    // Unlike the test above, this names the mount point itself, so rm and the domain's removal
    // compete for the same folder.
    kiv::test::fuse::Program remover({"rm", "-rf", folder().string()});
    auto removed = std::async(std::launch::async, [&] {
      std::promise<std::optional<fp::Error>> done;
      fp::Manager::removeDomain(
          kivDomain(), fp::RemovalMode::RemoveAll,
          [&](std::optional<fs::path>, std::optional<fp::Error> error) { done.set_value(error); });
      return done.get_future().get();
    });
    ASSERT_EQ(removed.wait_for(kiv::test::kWaitTimeout), std::future_status::ready)
        << "the domain's removal never ended, round " << round;
    EXPECT_EQ(removed.get(), std::nullopt);
    EXPECT_NE(remover.finish().status, -1) << "the program never ended, round " << round;
    EXPECT_FALSE(mountedAt(folder()));
  }
  auto ended = std::async(std::launch::async, [&] { return daemon_->stop(SIGTERM); });
  ASSERT_EQ(ended.wait_for(kiv::test::kWaitTimeout), std::future_status::ready) << "kivfpd never ended";
  EXPECT_TRUE(WIFEXITED(ended.get()));
}

}  // namespace
