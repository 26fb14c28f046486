// The principal class for the domain that kivfpd holds for the engine, with the engine started by
// the sync-application stand-in: every program a process of its own, all in one temporary HOME.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FileProviderExt/Main/fileproviderextension.h"
#include "FileProviderExt/extensiontestsupport.h"
#include "FileProviderExt/itemmanagertestsupport.h"
#include "FileProviderExt/linkshosttestsupport.h"
#include "platform/fileprovider/control.h"
#include "platform/foundation/uti.h"
#include "testing/e2e/childprocess.h"

namespace kiv::extension {
namespace {

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;
namespace fpctl = kiv::platform::fileprovider::control;
using kiv::e2e::ChildProcess;
using std::chrono::milliseconds;

constexpr const char* kPrincipalEngineOwner = "fpetarnel";
constexpr const char* kPrincipalProduct = "Kiv";
constexpr milliseconds kPrincipalStepTimeout{30000};

class PrincipalClassWithEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(logs_);
    fpctl::registerProvider(kPrincipalEngineOwner);
    kivfpd_ = std::make_unique<ChildProcess>(kiv::test::builtProgram("kivfpd"), std::vector<std::string>{},
                                             logs_ / "kivfpd", false);
    ASSERT_TRUE(kiv::test::waitUntil([] { return fpctl::daemonAnswers(); }, kPrincipalStepTimeout));
    startSync();
  }
  void TearDown() override {
    if (extension_) {
      extension_->invalidate();
      extension_.reset();
    }
    for (auto* child : {sync_.get(), kivfpd_.get()}) {
      if (child != nullptr && child->running()) {
        child->signal(SIGTERM);
        child->wait(kPrincipalStepTimeout);
      }
    }
  }

  // The sync stand-in and, started by it, the engine; returns once the engine serves the extension.
  void startSync() {
    const fs::path answers = folders_.cloud() / "answers.json";
    std::ofstream(answers) << "[]";
    const std::vector<std::string> args{"cloud",
                                        "--product",
                                        kPrincipalProduct,
                                        "--cloud",
                                        cloudRoot().string(),
                                        "--user",
                                        "principal",
                                        "--shell-answers",
                                        answers.string(),
                                        "--engine",
                                        kiv::test::builtProgram("fpetarnel").string(),
                                        "--",
                                        "--product-name",
                                        kPrincipalProduct,
                                        "--user-name",
                                        "principal",
                                        "--database-id",
                                        "principal",
                                        "--log-level",
                                        "debug"};
    sync_ = std::make_unique<ChildProcess>(kiv::test::builtProgram("kiv-syncpeer"), args,
                                           logs_ / ("syncpeer" + std::to_string(++starts_)), false);
    const fs::path engineSocket =
        folders_.container() / (std::string(".") + kPrincipalProduct + "_FpeToTarnel");
    const bool up = kiv::test::waitUntil(
        [&] {
          if (!sync_->running() || !fs::exists(engineSocket)) {
            return !sync_->running();
          }
          for (const auto& state : fpctl::domains()) {
            if (state.owner == kPrincipalEngineOwner) {
              domain_ = state.domain;
              return true;
            }
          }
          return false;
        },
        kPrincipalStepTimeout);
    ASSERT_TRUE(up && sync_->running() && domain_) << "the engine did not come up\n"
                                                   << kiv::test::readFile(sync_->errorPath());
  }

  fs::path cloudRoot() const { return folders_.cloud() / "base"; }
  // The stand-in's copy of the cloud.
  fs::path cloud() const { return cloudRoot() / "cloud"; }
  // Whether the engine's log files hold `text`.
  bool engineLogged(const std::string& text) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folders_.home() / "Library/Logs/Kiv", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file() && kiv::test::readFile(it->path()).find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  test::LinksHostFolders folders_;
  test::LogLines log_;
  fs::path logs_ = folders_.cloud() / "logs";
  int starts_ = 0;
  std::unique_ptr<ChildProcess> kivfpd_;
  std::unique_ptr<ChildProcess> sync_;
  std::optional<fp::Domain> domain_;
  std::shared_ptr<FileProviderExtension> extension_;
};

TEST_F(PrincipalClassWithEngine, StartsServesAndLinksBackAfterTheEngineRestarts) {
  extension_ = FileProviderExtension::make(*domain_, fp::Manager::forDomain(*domain_));
  const std::string first = extension_->identifier();
  EXPECT_TRUE(kiv::test::waitUntil([&] { return engineLogged("Initialized with FPE instance ID: " + first); },
                                   kPrincipalStepTimeout));

  // A folder made in the drive reaches the cloud; the engine's report names this instance.
  test::Answers answers;
  auto answer = answers.completion();
  extension_->createItem(
      test::newItem("tmp-docs", "Docs", fp::kRootContainerItemIdentifier, kp::uti::kFolder),
      test::kNewItemFields, std::nullopt, 0, {},
      [answer](fp::ItemPtr item, fp::ItemFields pending, bool fetch, std::optional<fp::Error> e) {
        answer(item, pending, fetch,
               e ? std::optional<FpeError>(FpeError(e->domain, e->code)) : std::nullopt);
      });
  const auto created = answers.await(0, kPrincipalStepTimeout);
  ASSERT_TRUE(created);
  ASSERT_FALSE(created->error) << created->error->what();
  ASSERT_TRUE(created->item);
  EXPECT_TRUE(
      kiv::test::waitUntil([&] { return fs::is_directory(cloud() / "Docs"); }, kPrincipalStepTimeout));

  // Suppression is the engine's preference; the engine keeps its own keys.
  extension_->setInteractionSuppressed(true, "com.kiv.desktop.quotaWarning");
  EXPECT_TRUE(extension_->isInteractionSuppressed("com.kiv.desktop.quotaWarning"));
  const bool mfo = extension_->isInteractionSuppressed("mfoEnabled");
  extension_->setInteractionSuppressed(!mfo, "mfoEnabled");
  EXPECT_TRUE(log_.startsWith("Failed to perform action mfoEnabled: "));
  EXPECT_EQ(extension_->isInteractionSuppressed("mfoEnabled"), mfo);

  // The engine goes away with the sync application: the instance resets itself...
  sync_->signal(SIGTERM);
  ASSERT_TRUE(sync_->wait(kPrincipalStepTimeout));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return extension_->identifier() != first; }, kPrincipalStepTimeout));
  EXPECT_FALSE(extension_->isInteractionSuppressed("com.kiv.desktop.quotaWarning"));

  // ...and links back under its new identity once the engine is there again.
  startSync();
  const std::string second = extension_->identifier();
  EXPECT_TRUE(kiv::test::waitUntil(
      [&] { return extension_->isInteractionSuppressed("com.kiv.desktop.quotaWarning"); },
      kPrincipalStepTimeout));
  EXPECT_TRUE(engineLogged("Initialized with FPE instance ID: " + second));
}

}  // namespace
}  // namespace kiv::extension
