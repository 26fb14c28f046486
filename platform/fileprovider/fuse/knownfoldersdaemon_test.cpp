// kivfpd as a process claiming and releasing the home's Desktop and Documents, with the domain's
// folder plain or mounted.
#include "platform/fileprovider/knownfolders.h"

#include <sys/stat.h>

#include <fstream>
#include <future>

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

constexpr char kClaimingDomain[] = "com.kiv.desktop.Kiv";
// The domain declares this mask as supported, and every claim and release passes it whole, so
// comparing claimed() with it fails when only one of the two folders was taken.
constexpr unsigned kBothFolders = fp::kKnownFolderDesktop | fp::kKnownFolderDocuments;

// Replaces the whole content of `path`, whose folder must exist already. The stream is a
// temporary, so the text is flushed and the file closed before the function returns and a daemon
// can read it.
void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

// The parameter chooses the domain's folder: false leaves it plain, true has it mounted. Each test
// gets its own home, daemon and registered domain, with one nested file on the Desktop and one
// file in Documents, nothing claimed yet.
class KnownFoldersTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      // A skip in SetUp also keeps the test's body from running, so the members left null here are
      // not used.
      if (const std::string why = kiv::test::fuse::whyNoFuse(); !why.empty()) {
        GTEST_SKIP() << "FUSE is not usable here, claims into a mounted domain are not tested: " << why;
      }
      // Set before the daemon is started below, since a process takes its environment when it
      // starts.
      mounts_ = std::make_unique<kiv::test::ScopedEnv>("KIV_FP_MOUNT", "1");
    }
    daemon_ = std::make_unique<kiv::test::FileProviderDaemon>();
    control::registerProvider(control::callerApplication());
    fp::Domain domain;
    domain.identifier = kClaimingDomain;
    domain.displayName = "Kiv";
    domain.supportedKnownFolders = kBothFolders;
    ASSERT_EQ(await([&](auto done) { fp::Manager::addDomain(domain, done); }), std::nullopt);
    if (GetParam()) {
      // A mounted folder has another device number than the folder holding it. Equal numbers mean
      // a plain directory, and the mounted run would then test the plain case a second time
      // without anyone noticing.
      struct stat mount {};
      struct stat parent {};
      ASSERT_TRUE(::stat(folder().c_str(), &mount) == 0 &&
                  ::stat(folder().parent_path().c_str(), &parent) == 0 && mount.st_dev != parent.st_dev)
          << "the domain's folder is not mounted";
    }
    manager_ = fp::Manager::forDomain(domain);
    ASSERT_TRUE(manager_);
    // The file lies one folder down, so the tests see whether a whole tree moves and comes back,
    // not just the top entries.
    fs::create_directories(home() / "Desktop" / "notes");
    writeText(home() / "Desktop" / "notes" / "todo.txt", "call back");
    fs::create_directories(home() / "Documents");
    writeText(home() / "Documents" / "cv.txt", "mine");
  }

  // Turns a call that answers through a completion into one that blocks, nullopt meaning success.
  // The promise is shared because std::function needs a copyable callable and a promise can only
  // be moved. There is no timeout, so a completion that is never called hangs the test, and one
  // called twice makes set_value throw.
  static std::optional<fp::Error> await(const std::function<void(fp::Completion)>& start) {
    auto answer = std::make_shared<std::promise<std::optional<fp::Error>>>();
    auto future = answer->get_future();
    start([answer](const std::optional<fp::Error>& error) { answer->set_value(error); });
    return future.get();
  }
  std::optional<fp::Error> claim() {
    return await([&](auto done) { manager_->claimKnownFolders(kBothFolders, "claim", done); });
  }
  std::optional<fp::Error> release() {
    return await([&](auto done) { manager_->releaseKnownFolders(kBothFolders, "release", done); });
  }
  // Leaves the answer to the consent question in a file in the test's home, so it has to be
  // written before claim(). A later call replaces the earlier answer.
  void answerConsent(const std::string& answer) {
    fs::create_directories(home() / "Library/Application Support/kivfpd");
    writeText(home() / "Library/Application Support/kivfpd/known-folder-consent", answer);
  }
  // Asks the daemon for its domains instead of looking at the links, so tests can check both
  // against each other. Zero means either that nothing is claimed or that the domain is not
  // listed.
  unsigned claimed() {
    for (const auto& domain : control::domains()) {
      if (domain.domain.identifier == kClaimingDomain) {
        return domain.domain.replicatedKnownFolders;
      }
    }
    return 0;
  }
  const fs::path& home() const { return home_.home(); }
  fs::path folder() const { return home() / "Library/CloudStorage/Kiv"; }

  // Members are destroyed in reverse order, so the home is declared first to outlast the manager,
  // the daemon and the environment setting.
  kiv::test::ScopedHome home_;
  std::unique_ptr<kiv::test::ScopedEnv> mounts_;
  std::unique_ptr<kiv::test::FileProviderDaemon> daemon_;
  std::shared_ptr<fp::Manager> manager_;
};

TEST_P(KnownFoldersTest, TheConsentDecidesAndNothingMovesWithoutIt) {
  struct Case {
    const char* answer;
    const char* domain;
    std::int64_t code;
  };
  const Case cases[] = {{"cancel", fp::kCocoaErrorDomain, fp::code::kUserCancelled},
                        {"claimed", "NSPOSIXErrorDomain", 22}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Both cases run in one fixture, so the checks below also show that the next case starts with
    // nothing claimed.
    answerConsent(c.answer);
    const auto error = claim();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, c.domain);
    EXPECT_EQ(error->code, c.code);
    EXPECT_FALSE(fs::is_symlink(home() / "Desktop"));
    EXPECT_EQ(kiv::test::readFile(home() / "Desktop" / "notes" / "todo.txt"), "call back");
    EXPECT_EQ(claimed(), 0u);
  }
}

TEST_P(KnownFoldersTest, ClaimedFoldersLiveInTheDomainAndComeBackOnRelease) {
  answerConsent("allow");
  ASSERT_EQ(claim(), std::nullopt);
  EXPECT_EQ(claimed(), kBothFolders);
  const fs::path desktop = folder() / fp::daemon::knownFolderPlace(fp::kKnownFolderDesktop);
  // read_symlink gives the link's own text without following it, so the link has to hold exactly
  // this path.
  EXPECT_EQ(fs::read_symlink(home() / "Desktop"), desktop);
  EXPECT_EQ(fs::read_symlink(home() / "Documents"),
            folder() / fp::daemon::knownFolderPlace(fp::kKnownFolderDocuments));
  // Through the link, and in the domain's folder (through its mount when mounted).
  EXPECT_EQ(kiv::test::readFile(home() / "Desktop" / "notes" / "todo.txt"), "call back");
  EXPECT_EQ(kiv::test::readFile(desktop / "notes" / "todo.txt"), "call back");
  EXPECT_EQ(kiv::test::readFile(home() / "Documents" / "cv.txt"), "mine");

  // Claimed already: the system's "not a directory", and nothing moves again.
  const auto again = claim();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->domain, "NSPOSIXErrorDomain");
  EXPECT_EQ(again->code, 22);
  // Domain and code are the same as for the "claimed" answer in the test above, so the description
  // tells this refusal apart.
  EXPECT_NE(again->description.find("Not a directory"), std::string::npos);

  ASSERT_EQ(release(), std::nullopt);
  EXPECT_EQ(claimed(), 0u);
  EXPECT_FALSE(fs::is_symlink(home() / "Desktop"));
  EXPECT_EQ(kiv::test::readFile(home() / "Desktop" / "notes" / "todo.txt"), "call back");
  EXPECT_EQ(kiv::test::readFile(home() / "Documents" / "cv.txt"), "mine");
  // A mount may show what it listed for a moment longer.
  EXPECT_TRUE(kiv::test::waitUntil([&] { return !fs::exists(desktop); }));
}

TEST_P(KnownFoldersTest, AReleaseLeavesAFolderThatIsNoLongerOursAlone) {
  answerConsent("allow");
  ASSERT_EQ(claim(), std::nullopt);
  // The user put a folder of their own in the link's place.
  fs::remove(home() / "Desktop");
  // fs::remove took away the link and not what it points to, so the claimed files are still in the
  // domain. A real folder now has the link's name.
  fs::create_directories(home() / "Desktop");
  writeText(home() / "Desktop" / "new.txt", "new");
  // The release succeeds as a whole although Desktop is left as it is; Documents, whose link is
  // untouched, still comes back.
  ASSERT_EQ(release(), std::nullopt);
  EXPECT_EQ(kiv::test::readFile(home() / "Desktop" / "new.txt"), "new");
  EXPECT_FALSE(fs::exists(home() / "Desktop" / "notes"));
  // What was claimed stays in the domain's folder.
  EXPECT_EQ(kiv::test::readFile(folder() / fp::daemon::knownFolderPlace(fp::kKnownFolderDesktop) / "notes" /
                                "todo.txt"),
            "call back");
  EXPECT_EQ(kiv::test::readFile(home() / "Documents" / "cv.txt"), "mine");
}

TEST_P(KnownFoldersTest, RemovingTheDomainGivesTheFoldersBack) {
  answerConsent("allow");
  ASSERT_EQ(claim(), std::nullopt);
  fp::Domain domain;
  domain.identifier = kClaimingDomain;
  domain.displayName = "Kiv";
  ASSERT_EQ(await([&](auto done) {
              // This completion has an extra first argument, which the lambda drops to fit
              // await(). The claimed files must survive even the mode that removes everything.
              fp::Manager::removeDomain(domain, fp::RemovalMode::RemoveAll,
                                        [done](const auto&, const std::optional<fp::Error>& e) { done(e); });
            }),
            std::nullopt);
  EXPECT_FALSE(fs::is_symlink(home() / "Desktop"));
  EXPECT_EQ(kiv::test::readFile(home() / "Desktop" / "notes" / "todo.txt"), "call back");
  EXPECT_EQ(kiv::test::readFile(home() / "Documents" / "cv.txt"), "mine");
}

INSTANTIATE_TEST_SUITE_P(PlainAndMounted, KnownFoldersTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Mounted" : "Plain"; });

// A domain an extension serves: the claimed folders' items go to it as creations, and the mount
// shows them at the link's end.
TEST(KnownFoldersServedTest, ClaimedItemsReachTheExtension) {
  if (const std::string why = kiv::test::fuse::whyNoFuse(); !why.empty()) {
    GTEST_SKIP() << "FUSE is not usable here, claims into a served mount are not tested: " << why;
  }
  kiv::test::ScopedHome home;
  kiv::test::ScopedEnv mounts{"KIV_FP_MOUNT", "1"};
  kiv::test::TempDir dir;
  const fs::path state = dir / "fpfake.json";
  // The state starts as an empty JSON object; its path reaches the extension through the domain's
  // userInfo below.
  writeText(state, "{}");
  fs::create_directories(home.home() / "Desktop" / "notes");
  writeText(home.home() / "Desktop" / "notes" / "todo.txt", "call back");
  kiv::test::FileProviderDaemon daemon;
  // Unlike the fixture's registration, this one names an extension to serve the domain.
  control::registerProvider(control::callerApplication(), kiv::test::builtProgram("kiv_fpfake.so"));
  fp::Domain domain;
  domain.identifier = "S";
  domain.displayName = "Served";
  domain.userInfo["fpfakeState"] = state.string();
  const auto await = [](const std::function<void(fp::Completion)>& start) {
    auto answer = std::make_shared<std::promise<std::optional<fp::Error>>>();
    auto future = answer->get_future();
    start([answer](const std::optional<fp::Error>& error) { answer->set_value(error); });
    return future.get();
  };
  ASSERT_EQ(await([&](auto done) { fp::Manager::addDomain(domain, done); }), std::nullopt);
  const auto manager = fp::Manager::forDomain(domain);
  ASSERT_TRUE(manager);
  ASSERT_EQ(await([&](auto done) { manager->claimKnownFolders(kBothFolders, "claim", done); }), std::nullopt);

  // Counts afresh from the start of the file on each call, so it can be polled while lines are
  // still being added. A file that does not exist yet counts as 0.
  const auto created = [&] {
    std::ifstream in(state.string() + ".calls");
    int count = 0;
    for (std::string line; std::getline(in, line);) {
      count += line.find("\"op\":\"createItem\"") != std::string::npos ? 1 : 0;
    }
    return count;
  };
  // Desktop-<host>, notes, todo.txt and the empty Documents-<host>.
  EXPECT_TRUE(kiv::test::waitUntil([&] { return created() == 4; })) << created();
  EXPECT_EQ(kiv::test::readFile(home.home() / "Desktop" / "notes" / "todo.txt"), "call back");
  // Released only after the wait for the four creations, so the files come back from a domain
  // whose extension already knows them.
  ASSERT_EQ(await([&](auto done) { manager->releaseKnownFolders(kBothFolders, "release", done); }),
            std::nullopt);
  EXPECT_FALSE(fs::is_symlink(home.home() / "Desktop"));
  EXPECT_EQ(kiv::test::readFile(home.home() / "Desktop" / "notes" / "todo.txt"), "call back");
}

}  // namespace
