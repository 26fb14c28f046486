/*
 * Tests the spool side of the notification center from both ends: the library within this process
 * and the built kiv-notify program as a second one, meeting in the spool folder. The fixture runs
 * a loop on its own thread, so delegate calls and completions arrive there while the test body
 * waits on futures or polls. The cases cover listing, replacing and removing requests, the path of
 * a click to the delegate, and the folder's modes, links and denial.
 */
#include "platform/usernotify/usernotify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/paths.h"
#include "platform/process/process.h"
#include "testing/support/testsupport.h"

namespace {

namespace un = kp::usernotify;
namespace fs = std::filesystem;
using kiv::test::waitUntil;
using Json = nlohmann::json;

constexpr const char* kBundle = "com.example.app";

// Filled on the loop's thread and read from the test's, so each access to the vectors takes the
// mutex while calls may still arrive.
class Recorder : public un::Delegate {
 public:
  unsigned willPresent(const un::Request& request) override {
    std::lock_guard<std::mutex> lock(mutex);
    presented.push_back(request.identifier);
    return un::kPresentBanner;
  }
  void didReceive(const un::Response& response) override {
    std::lock_guard<std::mutex> lock(mutex);
    responses.push_back(response);
  }
  std::size_t responseCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return responses.size();
  }
  std::mutex mutex;
  std::vector<std::string> presented;
  std::vector<un::Response> responses;
};

class UserNotifyTest : public ::testing::Test {
 protected:
  UserNotifyTest() {
    // current() gives the loop of the calling thread, so it must be called on the new thread; the
    // promise carries the result back to the test.
    std::promise<std::shared_ptr<kp::dispatch::RunLoop>> made;
    thread_ = std::thread([&made] {
      made.set_value(kp::dispatch::RunLoop::current());
      kp::dispatch::RunLoop::current()->run();
    });
    loop_ = made.get_future().get();
  }
  ~UserNotifyTest() override {
    // Stopping comes before joining, since the thread ends only when run() returns. Centers are
    // locals of the test bodies and are destroyed before this, while the loop still runs.
    loop_->stop();
    thread_.join();
  }

  fs::path spool() const {
    return kp::sysPath("/var/run/kiv-notifications") / std::to_string(::geteuid()) / kBundle;
  }

  // Adds the request and waits for its completion; the error text, if any.
  static std::optional<std::string> addAndWait(un::Center& center, un::Request request) {
    // Must be called from the test's thread: on the loop it would block the very thread that has
    // to run the completion. The wait also keeps the promise alive for the lambda's reference.
    std::promise<std::optional<std::string>> done;
    center.add(std::move(request), [&done](std::optional<std::string> error) { done.set_value(error); });
    return done.get_future().get();
  }

  // Gives the exit status and the output of a separate process, so what it sees of a notification
  // has to come from the files.
  static std::pair<int, std::string> runTool(const std::vector<std::string>& args) {
    const auto result = kp::process::runTool(kiv::test::builtProgram("kiv-notify").string(), args, false,
                                             std::chrono::seconds(20));
    return {result.status, result.output};
  }

  kiv::test::ScopedHome home_;
  kiv::test::TempDir temp_;
  std::thread thread_;
  std::shared_ptr<kp::dispatch::RunLoop> loop_;
};

TEST_F(UserNotifyTest, DeliveredRequestsAreListedReplacedAndRemoved) {
  un::Center center(kBundle, loop_);
  auto recorder = std::make_shared<Recorder>();
  center.setDelegate(recorder);
  const fs::path image = temp_ / "caution";
  std::ofstream(image) << "png";
  // The empty identifier is a valid one and is stored as n-.json. The quotes in the body check
  // that the text survives the JSON escaping both ways.
  un::Request first{"", {"Title one", "Body \"one\"", true, "", {{"", image.string(), "public.png"}}}};
  ASSERT_EQ(addAndWait(center, first), std::nullopt);
  // The system owns an attachment once it is added: the caller's file is gone.
  EXPECT_FALSE(fs::exists(image));
  // The slash and the space need escaping: the file is n-group%2F1%20x.json, where a raw slash
  // would point into a subfolder.
  ASSERT_EQ(addAndWait(center, {"group/1 x", {"Grouped", "two", false, "cat", {}}}), std::nullopt);

  auto [status, text] = runTool({"list"});
  ASSERT_EQ(status, 0) << text;
  auto listed = Json::parse(text);
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& n : listed) {
    EXPECT_EQ(n["bundle"], kBundle);
    if (n["identifier"] == "") {
      EXPECT_EQ(n["title"], "Title one");
      EXPECT_EQ(n["body"], "Body \"one\"");
      EXPECT_TRUE(n["sound"].get<bool>());
      ASSERT_EQ(n["attachments"].size(), 1u);
      EXPECT_EQ(n["attachments"][0]["type"], "public.png");
    } else {
      EXPECT_EQ(n["identifier"], "group/1 x");
      EXPECT_EQ(n["category"], "cat");
    }
  }

  // The same identifier replaces the earlier request and its attachment.
  ASSERT_EQ(addAndWait(center, {"", {"Title two", "", false, "", {}}}), std::nullopt);
  auto delivered = center.deliveredNotifications();
  ASSERT_EQ(delivered.size(), 2u);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(spool())) {
    ++files;
  }
  // The two files are n-.json and n-group%2F1%20x.json. A leftover n-.attachment-0 from the
  // replaced request would make three.
  EXPECT_EQ(files, 2u);
  center.removeDeliveredNotifications({"group/1 x"});
  delivered = center.deliveredNotifications();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].content.title, "Title two");
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(recorder->mutex);
    // Two first deliveries and one replacement: replacing a request is presented again like a new
    // one.
    return recorder->presented.size() == 3;
  }));
}

TEST_F(UserNotifyTest, ClicksReachTheDelegateOnTheLoopOnlyForDeliveredNotifications) {
  un::Center center(kBundle, loop_);
  ASSERT_EQ(addAndWait(center, {"problem_items42", {"t", "b", false, "", {}}}), std::nullopt);
  // A click made before the delegate is set waits for it.
  EXPECT_EQ(runTool({"click", "problem_items42"}).first, 0);
  auto recorder = std::make_shared<Recorder>();
  center.setDelegate(recorder);
  // No new file arrives after setDelegate, so this click can come only from the look at the spool
  // that setDelegate posts to the loop.
  ASSERT_TRUE(waitUntil([&] { return recorder->responseCount() == 1; }));
  EXPECT_EQ(runTool({"click", "problem_items42", "button_id", "--bundle", kBundle}).first, 0);
  ASSERT_TRUE(waitUntil([&] { return recorder->responseCount() == 2; }));
  {
    std::lock_guard<std::mutex> lock(recorder->mutex);
    EXPECT_EQ(recorder->responses[0].requestIdentifier, "problem_items42");
    EXPECT_EQ(recorder->responses[0].actionIdentifier, un::kDefaultActionIdentifier);
    EXPECT_EQ(recorder->responses[1].actionIdentifier, "button_id");
  }
  // An unknown identifier gives 1, while a click without an identifier is a bad command line and
  // gives 2.
  EXPECT_EQ(runTool({"click", "never_shown"}).first, 1);
  EXPECT_EQ(runTool({"click"}).first, 2);

  // A response that arrives after its notification was removed is dropped. (Responding first
  // would race the center, which may take the response before the removal.)
  center.removeDeliveredNotifications({"problem_items42"});
  // Written through a second Spool on the same folder, because the tool would refuse an identifier
  // that is no longer delivered.
  un::Spool(kBundle).respond({"problem_items42", "late"});
  ASSERT_TRUE(
      waitUntil([&] { return !fs::exists(spool() / (un::spoolStem("problem_items42") + ".response")); }));
  // The file vanishes before the delegate would be called, so its absence alone proves nothing.
  // Passing an empty task through the loop waits for the running callback to end, after which the
  // count is final.
  loop_->performAndWait([] {});
  EXPECT_EQ(recorder->responseCount(), 2u);
}

TEST_F(UserNotifyTest, TheSpoolIsPrivateNeverFollowsLinksAndHonoursDenial) {
  const fs::path user = kp::sysPath("/var/run/kiv-notifications") / std::to_string(::geteuid());
  fs::create_directories(user);
  ::chmod(user.c_str(), 0755);
  // The user's folder exists with mode 0755 at this point, so opening the spool has to tighten it,
  // not just create it.
  const un::Spool made(kBundle);
  struct stat st {};
  ASSERT_EQ(::stat(user.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(spool().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The target is a real folder, so following the link would find something to open; the refusal
  // comes from the link itself.
  fs::create_symlink(temp_.path(), user / "com.example.linked");
  EXPECT_THROW(un::Spool("com.example.linked"), std::runtime_error);
  // One name for each rule: empty, climbing out of the parent, and more than one component.
  for (const char* bad : {"", "..", "a/b"}) {
    EXPECT_THROW(un::Spool{bad}, std::invalid_argument) << bad;
  }

  // An empty file is enough, as only the name is looked for. It is made before the request, since
  // denial is read during the call.
  std::ofstream(spool() / "denied") << "";
  un::Center center(kBundle, loop_);
  std::promise<bool> granted;
  center.requestAuthorization(un::kOptionAlert | un::kOptionSound,
                              [&](bool ok, std::optional<std::string>) { granted.set_value(ok); });
  EXPECT_FALSE(granted.get_future().get());
  // The error comes back before anything is written, which is why the delivered list is still
  // empty afterwards.
  EXPECT_NE(addAndWait(center, {"x", {"t", "b", false, "", {}}}), std::nullopt);
  EXPECT_TRUE(center.deliveredNotifications().empty());
}

}  // namespace
