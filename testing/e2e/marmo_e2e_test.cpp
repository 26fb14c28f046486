// The outside test client's notification channel through real processes: kiv-distnotify posts a
// request and waits for the answer of the extension module that kivfpext runs for the engine's
// domain, with kivfpd and the sync stand-in (which starts the engine) running too.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/fileprovider.h"
#include "platform/fileprovider/host/extensionprocess.h"
#include "platform/fileprovider/host/linkcodec.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"
#include "testing/e2e/childprocess.h"
#include "testing/e2e/enginestacktestsupport.h"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;
namespace codec = fp::host::link;
using codec::Json;
using test::EngineStack;
using namespace std::chrono_literals;

constexpr const char* kOverlay = "com.kiv.drive.fpe.getitemhasproblemiconoverlay";
constexpr const char* kUploading = "com.kiv.drive.fpe.getitemuploadingstatus";
// The order counts: matched, didnotmatch, failed are the indexes 0, 1 and 2 that the test cases
// name as the expected answer. The names are the request's own with a suffix.
const std::vector<std::string> kOverlayReplies{"com.kiv.drive.fpe.getitemhasproblemiconoverlay.matched",
                                               "com.kiv.drive.fpe.getitemhasproblemiconoverlay.didnotmatch",
                                               "com.kiv.drive.fpe.getitemhasproblemiconoverlay.failed"};
const std::vector<std::string> kUploadingReplies{"com.kiv.drive.fpe.getitemuploadingstatus.matched",
                                                 "com.kiv.drive.fpe.getitemuploadingstatus.didnotmatch",
                                                 "com.kiv.drive.fpe.getitemuploadingstatus.failed"};

class MarmoChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(stack_.cloud());
    std::ofstream(stack_.cloud() / "top.txt") << "top";
    ASSERT_TRUE(stack_.startDaemon());
    ASSERT_NO_FATAL_FAILURE(stack_.startSync());
  }
  void TearDown() override { extension_.reset(); }

  // Without the override nothing is written, so a config.plist that the test has put there itself
  // stays as it is.
  void startExtension(bool marmoOverride) {
    if (marmoOverride) {
      kp::writePlistAtomic(stack_.folders().container() / "config.plist",
                           {{"EnableMarmoIPC", kp::Value(true)}});
    }
    fp::host::LaunchPolicy policy;
    policy.firstDelay = 10ms;
    policy.maxDelay = 100ms;
    extension_ = std::make_unique<fp::host::ExtensionProcess>(
        kiv::test::builtProgram("kivfpext"), kiv::test::buildDirectory() / "kivfileprovider.appex",
        *stack_.domain(), policy);
  }

  fp::client::Reply call(const std::string& op, Json args) {
    // Shared with the callback, because an answer may come after the wait below has given up. The
    // callback then still sets a living promise, to which nobody listens, instead of one on a
    // stack frame that is gone.
    auto promise = std::make_shared<std::promise<fp::client::Reply>>();
    extension_->call(op, std::move(args),
                     [promise](fp::client::Reply reply) { promise->set_value(std::move(reply)); });
    auto reply = promise->get_future();
    if (reply.wait_for(EngineStack::kStepTimeout) != std::future_status::ready) {
      ADD_FAILURE() << op << " was never answered";
      // An error reply lets the callers go on as after a refusal; the test has already been marked
      // as failed.
      return fp::client::Reply{Json(), fp::Error{"test", -1, "unanswered"}};
    }
    return reply.get();
  }

  // The identifier of the root's item named `name`, once the extension lists it.
  std::string identifierOf(const std::string& name) {
    std::string found;
    // An extension that is still starting, or has not been given the item yet, is no failure: an
    // error or a page without the name just leads to another try until the step timeout, after
    // which the result is empty.
    kiv::test::waitUntil(
        [&] {
          const auto opened = call("enumerator", {{"container", fp::kRootContainerItemIdentifier}});
          if (opened.error) {
            return false;
          }
          const auto number = opened.result["enumerator"].get<std::uint64_t>();
          const auto page =
              call("enumerateItems",
                   {{"enumerator", number}, {"page", codec::bytesToJson(fp::initialPageSortedByName())}});
          // Closed before the page is looked at, so a try whose page failed leaves no enumerator
          // open either. One page is read per try, which does for a root seeded with a single
          // file.
          call("invalidateEnumerator", {{"enumerator", number}});
          for (const auto& item : page.error ? Json::array() : page.result["items"]) {
            if (item.value("filename", std::string()) == name) {
              found = item.value("identifier", std::string());
            }
          }
          return !found.empty();
        },
        EngineStack::kStepTimeout);
    return found;
  }

  // Posts `request` with kiv-distnotify and returns the name of the first of `replies` that another
  // kiv-distnotify receives within `timeout`; empty when none does.
  std::string exchange(const char* request, const Json& userInfo, const std::vector<std::string>& replies,
                       std::chrono::seconds timeout = 30s) {
    std::vector<std::string> args{"wait"};
    args.insert(args.end(), replies.begin(), replies.end());
    args.insert(args.end(), {"--timeout", std::to_string(timeout.count())});
    // The counter gives each exchange logs of its own: wait1 and wait1-post, then wait2 and
    // wait2-post.
    const fs::path logs = stack_.logs() / ("wait" + std::to_string(++exchanges_));
    ChildProcess waiter(kiv::test::builtProgram("kiv-distnotify"), args, logs, false);
    // The request may be posted only once the waiter has said that it listens; an answer sent
    // earlier would be missed and the exchange would look unanswered.
    if (!waiter.waitFor([](const Json& line) { return line.value("text", std::string()) == "listening"; },
                        EngineStack::kStepTimeout)) {
      ADD_FAILURE() << "kiv-distnotify wait never listened";
      return {};
    }
    std::vector<std::string> postArgs{"post", request};
    // A null userInfo leaves the argument out altogether instead of sending the text "null".
    if (!userInfo.is_null()) {
      postArgs.push_back(userInfo.dump());
    }
    ChildProcess poster(kiv::test::builtProgram("kiv-distnotify"), postArgs, logs.string() + "-post", false);
    EXPECT_EQ(poster.wait(EngineStack::kStepTimeout), 0);
    // The waiter has been given `timeout` as its own limit. The 10 s on top let it reach that
    // limit and report first: with 3 s this waits for at most 13 s.
    const auto answer = waiter.waitFor([](const Json& line) { return line.contains("name"); }, timeout + 10s);
    waiter.wait(EngineStack::kStepTimeout);
    return answer ? answer->value("name", std::string()) : std::string();
  }

  // Declared before extension_ and so destroyed after it, which keeps the stack alive for the
  // extension even without TearDown.
  EngineStack stack_;
  std::unique_ptr<fp::host::ExtensionProcess> extension_;
  int exchanges_ = 0;
};

TEST_F(MarmoChannel, TheExtensionAnswersTheClientsChecksWhenTheOverrideIsOn) {
  startExtension(true);
  const std::string top = identifierOf("top.txt");
  ASSERT_FALSE(top.empty()) << "the extension never listed top.txt";

  // Three cases for each request: the expectation agrees with the item, it disagrees, and the
  // check cannot be made. The last takes an identifier that no item has (top with an "x" added)
  // for the overlay, and a string where isUploaded should be a boolean for the upload status.
  const struct {
    const char* request;
    Json userInfo;
    const std::vector<std::string>* replies;
    std::size_t expected;  // index in replies: matched, didnotmatch, failed
  } cases[] = {
      {kOverlay, {{"inodeID", top}, {"expectedHasProblemIconOverlay", false}}, &kOverlayReplies, 0},
      {kOverlay, {{"inodeID", top}, {"expectedHasProblemIconOverlay", true}}, &kOverlayReplies, 1},
      {kOverlay, {{"inodeID", top + "x"}, {"expectedHasProblemIconOverlay", false}}, &kOverlayReplies, 2},
      {kUploading, {{"inodeID", top}, {"uploadingError", ""}, {"isUploaded", true}}, &kUploadingReplies, 0},
      {kUploading,
       {{"inodeID", top}, {"uploadingError", "cannot sync"}, {"isUploaded", true}},
       &kUploadingReplies,
       1},
      {kUploading, {{"inodeID", top}, {"uploadingError", ""}, {"isUploaded", "yes"}}, &kUploadingReplies, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchange(c.request, c.userInfo, *c.replies), c.replies->at(c.expected)) << c.userInfo.dump();
  }
}

TEST_F(MarmoChannel, WithoutTheOverrideNothingAnswers) {
  // Listing top.txt first shows that the extension is running, so the silence that follows cannot
  // come from a process that is not up yet. That silence is the expected result, so a passing run
  // waits out the 3 s.
  startExtension(false);
  // Up and serving the engine's items, yet observing nothing.
  ASSERT_FALSE(identifierOf("top.txt").empty());
  EXPECT_EQ(exchange(kOverlay, Json(), kOverlayReplies, 3s), "");
}

// The configuration file is the user's to write: one whose arrays nest 200000 deep behind quoted
// "/>" (each tag looks closed to a scan of the text) is read as no configuration.
TEST_F(MarmoChannel, AConfigurationOfHostileShapeReadsAsNone) {
  std::string text = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>EnableMarmoIPC</key>";
  // The arrays are opened and left open, so the text is unfinished as well as deep. The key of the
  // override stands in front of them, so a reader that kept what it had met so far would not see
  // an empty configuration.
  for (int i = 0; i < 200000; ++i) {
    text += "<array b=\"/>\">";
  }
  std::ofstream(stack_.folders().container() / "config.plist") << text;
  // False, so that startExtension does not replace the file just written.
  startExtension(false);
  EXPECT_FALSE(identifierOf("top.txt").empty()) << "the extension never served";
  EXPECT_EQ(exchange(kOverlay, Json(), kOverlayReplies, 3s), "");
}

}  // namespace
}  // namespace kiv::e2e
