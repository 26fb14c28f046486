// The IPC manager of an extension instance for the domain that kivfpd holds for the engine, with
// the engine started by the sync-application stand-in: every program a process of its own, all in
// one temporary HOME.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FileProviderExt/extensiontestsupport.h"
#include "FileProviderExt/linkshosttestsupport.h"
#include "platform/defaults/userdefaults.h"
#include "platform/fileprovider/control.h"
#include "testing/e2e/childprocess.h"

namespace kiv::extension {
namespace {

namespace fs = std::filesystem;
namespace fpctl = kiv::platform::fileprovider::control;
using kiv::e2e::ChildProcess;
using nlohmann::json;
using std::chrono::milliseconds;

constexpr const char* kEngineOwner = "fpetarnel";
constexpr const char* kInstanceId = "5D1C7A2E-3B94-4F0A-9E61-0C8B2D7F4A13";
constexpr milliseconds kEngineStepTimeout{20000};

std::string engineLogText(const fs::path& folder) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.is_regular_file()) {
      text += kiv::test::readFile(entry.path());
    }
  }
  return text;
}

class LinksWithEngine : public ::testing::TestWithParam<bool> {
 protected:
  // Without "productName" in the group defaults the sockets carry the default product word, so the
  // engine runs as "Kiv"; with it they carry the domain's display name, which is the engine's
  // product name.
  std::string product() const { return GetParam() ? "Kiv Drive" : "Kiv"; }

  void SetUp() override {
    if (GetParam()) {
      kp::UserDefaults::groupSuite("Q5RT8N2VXL.k")->set("productName", kp::Value(std::string("Kiv Drive")));
    }
    fs::create_directories(logs_);
    fpctl::registerProvider(kEngineOwner);
    kivfpd_ = std::make_unique<ChildProcess>(kiv::test::builtProgram("kivfpd"), std::vector<std::string>{},
                                             logs_ / "kivfpd", false);
    ASSERT_TRUE(kiv::test::waitUntil([] { return fpctl::daemonAnswers(); }, kEngineStepTimeout));
    const fs::path answers = folders_.cloud() / "answers.json";
    std::ofstream(answers) << "[]";
    const std::vector<std::string> args{"cloud",
                                        "--product",
                                        product(),
                                        "--cloud",
                                        (folders_.cloud() / "base").string(),
                                        "--user",
                                        "links",
                                        "--shell-answers",
                                        answers.string(),
                                        "--engine",
                                        kiv::test::builtProgram("fpetarnel").string(),
                                        "--",
                                        "--product-name",
                                        product(),
                                        "--user-name",
                                        "links",
                                        "--database-id",
                                        "links",
                                        "--log-level",
                                        "debug"};
    sync_ = std::make_unique<ChildProcess>(kiv::test::builtProgram("kiv-syncpeer"), args, logs_ / "syncpeer",
                                           false);
    // The engine serves the extension and has its domain registered: both together say it is up.
    const fs::path engineSocket = folders_.container() / ("." + product() + "_FpeToTarnel");
    const bool up = kiv::test::waitUntil(
        [&] {
          if (!sync_->running() || !fs::exists(engineSocket)) {
            return !sync_->running();
          }
          for (const auto& state : fpctl::domains()) {
            if (state.owner == kEngineOwner) {
              domain_ = state.domain;
              return true;
            }
          }
          return false;
        },
        kEngineStepTimeout);
    ASSERT_TRUE(up && domain_) << "the engine did not come up\n" << kiv::test::readFile(sync_->errorPath());
  }

  void TearDown() override {
    host_.reset();
    for (auto* child : {sync_.get(), kivfpd_.get()}) {
      if (child != nullptr && child->running()) {
        child->signal(SIGTERM);
        child->wait(kEngineStepTimeout);
      }
    }
  }

  fs::path engineLogs() const { return folders_.home() / "Library/Logs/Kiv" / product(); }

  test::LinksHostFolders folders_;
  test::LogLines log_;
  fs::path logs_ = folders_.cloud() / "logs";
  std::unique_ptr<ChildProcess> kivfpd_;
  std::unique_ptr<ChildProcess> sync_;
  std::optional<kp::fileprovider::Domain> domain_;
  std::unique_ptr<test::HostedManager> host_;
};

TEST_P(LinksWithEngine, BothPeersHearTheExtensionOnTheSocketsItsGroupNames) {
  auto domainManager = std::make_shared<DomainManager>(*domain_);
  host_ = std::make_unique<test::HostedManager>(domainManager, kInstanceId);
  host_->setUp();

  // The two servers listen in the group container, owner-only, under the name the group's
  // defaults choose; the clients reached the engine's and the sync application's sockets there.
  for (const char* pipe : {"TarnelToFpe", "EngineToFpe"}) {
    const fs::path socket = folders_.container() / ("." + product() + "_" + pipe);
    struct stat st {};
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0) << socket;
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << socket;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << socket;
  }
  EXPECT_EQ(log_.count("Tarnel client could not be initialized"), 0);
  EXPECT_EQ(log_.count("Engine client could not be initialized"), 0);

  // The sync application heard fpeReady on its shell socket ("s", or named after the product).
  const auto shellReady = sync_->waitForFields(
      {{"event", "in"}, {"service", "ShellToSync"}, {"method", "fpeReady"}}, kEngineStepTimeout);
  ASSERT_TRUE(shellReady) << kiv::test::readFile(sync_->outputPath());

  // The engine took the instance's identity and kivfpd's temporary folder of the domain, and
  // answered by pushing the processes it blocks.
  const auto tempDir = domainManager->queue().syncValue([&] { return domainManager->domainTempDir(); });
  ASSERT_TRUE(tempDir);
  EXPECT_EQ(*tempDir,
            folders_.home() / "Library/Application Support/FileProvider" / domain_->identifier / "tmp");
  EXPECT_TRUE(host_->tarnel->log.awaitCall("setFPEBlockedProcesses", 1, kEngineStepTimeout));
  const std::string identified = std::string("Initialized with FPE instance ID: ") + kInstanceId;
  ASSERT_TRUE(kiv::test::waitUntil(
      [&] { return engineLogText(engineLogs()).find(identified) != std::string::npos; }, kEngineStepTimeout))
      << engineLogText(engineLogs());
  const std::string engineLog = engineLogText(engineLogs());
  EXPECT_EQ(engineLog.find("Ignoring the temporary storage directory"), std::string::npos);
  EXPECT_EQ(engineLog.find("The temporary storage directory was not sent"), std::string::npos);

  // A second instance finds both sockets in use: it leaves them to their servers, and the engine
  // still reaches the first one.
  {
    test::HostedManager second(std::make_shared<DomainManager>(*domain_), "second");
    second.setUp();
    EXPECT_EQ(log_.count("FPE server could not be started"), 1);
    EXPECT_EQ(log_.count("FPE engine server could not be started"), 1);
  }
  const int pushed = host_->tarnel->log.count("setFPEBlockedProcesses");
  FpeReadyParams again;
  again.identifier = kInstanceId;
  again.__set_tempStorageDir(tempDir->string());
  host_->engineClient()->fpeReady(again);
  EXPECT_TRUE(host_->tarnel->log.awaitCall("setFPEBlockedProcesses", pushed + 1, kEngineStepTimeout));
}

INSTANTIATE_TEST_SUITE_P(GroupDefaults, LinksWithEngine, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ProductName" : "DefaultProduct"; });

}  // namespace
}  // namespace kiv::extension
