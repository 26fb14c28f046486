// The known-folder manager between the system's answers and a stub engine on a real socket.
#include "FileProviderExt/knownfoldermanager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FileProviderExt/extensiontestsupport.h"
#include "FileProviderExt/ipcmanager.h"
#include "FileProviderExt/thriftservice.h"
#include "platform/foundation/os.h"
#include "testing/support/testsupport.h"

namespace kiv::extension {
namespace {

namespace fp = kiv::platform::fileprovider;

// The engine: the redirection preference on, and the results it hears.
class KnownFolderEngine : public FileProviderExtensionToTarnelNull {
 public:
  bool getPreference(const std::string&, const bool) override { return true; }
  void knownFolderRedirectionResult(const KnownFolderRedirectionResultCode::type code,
                                    const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(std::to_string(code) + (path.empty() ? "" : " " + path));
    heard_.notify_all();
  }
  std::vector<std::string> awaitResults(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    heard_.wait_for(lock, std::chrono::seconds(10), [&] { return results_.size() >= count; });
    return results_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable heard_;
  std::vector<std::string> results_;
};

// The system: answers claims and releases with the next scripted error (none: success).
class ClaimingManager : public test::FolderManager {
 public:
  explicit ClaimingManager(fp::Domain domain)
      : FolderManager(std::move(domain), std::nullopt, std::nullopt) {}
  void claimKnownFolders(unsigned folders, const std::string& reason, fp::Completion completion) override {
    asked.push_back("claim " + std::to_string(folders) + " " + reason);
    completion(answer);
  }
  void releaseKnownFolders(unsigned folders, const std::string&, fp::Completion completion) override {
    asked.push_back("release " + std::to_string(folders));
    completion(answer);
  }
  std::optional<fp::Error> answer;
  std::vector<std::string> asked;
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
    kp::os::setVersionForTesting(kp::os::Version{15, 0, 0});
  }
  ~KnownFolderManagerTest() override {
    ipc_->queue().sync([&] { ipc_->shutdownConnections(true); });
    engineServer_->stop();
    kp::os::setVersionForTesting(std::nullopt);
  }
  // The system's manager, while systemAvailable_.
  std::shared_ptr<KnownFolderManager> make() {
    return std::make_shared<KnownFolderManager>(ipc_,
                                                [this](const fp::Domain&) -> std::shared_ptr<fp::Manager> {
                                                  return systemAvailable_ ? system_ : nullptr;
                                                });
  }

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
  manager->claimKnownFolders(2);
  const auto both = manager->knownFolderLocations(fp::kKnownFolderDesktop | fp::kKnownFolderDocuments);
  ASSERT_TRUE(both.desktop && both.documents);
  EXPECT_EQ(both.desktop->parentItemIdentifier, fp::kRootContainerItemIdentifier);
  EXPECT_THAT(both.desktop->filename, ::testing::StartsWith("Desktop-"));
  EXPECT_THAT(both.documents->filename, ::testing::StartsWith("Documents-"));
  EXPECT_TRUE(both.shouldCreateBinaryCompatibilitySymlink);
  EXPECT_FALSE(manager->knownFolderLocations(fp::kKnownFolderDocuments).desktop);

  // Off before macOS 15, whatever was claimed.
  kp::os::setVersionForTesting(kp::os::Version{14, 0, 0});
  const auto off = manager->knownFolderLocations(fp::kKnownFolderDesktop | fp::kKnownFolderDocuments);
  EXPECT_FALSE(off.desktop || off.documents);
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
  size_t heard = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = make();
    if (!c.claim) {
      // A release finds the parent of an earlier claim.
      systemAvailable_ = true;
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
    ASSERT_EQ(results.size(), heard);
    EXPECT_EQ(results.back(), c.reported);
    EXPECT_EQ(manager->parentInodeId().has_value(), c.parentKept);
  }
  EXPECT_THAT(system_->asked,
              ::testing::Contains("claim 3 Keep your Desktop & Documents in sync with Kiv Drive."));
  EXPECT_THAT(system_->asked, ::testing::Contains("release 3"));
}

TEST_F(KnownFolderManagerTest, TheIPCManagerMakesOneManagerAndForwardsTheEnginesRequests) {
  EXPECT_EQ(ipc_->knownFolderManager(), ipc_->knownFolderManager());
  // No domain is registered with the system here: the claim fails and says so to the engine.
  ipc_->claimKnownFolders(40);
  EXPECT_EQ(log_.count("Known Folder Redirection: claimKnownFolders with parentFolderInodeId: 40"), 1);
  EXPECT_EQ(log_.count("Known Folder Redirection: failed to create NSFileProviderManager for claim"), 1);
  ipc_->releaseKnownFolders();
  EXPECT_EQ(log_.count("Known Folder Redirection: releaseKnownFolders"), 1);
  EXPECT_THAT(engine_->awaitResults(2), ::testing::ElementsAre("3", "3"));
}

}  // namespace
}  // namespace kiv::extension
