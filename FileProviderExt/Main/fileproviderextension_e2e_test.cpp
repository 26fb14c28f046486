// The principal class for the domain that kivfpd holds for the engine, with the engine started by
// the sync-application stand-in: every program a process of its own, all in one temporary HOME.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FileProviderExt/Main/fileproviderextension.h"
#include "FileProviderExt/extensiontestsupport.h"
#include "FileProviderExt/itemmanagertestsupport.h"
#include "FileProviderExt/linkshosttestsupport.h"
#include "platform/foundation/uti.h"
#include "testing/e2e/enginestacktestsupport.h"

namespace kiv::extension {
namespace {

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;
using std::chrono::milliseconds;

constexpr milliseconds kPrincipalStepTimeout{30000};

class PrincipalClassWithEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stack_.startDaemon());
    startSync();
  }
  void TearDown() override {
    if (extension_) {
      extension_->invalidate();
      extension_.reset();
    }
  }

  // The sync stand-in and, started by it, the engine; returns once the engine serves the extension.
  void startSync() {
    ASSERT_NO_FATAL_FAILURE(stack_.startSync());
    domain_ = stack_.domain();
  }
  // The stand-in's copy of the cloud.
  fs::path cloud() const { return stack_.cloud(); }
  bool engineLogged(const std::string& text) { return stack_.engineLogged(text); }

  kiv::e2e::test::EngineStack stack_;
  test::LogLines log_;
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
  ASSERT_TRUE(stack_.stopSync(SIGTERM));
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

// Search through the principal class with the engine's switch, and a search the sync stand-in is
// scripted never to answer.
TEST(PrincipalClassSearch, FollowsTheEnginesSwitchAndTimesOutWithoutAnAnswer) {
  kiv::e2e::test::EngineStack stack;
  std::ofstream(stack.folders().cloud() / "answers.json")
      << R"([{"method": "performSearch", "args": {"query": "silence"}, "result": {"success": 77}}])";
  ASSERT_TRUE(stack.startDaemon());
  ASSERT_NO_FATAL_FAILURE(stack.startSync());
  auto extension = FileProviderExtension::make(*stack.domain(), fp::Manager::forDomain(*stack.domain()));
  extension->setSearchTimings(std::chrono::milliseconds(1), std::chrono::milliseconds(500));

  std::optional<fp::Error> error;
  EXPECT_TRUE(std::dynamic_pointer_cast<UnsupportedSearchEnumerator>(
      extension->searchEnumerator({"silence"}, error)));

  kiv::e2e::ChildProcess ctl(kiv::test::builtProgram("kiv-syncpeer"),
                             {"ctl", "--cloud", stack.cloudRoot().string(), "call",
                              "enableSpotlightSearchIntegration", R"({"enable": true})"},
                             stack.logs() / "ctl-spotlight", false);
  ASSERT_EQ(ctl.wait(kPrincipalStepTimeout), 0) << kiv::test::readFile(ctl.errorPath());
  std::shared_ptr<fp::SearchEnumerator> search;
  ASSERT_TRUE(kiv::test::waitUntil(
      [&] {
        search = extension->searchEnumerator({"silence"}, error);
        return std::dynamic_pointer_cast<KivSearchEnumerator>(search) != nullptr;
      },
      kPrincipalStepTimeout));

  struct Observer : fp::SearchObserver {
    void didEnumerateSearchResults(const std::vector<fp::ItemPtr>&) override {}
    void finishEnumeratingUpToPage(const std::optional<fp::Page>&) override {
      finished.set_value(std::nullopt);
    }
    void finishEnumeratingWithError(const fp::Error& e) override { finished.set_value(e); }
    std::promise<std::optional<fp::Error>> finished;
  };
  auto observer = std::make_shared<Observer>();
  auto outcome = observer->finished.get_future();
  search->enumerateSearchResults(observer, {});
  ASSERT_EQ(outcome.wait_for(kPrincipalStepTimeout), std::future_status::ready);
  const auto failure = outcome.get();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, -1004);
  EXPECT_EQ(failure->description, "Search request timed out");
  search->invalidate();
  extension->invalidate();
}

}  // namespace
}  // namespace kiv::extension
