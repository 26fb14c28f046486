// The known-folder manager between the system's answers and a stub engine on a real socket.
#include "FileProviderExt/knownfoldermanager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FileProviderExt/extensiontestsupport.h"
#include "FileProviderExt/ipcmanager.h"
#include "FileProviderExt/thriftservice.h"
#include "platform/fileprovider/control.h"
#include "platform/fileprovider/fileprovidertestsupport.h"
#include "platform/foundation/os.h"
#include "testing/support/testsupport.h"

namespace kiv::extension {
namespace {

namespace fp = kiv::platform::fileprovider;

// The engine: the redirection preference on, and the results it hears.
class KnownFolderEngine : public FileProviderExtensionToTarnelNull {
 public:
  // Says yes to whichever preference is asked for, which leaves the system version set by the
  // fixture to switch the redirection off.
  bool getPreference(const std::string&, const bool) override { return true; }
  void knownFolderRedirectionResult(const KnownFolderRedirectionResultCode::type code,
                                    const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Kept as text, the code and then the path if there is one: a plain success is "1", a release
    // with an archive is "1 /path/to/archive".
    results_.push_back(std::to_string(code) + (path.empty() ? "" : " " + path));
    heard_.notify_all();
  }
  void getUnsyncedKnownFolderItems(std::vector<UnsyncedKnownFolderItem>& items) override {
    std::lock_guard<std::mutex> lock(mutex_);
    items = unsynced_;
  }
  void setUnsynced(const std::vector<std::pair<int64_t, std::string>>& items) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces the list instead of adding to it, so the items of one case do not reach the next.
    unsynced_.clear();
    for (const auto& [inode, path] : items) {
      UnsyncedKnownFolderItem item;
      item.inodeId = inode;
      item.relativePath = path;
      unsynced_.push_back(item);
    }
  }
  // The count is the total since the fixture began, not since the last call. On a timeout it
  // returns what has come so far, so callers must check the size or the content themselves.
  std::vector<std::string> awaitResults(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before waiting, so results that came in earlier are not missed.
    heard_.wait_for(lock, std::chrono::seconds(10), [&] { return results_.size() >= count; });
    return results_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable heard_;
  std::vector<std::string> results_;
  std::vector<UnsyncedKnownFolderItem> unsynced_;
};

// The system: answers claims and releases with the next scripted error (none: success).
class ClaimingManager : public test::FolderManager {
 public:
  explicit ClaimingManager(fp::Domain domain)
      : FolderManager(std::move(domain), std::nullopt, std::nullopt) {}
  // Completes before it returns, so the manager's whole handling of the answer has run by the time
  // its claimKnownFolders or releaseKnownFolders call comes back.
  void claimKnownFolders(unsigned folders, const std::string& reason, fp::Completion completion) override {
    // Folders are logged as the bit mask: Desktop and Documents together give "claim 3", followed
    // by the reason shown to the user.
    asked.push_back("claim " + std::to_string(folders) + " " + reason);
    completion(answer);
  }
  void releaseKnownFolders(unsigned folders, const std::string&, fp::Completion completion) override {
    asked.push_back("release " + std::to_string(folders));
    completion(answer);
  }
  // Items of `places` answer with their place at once; others are held, never answered.
  void getUserVisibleURL(const std::string& item, fp::URLCompletion completion) override {
    if (const auto place = places.find(item); place != places.end()) {
      completion(place->second, std::nullopt);
    } else {
      // Kept so that a test can still answer after the manager has stopped waiting.
      held.push_back(std::move(completion));
    }
  }
  // Stays in force until a test changes it; it is not used up by a call.
  std::optional<fp::Error> answer;
  std::vector<std::string> asked;
  std::map<std::string, std::filesystem::path> places;
  std::vector<fp::URLCompletion> held;
};

class KnownFolderManagerTest : public ::testing::Test {
 protected:
  KnownFolderManagerTest() {
    domain_.identifier = "kiv";
    domain_.displayName = "Kiv Drive";
    system_ = std::make_shared<ClaimingManager>(domain_);
    ipc_ = std::make_shared<IPCManager>(std::make_shared<DomainManager>(domain_),
                                        std::make_shared<FpeIdentifier>("uuid-k"));
    ipc_->setTarnelToFpeServerDelegate(delegate_);
    engineServer_ = ThriftService::start("FpeToTarnel", "Kiv Drive",
                                         std::make_shared<FileProviderExtensionToTarnelProcessor>(engine_));
    // The redirection is off before macOS 15, so the tests pin a version that has it and do not
    // depend on the machine they run on.
    kp::os::setVersionForTesting(kp::os::Version{15, 0, 0});
  }
  ~KnownFolderManagerTest() override {
    // The connections are closed on the IPC manager's own queue, and before the engine's server
    // stops, so the clients go first.
    ipc_->queue().sync([&] { ipc_->shutdownConnections(true); });
    engineServer_->stop();
    kp::os::setVersionForTesting(std::nullopt);
  }
  // The system's manager, while systemAvailable_.
  std::shared_ptr<KnownFolderManager> make() {
    // The factory reads systemAvailable_ on each call, not when the manager is made, so a test can
    // take the system away between a claim and a release.
    return std::make_shared<KnownFolderManager>(ipc_,
                                                [this](const fp::Domain&) -> std::shared_ptr<fp::Manager> {
                                                  return systemAvailable_ ? system_ : nullptr;
                                                });
  }

  // The order of these members matters: containerEnv_ takes its value from container_, and both
  // the home and the environment must be in place before ipc_ is made in the constructor body.
  kiv::test::ScopedHome home_;
  kiv::test::TempDir container_;
  kiv::test::ScopedEnv containerEnv_{"KIV_GROUP_CONTAINER", container_.path().string()};
  test::LogLines log_;
  fp::Domain domain_;
  std::shared_ptr<ClaimingManager> system_;
  std::atomic<bool> systemAvailable_{true};
  std::shared_ptr<test::NullTarnelToFpeDelegate> delegate_ =
      std::make_shared<test::NullTarnelToFpeDelegate>();
  std::shared_ptr<KnownFolderEngine> engine_ = std::make_shared<KnownFolderEngine>();
  std::shared_ptr<ThriftService> engineServer_;
  std::shared_ptr<IPCManager> ipc_;
};

TEST_F(KnownFolderManagerTest, LocationsNeedTheSwitchAndAClaimedParent) {
  auto manager = make();
  EXPECT_FALSE(manager->knownFolderLocations(fp::kKnownFolderDesktop).desktop);
  // Inode 2 is the one that converts to the root container's identifier, which the check on the
  // parent below relies on.
  manager->claimKnownFolders(2);
  const auto both = manager->knownFolderLocations(fp::kKnownFolderDesktop | fp::kKnownFolderDocuments);
  ASSERT_TRUE(both.desktop && both.documents);
  EXPECT_EQ(both.desktop->parentItemIdentifier, fp::kRootContainerItemIdentifier);
  EXPECT_THAT(both.desktop->filename, ::testing::StartsWith("Desktop-"));
  EXPECT_THAT(both.documents->filename, ::testing::StartsWith("Documents-"));
  EXPECT_TRUE(both.shouldCreateBinaryCompatibilitySymlink);
  // A folder that was not asked for stays empty even though the claim covered both.
  EXPECT_FALSE(manager->knownFolderLocations(fp::kKnownFolderDocuments).desktop);

  // Off before macOS 15, whatever was claimed.
  kp::os::setVersionForTesting(kp::os::Version{14, 0, 0});
  const auto off = manager->knownFolderLocations(fp::kKnownFolderDesktop | fp::kKnownFolderDocuments);
  EXPECT_FALSE(off.desktop || off.documents);
  // The symlink flag does not depend on the redirection: it is true in the empty answer as well.
  EXPECT_TRUE(off.shouldCreateBinaryCompatibilitySymlink);
}

TEST_F(KnownFolderManagerTest, EveryClaimAndReleaseReportsOneResult) {
  struct Case {
    const char* name;
    bool withSystem;
    std::optional<fp::Error> answer;
    bool claim;
    int64_t parent;  // of the claim
    const char* reported;
    bool parentKept;
  };
  // In the reported column "1" is success, "2" a cancelled consent and "3" a failure, which claims
  // and releases share. A refused claim loses its parent, while a refused release keeps the one it
  // had.
  const Case cases[] = {
      {"claimed", true, std::nullopt, true, 40, "1", true},
      {"consent cancelled", true, fp::Error{fp::kCocoaErrorDomain, 3072, "cancelled"}, true, 40, "2", false},
      {"claimed already", true, fp::Error{"NSPOSIXErrorDomain", 22, "Not a Directory"}, true, 40, "1", true},
      {"claim refused", true, fp::Error{fp::kCocoaErrorDomain, 512, "no"}, true, 40, "3", false},
      {"no system manager for a claim", false, std::nullopt, true, 40, "3", false},
      {"negative parent", true, std::nullopt, true, -40, "3", false},
      {"released", true, std::nullopt, false, 40, "1", false},
      {"release refused", true, fp::Error{fp::kCocoaErrorDomain, 512, "no"}, false, 40, "3", true},
      {"no system manager for a release", false, std::nullopt, false, 40, "3", true},
  };
  // Runs on across the cases because they share one engine, whose results pile up: six claims give
  // one each and three releases two each, twelve in all.
  size_t heard = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = make();
    if (!c.claim) {
      // A release finds the parent of an earlier claim.
      systemAvailable_ = true;
      // The claim that prepares a release must succeed, whatever answer the case before it left
      // behind.
      system_->answer.reset();
      manager->claimKnownFolders(40);
      engine_->awaitResults(++heard);
    }
    systemAvailable_ = c.withSystem;
    system_->answer = c.answer;
    if (c.claim) {
      manager->claimKnownFolders(c.parent);
    } else {
      manager->releaseKnownFolders();
    }
    const auto results = engine_->awaitResults(++heard);
    // Exact equality also catches a second report from an earlier case, if it has arrived by now.
    ASSERT_EQ(results.size(), heard);
    EXPECT_EQ(results.back(), c.reported);
    // Can be read straight after the result, since the manager clears the parent before it
    // reports.
    EXPECT_EQ(manager->parentInodeId().has_value(), c.parentKept);
  }
  EXPECT_THAT(system_->asked,
              ::testing::Contains("claim 3 Keep your Desktop & Documents in sync with Kiv Drive."));
  EXPECT_THAT(system_->asked, ::testing::Contains("release 3"));
}

TEST_F(KnownFolderManagerTest, TheIPCManagerMakesOneManagerAndForwardsTheEnginesRequests) {
  // Compares pointers: both calls must give the same object, or a release would not know the
  // parent stored by a claim.
  EXPECT_EQ(ipc_->knownFolderManager(), ipc_->knownFolderManager());
  // No domain is registered with the system here: the claim fails and says so to the engine.
  ipc_->claimKnownFolders(40);
  EXPECT_EQ(log_.count("Known Folder Redirection: claimKnownFolders with parentFolderInodeId: 40"), 1);
  EXPECT_EQ(log_.count("Known Folder Redirection: failed to create NSFileProviderManager for claim"), 1);
  ipc_->releaseKnownFolders();
  EXPECT_EQ(log_.count("Known Folder Redirection: releaseKnownFolders"), 1);
  // The release fails for the same reason as the claim, so the engine hears two failures.
  EXPECT_THAT(engine_->awaitResults(2), ::testing::ElementsAre("3", "3"));
}

// The domain's files that the system names as the places of the engine's unsynced items.
class ArchiveTest : public KnownFolderManagerTest {
 protected:
  ArchiveTest() {
    namespace fs = std::filesystem;
    fs::create_directories(files_.path() / "Desktop" / "folder");
    write(files_.path() / "Desktop" / "a.txt", "a");
    write(files_.path() / "Desktop" / "folder" / "b.txt", "b");
    write(outside_.path() / "secret", "s");
    // The link's target lies outside files_, so a copy that followed it would bring "s" into the
    // archive instead of a link.
    fs::create_symlink(outside_.path() / "secret", files_.path() / "Desktop" / "link");
    fs::create_symlink(outside_.path(), files_.path() / "Desktop" / "linked-folder");
  }
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::filesystem::path archived() const {
    return home_.home() / "Library" / "Application Support" / "Kiv" / "Known Folder Redirection Archived";
  }
  // Claims, then releases with the items unsynced; the release's report.
  std::string release(const std::vector<std::pair<int64_t, std::string>>& items) {
    auto manager = make();
    // Bounds the wait for an item that is never answered; with the default of 30 seconds one such
    // item would stall the test that long.
    manager->setVisibleURLTimeout(std::chrono::milliseconds(200));
    manager->claimKnownFolders(40);
    engine_->awaitResults(1);
    engine_->setUnsynced(items);
    manager->releaseKnownFolders();
    // Index 0 is the claim's result and index 1 the release's; at() throws if the second never
    // came, instead of reading past the end.
    return engine_->awaitResults(2).at(1);
  }
  std::vector<std::filesystem::path> archivedFiles() const {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    // When the archive folder does not exist, the error code is set and the iterator equals the
    // end, so the list is empty. Links to folders are listed but not entered.
    for (auto it = std::filesystem::recursive_directory_iterator(archived(), ec);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      found.push_back(std::filesystem::relative(it->path(), archived()));
    }
    // Directory order is unspecified, so the paths are sorted to make lists comparable.
    std::sort(found.begin(), found.end());
    return found;
  }

  kiv::test::TempDir files_;
  kiv::test::TempDir outside_;
};

TEST_F(ArchiveTest, AReleaseCopiesTheUnsyncedItemsAsideAndReportsWhere) {
  namespace fs = std::filesystem;
  const fs::path desktop = files_.path() / "Desktop";
  // Items 13 to 16 point to a file that exists, so only their relative paths can keep them out of
  // the archive. Item 18 has no place and is held.
  system_->places = {{"10", desktop / "a.txt"}, {"11", desktop / "folder"},       {"12", desktop / "link"},
                     {"13", desktop / "a.txt"}, {"14", desktop / "a.txt"},        {"15", desktop / "a.txt"},
                     {"16", desktop / "a.txt"}, {"17", desktop / "linked-folder"}};
  // Four of the nine items are copied: 10, 11, 12 and 17. The order counts, since item 15 needs
  // the link made by item 12 to be there already.
  const std::string reported = release({
      {10, "Desktop/a.txt"},
      {11, "Documents/deep/folder"},
      {12, "Desktop/link"},
      {13, "../escaped.txt"},                             // refused: above the archive
      {14, (outside_.path() / "absolute.txt").string()},  // refused: absolute
      {15, "Desktop/link/through.txt"},                   // refused: its parent is a link copied just before
      {16, ""},                                           // no path: left out
      {17, "Desktop/linked-folder"},                      // a link to a folder stays a link
      {18, "Desktop/never-answered.txt"}  // the system never says where: left out after the bound
  });

  ASSERT_THAT(reported, ::testing::StartsWith("1 " + archived().string() + "/"));
  // Drops the code and the space, the first two characters of "1 /path".
  const fs::path archive = reported.substr(2);
  EXPECT_THAT(archive.filename().string(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}-[0-9]{2}-[0-9]{2}"));
  EXPECT_EQ(read(archive / "Desktop" / "a.txt"), "a");
  // The copy lands under the engine's path, Documents/deep/folder, though the system had the
  // folder under Desktop, and its content comes along.
  EXPECT_EQ(read(archive / "Documents" / "deep" / "folder" / "b.txt"), "b");
  EXPECT_EQ(fs::read_symlink(archive / "Desktop" / "link"), outside_.path() / "secret");
  EXPECT_EQ(fs::read_symlink(archive / "Desktop" / "linked-folder"), outside_.path());
  // Writing through the copied link would have had to leave the archive.
  EXPECT_FALSE(fs::exists(outside_.path() / "through.txt"));
  EXPECT_FALSE(fs::exists(archived() / "escaped.txt"));
  // Only "secret" may be in the outside folder, which also covers the absolute path of item 14.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside_.path()), fs::directory_iterator()), 1);
  // The total counts what the engine listed, including the item without a path and the one never
  // answered.
  EXPECT_EQ(log_.count("Known Folder Redirection: archived 4/9 files to " + archive.string()), 1);
  EXPECT_TRUE(
      log_.startsWith("Known Folder Redirection: failed to create parent dir for Desktop/link/through.txt"));

  // An answer after the bound changes nothing.
  ASSERT_EQ(system_->held.size(), 1u);
  // Calls the completion of item 18 with a file that exists, after the release has reported, so a
  // late copy would be possible if the answer were still acted on.
  system_->held.front()(desktop / "a.txt", std::nullopt);
  EXPECT_FALSE(fs::exists(archive / "Desktop" / "never-answered.txt"));
}

TEST_F(ArchiveTest, NothingCopiedLeavesNoArchive) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, std::string>> items;
    std::optional<fp::Error> releaseAnswer;
    const char* reported;
  };
  // Item 10 has a place but no file there, so its copy fails; item 11 can be copied.
  system_->places = {{"10", files_.path() / "missing.txt"}, {"11", files_.path() / "Desktop" / "a.txt"}};
  // The first three cases copy nothing and report a bare "1" without a path. In the last the copy
  // succeeds, and the refusal then makes the completion remove it.
  const Case cases[] = {
      {"no unsynced items", {}, std::nullopt, "1"},
      {"no item has a path", {{11, ""}}, std::nullopt, "1"},
      {"every copy fails", {{10, "Desktop/missing.txt"}}, std::nullopt, "1"},
      {"the system refuses the release",
       {{11, "Desktop/a.txt"}},
       fp::Error{fp::kCocoaErrorDomain, 512, "no"},
       "3"},
  };
  size_t heard = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = make();
    // Lets the claim through; the case's own answer is set only afterwards, for the release.
    system_->answer.reset();
    manager->claimKnownFolders(40);
    engine_->awaitResults(++heard);
    engine_->setUnsynced(c.items);
    system_->answer = c.releaseAnswer;
    manager->releaseKnownFolders();
    EXPECT_EQ(engine_->awaitResults(++heard).back(), c.reported);
    // Since the cases share one home, this would also find anything left by an earlier case. It
    // lists folders too, so an empty dated folder counts as a leftover.
    EXPECT_EQ(archivedFiles(), std::vector<fs::path>{});
  }
}

// The system as kivfpd stands in for it: the home's folders move, the consent as the test answers.
class KnownFolderDaemonTest : public ArchiveTest {
 protected:
  void SetUp() override {
    namespace control = kiv::platform::fileprovider::control;
    control::registerProvider(control::callerApplication());
    // Shared with the completion, so the promise lives on even if the test stops waiting for it.
    auto added = std::make_shared<std::promise<std::optional<fp::Error>>>();
    auto future = added->get_future();
    fp::Manager::addDomain(domain_, [added](const std::optional<fp::Error>& e) { added->set_value(e); });
    // Waits until the domain is registered, as the manager made for it later depends on that; a
    // failure here ends the setup.
    ASSERT_EQ(future.get(), std::nullopt);
    std::filesystem::create_directories(home_.home() / "Desktop");
    // A file that is there before the claim, used to show that the home's content survives both
    // the claim and the release.
    write(home_.home() / "Desktop" / "a.txt", "a");
  }
  void answerConsent(const std::string& answer) {
    const auto folder = home_.home() / "Library/Application Support/kivfpd";
    std::filesystem::create_directories(folder);
    // Opening the file for writing truncates it, so a later answer replaces the earlier one.
    write(folder / "known-folder-consent", answer);
  }

  // Being a member of the derived fixture, it is constructed after home_ and the other base
  // members and destroyed before them.
  kiv::test::FileProviderDaemon daemon_;
};

TEST_F(KnownFolderDaemonTest, ClaimsAndReleasesReportWhatTheSystemDid) {
  namespace fs = std::filesystem;
  // No factory is given, so the manager comes from Manager::forDomain and the requests reach the
  // daemon.
  auto manager = std::make_shared<KnownFolderManager>(ipc_);
  answerConsent("cancel");
  manager->claimKnownFolders(2);
  EXPECT_EQ(engine_->awaitResults(1).back(), "2");
  EXPECT_FALSE(manager->parentInodeId());
  // A cancelled consent must leave the home untouched: Desktop is still a real folder.
  EXPECT_FALSE(fs::is_symlink(home_.home() / "Desktop"));

  answerConsent("allow");
  manager->claimKnownFolders(2);
  EXPECT_EQ(engine_->awaitResults(2).back(), "1");
  EXPECT_TRUE(fs::is_symlink(home_.home() / "Desktop"));
  // Read through the link that has taken the folder's place, so the file moved along with it.
  EXPECT_EQ(read(home_.home() / "Desktop" / "a.txt"), "a");
  // Claimed already: success, and the parent stays.
  manager->claimKnownFolders(2);
  EXPECT_EQ(engine_->awaitResults(3).back(), "1");
  EXPECT_EQ(manager->parentInodeId(), 2);

  // The item is at Unsynced/draft.txt in the domain while the engine lists it as
  // Desktop/draft.txt. The archive has to follow the engine's path, as the check on the copy
  // shows.
  kiv::platform::fileprovider::control::setItem(
      "kiv", {"10", "Unsynced/draft.txt", true, true, false, std::string("draft"), false});
  engine_->setUnsynced({{10, "Desktop/draft.txt"}});
  manager->releaseKnownFolders();
  // The fourth result, after one cancelled and two successful claims.
  const std::string reported = engine_->awaitResults(4).back();
  ASSERT_THAT(reported, ::testing::StartsWith("1 " + archived().string() + "/"));
  EXPECT_EQ(read(fs::path(reported.substr(2)) / "Desktop" / "draft.txt"), "draft");
  // The release puts a real folder back in place of the link, with its file still inside.
  EXPECT_FALSE(fs::is_symlink(home_.home() / "Desktop"));
  EXPECT_EQ(read(home_.home() / "Desktop" / "a.txt"), "a");
  EXPECT_FALSE(manager->parentInodeId());
}

}  // namespace
}  // namespace kiv::extension
