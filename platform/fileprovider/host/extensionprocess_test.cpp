/*
 * Starts the kivfpext program with a fake extension module and checks what the calling side of the
 * link sees: replies, process status and restarts. A test writes a JSON script to a state file,
 * whose path travels in the domain's userInfo, and the fake follows it and logs the calls it
 * receives to a second file beside it. Tests then compare three sources: the reply of a call,
 * status() of the process, and that log. The script has to be on disk before a process starts, and
 * the log is read once a reply or a wait shows that the call has arrived.
 */
#include "platform/fileprovider/host/extensionprocess.h"

#include <signal.h>

#include <atomic>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "platform/fileprovider/control.h"
#include "platform/fileprovider/fileprovidertestsupport.h"
#include "platform/fileprovider/host/extensionhosts.h"
#include "platform/fileprovider/host/extensionserver.h"
#include "platform/fileprovider/host/linkcodec.h"
#include "platform/foundation/plist.h"
#include "platform/xpc/protocols.h"
#include "testing/support/testsupport.h"

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;
namespace host = fp::host;
namespace codec = fp::host::link;
using codec::Json;
using namespace std::chrono_literals;

namespace {

// Writes the value as eight bytes, lowest first, the form in which the fake gives pages and sync
// anchors: 2 becomes 02 followed by seven zero bytes, and 258 becomes 02 01 followed by six.
std::string pageMarker(std::int64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
  return bytes;
}

// What came back for one call, and how often the completion ran.
struct LinkAnswer {
  fp::client::Reply reply;
  // Shared with the completion itself, so the count goes on rising after the answer was taken and
  // a late second run can still be seen. Null in the answer that call() makes up on a timeout.
  std::shared_ptr<std::atomic<int>> runs;
};

class FakeExtensionFixture : public ::testing::Test {
 protected:
  FakeExtensionFixture() {
    domain_.identifier = "fake.domain";
    domain_.displayName = "Fake";
    // The fake runs in another process, so the domain handed to it is what tells it where its
    // script lies.
    domain_.userInfo["fpfakeState"] = statePath().string();
  }

  fs::path statePath() const { return dir_.path() / "fake.json"; }
  static fs::path module() { return kiv::test::builtProgram("kiv_fpfake.so"); }
  static fs::path kivfpext() { return kiv::test::builtProgram("kivfpext"); }
  // Restart delays between 10 and 40 ms keep the tests with several launches short; the other
  // limits stay at the defaults of LaunchPolicy unless a test sets them.
  static host::LaunchPolicy quickPolicy() {
    host::LaunchPolicy policy;
    policy.firstDelay = 10ms;
    policy.maxDelay = 40ms;
    return policy;
  }

  // Replaces the earlier script. The stream is a temporary that closes at the end of the
  // statement, so the text is in the file before the next statement can start a process.
  void script(const Json& json) { std::ofstream(statePath()) << json.dump(); }

  std::unique_ptr<host::ExtensionProcess> start(const Json& json, fs::path which = module(),
                                                host::LaunchPolicy policy = quickPolicy()) {
    // Written before the process object exists, so that no launch can come ahead of its script.
    script(json);
    return std::make_unique<host::ExtensionProcess>(kivfpext(), std::move(which), domain_, policy);
  }

  // Returns at once, which lets a test have several calls under way. The promise and the counter
  // are owned by the completion, so they outlast this function.
  std::future<LinkAnswer> send(host::ExtensionLink& link, const std::string& op, Json args) {
    auto promise = std::make_shared<std::promise<LinkAnswer>>();
    auto runs = std::make_shared<std::atomic<int>>(0);
    link.call(op, std::move(args), [promise, runs](fp::client::Reply reply) {
      // Every run is counted but the first alone fills the promise: a second set_value would throw
      // inside the link's callback, while a count of 2 fails the test that looks at it.
      if (runs->fetch_add(1) == 0) {
        promise->set_value(LinkAnswer{std::move(reply), runs});
      }
    });
    return promise->get_future();
  }

  // Waits for the answer up to the test timeout. On a timeout the test is marked failed and gets
  // an error from the domain "test", so that it goes on instead of hanging on a lost reply.
  LinkAnswer call(host::ExtensionLink& link, const std::string& op, Json args = Json::object()) {
    auto future = send(link, op, std::move(args));
    if (future.wait_for(kiv::test::kWaitTimeout) != std::future_status::ready) {
      ADD_FAILURE() << op << " was never answered";
      return LinkAnswer{fp::client::Reply{nullptr, fp::Error{"test", 0, "timeout"}}, nullptr};
    }
    return future.get();
  }

  Json result(host::ExtensionLink& link, const std::string& op, Json args = Json::object()) {
    const LinkAnswer answer = call(link, op, std::move(args));
    // The text after << is evaluated only when the check fails, so the error is not dereferenced
    // when there is none.
    EXPECT_FALSE(answer.reply.error) << op << ": " << answer.reply.error->description;
    return answer.reply.result;
  }

  // The calls the fake recorded, by operation.
  std::vector<Json> recorded(const std::string& op) const {
    // The log holds one JSON object per line in the order of arrival. With no file yet the loop
    // reads nothing and the list is empty, which is what waitUntil() callers rely on while they
    // poll.
    std::ifstream in(statePath().string() + ".calls");
    std::vector<Json> calls;
    for (std::string line; std::getline(in, line);) {
      // Parsing without exceptions turns a line that is still being written into a discarded
      // value, which is no object and is skipped until the next poll.
      const Json call = Json::parse(line, nullptr, false);
      if (call.is_object() && call.value("op", "") == op) {
        calls.push_back(call);
      }
    }
    return calls;
  }

  kiv::test::ScopedHome home_;
  // Declared ahead of runtimeEnv_, whose initializer reads its path: members are built in the
  // order of declaration and destroyed in reverse, so the variable is restored before the
  // directory goes.
  kiv::test::TempDir runtime_;
  // No daemon answers there: the extension finds no manager unless a test starts one.
  kiv::test::ScopedEnv runtimeEnv_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  kiv::test::TempDir dir_;
  fp::Domain domain_;
};

// The files stand in reverse order of name, so that a sorted listing cannot come out right by
// chance. The folder "sub" lies under id-a and must stay out of the root's pages.
Json treeOfFive() {
  Json items = Json::array();
  for (const char* name : {"e", "d", "c", "b", "a"}) {
    items.push_back({{"identifier", std::string("id-") + name}, {"filename", name}, {"size", 3}});
  }
  items.push_back({{"identifier", "sub"}, {"filename", "sub"}, {"folder", true}, {"parent", "id-a"}});
  return Json{{"items", items}};
}

using ExtensionProcessServing = FakeExtensionFixture;

TEST_F(ExtensionProcessServing, LooksUpCreatesAndEnumeratesInPages) {
  auto process = start(treeOfFive());

  // The codec turns the reply back into an item, so the lookups also check that an item survives
  // the way through JSON.
  const Json item = result(*process, "item", {{"identifier", "id-c"}});
  EXPECT_EQ(codec::itemFromJson(item)->filename(), "c");
  const LinkAnswer missing = call(*process, "item", {{"identifier", "nope"}});
  ASSERT_TRUE(missing.reply.error);
  EXPECT_EQ(missing.reply.error->code, fp::code::kNoSuchItem);

  const std::uint64_t root =
      result(*process, "enumerator", {{"container", fp::kRootContainerItemIdentifier}})["enumerator"];
  const std::uint64_t anchorBefore = 0;
  std::vector<std::string> names;
  std::vector<std::optional<std::string>> markers;
  Json page = codec::bytesToJson(fp::initialPageSortedByName());
  // With two items a page the five names arrive as a b, c d and e, with the markers 2, 4 and none.
  // The third round therefore sets page to null and ends the loop; the limit of 5 stops a listing
  // that would hand out markers forever.
  for (int i = 0; i < 5 && !page.is_null(); ++i) {
    const auto listed = codec::pageResultFromJson(
        result(*process, "enumerateItems", {{"enumerator", root}, {"page", page}, {"suggestedPageSize", 2}}));
    for (const auto& entry : listed.items) {
      names.push_back(entry->filename());
    }
    markers.push_back(listed.nextPage);
    page = listed.nextPage ? codec::bytesToJson(*listed.nextPage) : Json();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(markers, (std::vector<std::optional<std::string>>{pageMarker(2), pageMarker(4), std::nullopt}));

  const auto created = codec::itemResultFromJson(result(
      *process, "createItem",
      {{"template",
        codec::toJson(*codec::itemFromJson(
            {{"identifier", "new"}, {"parent", fp::kRootContainerItemIdentifier}, {"filename", "f"}}))},
       {"fields", fp::field::kFilename},
       {"contents", nullptr},
       {"options", 0}}));
  // The identifier in the template is a proposal. What the extension returned is the one to
  // compare with later, as the check on the changes does.
  ASSERT_TRUE(created.item);
  EXPECT_EQ(created.item->filename(), "f");

  const auto changes = codec::changesResultFromJson(
      result(*process, "enumerateChanges",
             {{"enumerator", root}, {"anchor", codec::bytesToJson(pageMarker(anchorBefore))}}));
  // Anchor 0 lies before the creation and the scripted items do not count as changes, so exactly
  // the new item is reported and the anchor moves from 0 to 1.
  ASSERT_EQ(changes.updated.size(), 1u);
  EXPECT_EQ(changes.updated[0]->itemIdentifier(), created.item->itemIdentifier());
  EXPECT_EQ(changes.anchor, pageMarker(1));
  // The fake stands at anchor 1, so 9 is one it has not given out, and it answers that the anchor
  // has expired.
  const LinkAnswer expired = call(*process, "enumerateChanges",
                                  {{"enumerator", root}, {"anchor", codec::bytesToJson(pageMarker(9))}});
  ASSERT_TRUE(expired.reply.error);
  EXPECT_EQ(expired.reply.error->code, fp::code::kSyncAnchorExpired);
  EXPECT_EQ(codec::bytesFromJson(result(*process, "currentSyncAnchor", {{"enumerator", root}}), 8, "anchor"),
            pageMarker(1));

  result(*process, "invalidateEnumerator", {{"enumerator", root}});
  // The loop above left page null. The server looks the enumerator up before it decodes the page,
  // so the answer is a missing enumerator and not a malformed request.
  const LinkAnswer gone = call(*process, "enumerateItems", {{"enumerator", root}, {"page", page}});
  ASSERT_TRUE(gone.reply.error);
  EXPECT_EQ(gone.reply.error->code, fp::code::kNoSuchItem);
  EXPECT_EQ(recorded("invalidateEnumerator").size(), 1u);
  // One launch for the whole test: an error in a reply is an ordinary answer and does not cost the
  // process its life.
  EXPECT_EQ(process->status().launches, 1u);
}

TEST_F(ExtensionProcessServing, ReachesTheOptionalRolesAndRefusesMalformedRequests) {
  auto process = start(treeOfFive());

  result(*process, "performAction", {{"action", "com.kiv.desktop.share"}, {"identifiers", {"id-a", "id-b"}}});
  const auto actions = recorded("performAction");
  // The call reaches the extension once and with both identifiers in the order given.
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0]["identifiers"], Json({"id-a", "id-b"}));

  // The three calls show that the suppression is kept in the extension between requests: off at
  // first, set, then read back as on.
  EXPECT_EQ(result(*process, "isInteractionSuppressed", {{"identifier", "move-out"}}), false);
  result(*process, "setInteractionSuppressed", {{"identifier", "move-out"}, {"suppressed", true}});
  EXPECT_EQ(result(*process, "isInteractionSuppressed", {{"identifier", "move-out"}}), true);

  // A service's endpoint is made in the extension's process and reaches its service from here.
  const Json services = result(*process, "serviceSources", {{"identifier", "id-a"}});
  ASSERT_EQ(services.size(), 1u) << services.dump();
  EXPECT_EQ(services[0]["name"], kp::xpc::kMarmoServiceName);
  const auto endpoint = kp::xpc::Endpoint::fromText(services[0].value("endpoint", ""));
  ASSERT_TRUE(endpoint) << services.dump();
  const auto answer = kp::xpc::MarmoServiceProxy::enumerate(*endpoint, "id-a");
  EXPECT_EQ(answer.data, R"({"container":"id-a"})");

  // Each refused before it reaches the extension, with a reply of its own.
  const std::vector<std::pair<std::string, Json>> malformed = {
      {"createItem",
       {{"template", {{"identifier", "x"}, {"parent", "2"}, {"filename", "a/b"}}},
        {"fields", 0},
        {"options", 0}}},
      {"createItem",
       {{"template", {{"identifier", "x"}, {"parent", "2"}, {"filename", "ok"}}},
        {"fields", 0},
        {"options", 0},
        {"contents", "relative/path"}}},
      {"item", Json::object()},
      {"deleteItem",
       {{"identifier", "id-a"}, {"baseVersion", {{"content", "!!"}, {"metadata", ""}}}, {"options", 0}}},
      {"performAction", {{"action", "x"}, {"identifiers", "id-a"}}},
  };
  // The cases are a file name with a slash, a relative contents path, a missing identifier, a
  // version that does not decode, and a text where an array of identifiers belongs. The server
  // turns each of these into the same code through its handler for CodecError.
  for (const auto& [op, args] : malformed) {
    const LinkAnswer answer = call(*process, op, args);
    ASSERT_TRUE(answer.reply.error) << op << " " << args.dump();
    EXPECT_EQ(answer.reply.error->code, fp::code::kFileWriteUnknown) << op;
  }
  // The server decodes the arguments before it makes the extension call, so a refused request
  // leaves no entry in the log.
  EXPECT_TRUE(recorded("createItem").empty());
  EXPECT_TRUE(recorded("deleteItem").empty());
  EXPECT_EQ(process->status().launches, 1u);
}

TEST_F(ExtensionProcessServing, AnswersDroppedAndScriptedWorkOnce) {
  Json json = treeOfFive();
  // For these operations the fake lets go of the completion or the observer without using it. The
  // server's Responder then answers from its destructor, which is where the unreachable error
  // comes from.
  json["drop"] = {"modifyItem", "enumerateItems"};
  json["errors"] = {
      {"deleteItem", {{"domain", fp::kFileProviderErrorDomain}, {"code", -1007}, {"description", "full"}}}};
  auto process = start(json);

  const Json item = codec::toJson(*codec::itemFromJson(result(*process, "item", {{"identifier", "id-a"}})));
  const LinkAnswer dropped = call(*process, "modifyItem",
                                  {{"item", item},
                                   {"baseVersion", codec::toJson(fp::ItemVersion{"1", "1"})},
                                   {"changedFields", fp::field::kFilename},
                                   {"options", 0}});
  ASSERT_TRUE(dropped.reply.error);
  EXPECT_EQ(dropped.reply.error->code, fp::code::kServerUnreachable);

  const std::uint64_t root =
      result(*process, "enumerator", {{"container", fp::kRootContainerItemIdentifier}})["enumerator"];
  const LinkAnswer droppedObserver =
      call(*process, "enumerateItems", {{"enumerator", root}, {"page", codec::bytesToJson(pageMarker(0))}});
  ASSERT_TRUE(droppedObserver.reply.error);
  EXPECT_EQ(droppedObserver.reply.error->code, fp::code::kServerUnreachable);

  const LinkAnswer refused = call(*process, "deleteItem",
                                  {{"identifier", "id-a"},
                                   {"baseVersion", codec::toJson(fp::ItemVersion{"1", "1"})},
                                   {"options", fp::deleteoption::kRecursive}});
  ASSERT_TRUE(refused.reply.error);
  // Domain, code and description have to arrive unchanged: the link carries the extension's own
  // error and does not replace it with one of its own.
  EXPECT_EQ(*refused.reply.error, (fp::Error{fp::kFileProviderErrorDomain, -1007, "full"}));

  // Late second answers would show here.
  std::this_thread::sleep_for(100ms);
  // The pause comes before the counters are read, since a count taken straight after the first
  // answer would miss a duplicate that is still on its way.
  for (const LinkAnswer* answer : {&dropped, &droppedObserver, &refused}) {
    EXPECT_EQ(answer->runs->load(), 1);
  }
}

TEST_F(ExtensionProcessServing, LoadsTheModuleOfABundleAsItsMainBundle) {
  // The module lies in Contents/MacOS and the plist names it as the executable, so the host gets
  // the bundle's directory and has to find the module through the plist.
  const fs::path bundle = dir_.path() / "Fake.appex";
  fs::create_directories(bundle / "Contents" / "MacOS");
  fs::copy_file(module(), bundle / "Contents" / "MacOS" / "fake.so");
  kiv::platform::writePlistAtomic(
      bundle / "Contents" / "Info.plist",
      {{"CFBundleIdentifier", kiv::platform::Value(std::string("com.kiv.test.fake"))},
       {"CFBundleExecutable", kiv::platform::Value(std::string("fake.so"))}});
  auto process = start(treeOfFive(), bundle);
  EXPECT_EQ(codec::itemFromJson(result(*process, "item", {{"identifier", "id-d"}}))->filename(), "d");
  const auto init = recorded("init");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["bundle"], "com.kiv.test.fake");
  EXPECT_EQ(init[0]["bundlePath"], bundle.string());
  EXPECT_EQ(init[0]["mainBundle"], bundle.string());

  // A bundle whose module is missing is a failed start, said so.
  fs::remove(bundle / "Contents" / "MacOS" / "fake.so");
  // The first process has its module mapped already, so removing the file concerns this new start
  // alone.
  auto broken = start(treeOfFive(), bundle);
  EXPECT_TRUE(call(*broken, "item", {{"identifier", "id-d"}}).reply.error);
  // Read after the call was answered, by which time the failed start is recorded; the exit code
  // and the text tell this failure from the other ways to fail at the start.
  const auto status = broken->status();
  EXPECT_TRUE(status.gaveUp);
  EXPECT_EQ(status.lastExit, host::exitcode::kModuleNotLoaded);
  EXPECT_NE(status.lastError.find("holds no extension module"), std::string::npos) << status.lastError;
}

TEST_F(ExtensionProcessServing, CarriesMessagesLargerThanTheSocketsHoldBothWays) {
  Json items = Json::array();
  for (int i = 0; i < 1500; ++i) {
    items.push_back({{"identifier", "item-" + std::to_string(i)}, {"filename", "file-" + std::to_string(i)}});
  }
  auto process = start(Json{{"items", items}});
  const std::uint64_t root =
      result(*process, "enumerator", {{"container", fp::kRootContainerItemIdentifier}})["enumerator"];
  Json identifiers = Json::array();
  // In compact JSON an entry takes 15 bytes for identifier-0 and 19 for identifier-24999, with
  // quotes and comma, which makes about 464,000 bytes for the list.
  for (int i = 0; i < 25'000; ++i) {
    identifiers.push_back("identifier-" + std::to_string(i));
  }
  // Requests of about 450 KB go out while pages of about as much come back.
  std::vector<std::future<LinkAnswer>> answers;
  // Nothing waits between the sends, so large messages are under way in both directions together.
  // A side that stopped reading while it wrote would block here, and with it the other side.
  for (int i = 0; i < 2; ++i) {
    answers.push_back(send(*process, "performAction", {{"action", "bulk"}, {"identifiers", identifiers}}));
    answers.push_back(send(
        *process, "enumerateItems",
        {{"enumerator", root}, {"page", codec::bytesToJson(pageMarker(0))}, {"suggestedPageSize", 1500}}));
  }
  for (std::size_t i = 0; i < answers.size(); ++i) {
    ASSERT_EQ(answers[i].wait_for(kiv::test::kWaitTimeout), std::future_status::ready);
    const LinkAnswer answer = answers[i].get();
    ASSERT_FALSE(answer.reply.error) << answer.reply.error->description;
    // Actions and pages were sent in turn, so the odd positions hold the pages; a full count of
    // 1500 shows that none was cut short.
    if (i % 2 == 1) {
      EXPECT_EQ(codec::pageResultFromJson(answer.reply.result).items.size(), 1500u);
    }
  }
  EXPECT_EQ(recorded("performAction").size(), 2u);
  EXPECT_EQ(process->status().launches, 1u);
}

using ExtensionProcessFailures = FakeExtensionFixture;

TEST_F(ExtensionProcessFailures, AKilledProcessAnswersItsCallsOnceAndComesBackOnTheNextCall) {
  Json json = treeOfFive();
  // The fake logs the call and then leaves it open. The script stays in place for the next process
  // too, which is why the call after the kill asks for an enumerator and not for an item.
  json["hang"] = {"item"};
  auto process = start(json);
  auto first = send(*process, "item", {{"identifier", "id-a"}});
  auto second = send(*process, "item", {{"identifier", "id-b"}});
  // Both calls must have reached the extension before the kill, or the test might cover calls that
  // were still waiting to be sent.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return recorded("item").size() == 2; }));
  EXPECT_EQ(process->status().inFlight, 2u);
  const auto pid = process->status().pid;
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGKILL);

  for (auto* future : {&first, &second}) {
    ASSERT_EQ(future->wait_for(kiv::test::kWaitTimeout), std::future_status::ready);
    const LinkAnswer answer = future->get();
    ASSERT_TRUE(answer.reply.error);
    EXPECT_EQ(answer.reply.error->code, fp::code::kServerUnreachable);
    // Gives a second answer time to show up before the count is read.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(answer.runs->load(), 1);
  }
  // A death by signal is reported as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(process->status().lastExit, 128 + SIGKILL);
  EXPECT_EQ(process->status().inFlight, 0u);

  // A new process serves the next call.
  EXPECT_EQ(result(*process, "enumerator", {{"container", fp::kRootContainerItemIdentifier}})["enumerator"],
            1);
  // The enumerator number 1 just received comes from a fresh table, since numbering starts again
  // in a new process; the second launch and the other pid confirm it.
  const auto status = process->status();
  EXPECT_EQ(status.launches, 2u);
  EXPECT_FALSE(status.gaveUp);
  EXPECT_NE(status.pid, pid);
}

TEST_F(ExtensionProcessFailures, AProcessThatBreaksTheProtocolIsEndedAndReplaced) {
  Json json = treeOfFive();
  json["garble"] = {"item"};
  auto process = start(json);
  // The test sends no signal itself. Unreadable bytes on the link make the host end the process,
  // so the open call is answered as unreachable and the exit shows SIGKILL.
  const LinkAnswer garbled = call(*process, "item", {{"identifier", "id-a"}});
  ASSERT_TRUE(garbled.reply.error);
  EXPECT_EQ(garbled.reply.error->code, fp::code::kServerUnreachable);
  EXPECT_EQ(process->status().lastExit, 128 + SIGKILL);
  EXPECT_EQ(result(*process, "enumerator", {{"container", fp::kRootContainerItemIdentifier}})["enumerator"],
            1);
  EXPECT_EQ(process->status().launches, 2u);
}

TEST_F(ExtensionProcessFailures, ACrashLoopEndsInGivingUp) {
  Json json = treeOfFive();
  json["crash"] = {"performAction"};
  host::LaunchPolicy policy = quickPolicy();
  policy.maxLaunches = 3;
  auto process = start(json, module(), policy);
  // The first three calls each start a process that aborts on them. The limit of 3 is then used
  // up, so calls four and five are answered without a launch, and the log holds three entries for
  // five calls.
  for (int i = 0; i < 5; ++i) {
    const LinkAnswer answer = call(*process, "performAction", {{"action", "a"}, {"identifiers", {"id-a"}}});
    ASSERT_TRUE(answer.reply.error);
    EXPECT_EQ(answer.reply.error->code, fp::code::kServerUnreachable);
  }
  const auto status = process->status();
  EXPECT_EQ(status.launches, 3u);
  EXPECT_TRUE(status.gaveUp);
  EXPECT_EQ(status.lastExit, 128 + SIGABRT);
  EXPECT_EQ(recorded("performAction").size(), 3u);
  // Given up: answered without a new start.
  EXPECT_TRUE(call(*process, "item", {{"identifier", "id-a"}}).reply.error);
  EXPECT_EQ(process->status().launches, 3u);
}

TEST_F(ExtensionProcessFailures, StartUpFailuresAreRecordedWithoutARespawnLoop) {
  struct Case {
    const char* name;
    bool badAbi;
    Json script;
    int exit;
    const char* error;
    // Long enough to play no part in the cases that fail by themselves; the case that hangs sets
    // 1500 ms, so that there the time limit is what ends the start.
    std::chrono::milliseconds readyTimeout = 30s;
  };
  const std::vector<Case> cases = {
      {"module of another ABI", true, treeOfFive(), host::exitcode::kAbiMismatch,
       "speaks extension ABI version 999"},
      {"domain without a manager", false, Json{{"requireManager", true}}, 128 + SIGABRT,
       "Enumerator object for materialized set could not be created"},
      {"extension never created", false, Json{{"hangAtStart", true}}, 128 + SIGKILL,
       "the extension did not start in time", 1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host::LaunchPolicy policy = quickPolicy();
    policy.readyTimeout = c.readyTimeout;
    auto process =
        start(c.script, c.badAbi ? kiv::test::builtProgram("kiv_fpfake_badabi.so") : module(), policy);
    // Three calls against one launch: a process that fails before it is ready is given up at once,
    // unlike one that crashes later, which is started again up to the limit.
    for (int i = 0; i < 3; ++i) {
      const LinkAnswer answer = call(*process, "item", {{"identifier", "id-a"}});
      ASSERT_TRUE(answer.reply.error);
      EXPECT_EQ(answer.reply.error->code, fp::code::kServerUnreachable);
    }
    const auto status = process->status();
    EXPECT_EQ(status.launches, 1u);
    EXPECT_TRUE(status.gaveUp);
    // An exit code of the host program, an abort inside the extension, or the SIGKILL sent when
    // the time limit has passed.
    EXPECT_EQ(status.lastExit, c.exit);
    EXPECT_NE(status.lastError.find(c.error), std::string::npos) << status.lastError;
  }
}

TEST_F(ExtensionProcessFailures, AStoppedProcessInvalidatesTheExtensionAndLeavesCleanly) {
  auto process = start(treeOfFive());
  result(*process, "enumerator", {{"container", fp::kRootContainerItemIdentifier}});
  // The test does not invalidate its enumerator. The server does so when it sees the link end,
  // then invalidates the extension and exits with 0, which is why both calls stand in the log
  // once.
  process->shutdown();
  EXPECT_EQ(process->status().lastExit, 0);
  EXPECT_EQ(recorded("invalidateEnumerator").size(), 1u);
  EXPECT_EQ(recorded("invalidate").size(), 1u);
  // A shut-down process is not started again by a later call, which gets an error instead of
  // waiting.
  const LinkAnswer after = call(*process, "item", {{"identifier", "id-a"}});
  ASSERT_TRUE(after.reply.error);
  EXPECT_EQ(after.reply.error->code, fp::code::kServerUnreachable);
}

}  // namespace

namespace {

class ExtensionHostsTest : public FakeExtensionFixture {
 protected:
  // The owner is the calling application, the same one the tests register a provider for, so that
  // hosts_ can find the module by the record's owner.
  fp::store::DomainRecord record() const {
    fp::store::DomainRecord record;
    record.domain = domain_;
    record.owner = fp::wire::callerApplication();
    return record;
  }
  // As a member of the derived class it is destroyed before the fixture's directories and
  // environment, which its processes use.
  host::ExtensionHosts hosts_{kivfpext(), quickPolicy()};
};

TEST_F(ExtensionHostsTest, AppliesTheRegistrationAndStops) {
  script(treeOfFive());
  // Without a registered module there is nothing to launch, and linkFor() says so with null; the
  // two checks cover no registration and one that names no module.
  EXPECT_EQ(hosts_.linkFor(record()), nullptr);
  fp::control::registerProvider(record().owner);
  EXPECT_EQ(hosts_.linkFor(record()), nullptr) << "a registration without a module";

  fp::control::registerProvider(record().owner, module());
  const auto link = hosts_.linkFor(record());
  ASSERT_NE(link, nullptr);
  // Asking again with nothing changed gives the same link, so the running process is kept and the
  // launch count stays at 1.
  EXPECT_EQ(hosts_.linkFor(record()), link);
  EXPECT_EQ(codec::itemFromJson(result(*link, "item", {{"identifier", "id-b"}}))->filename(), "b");
  EXPECT_EQ(hosts_.status(domain_.identifier).launches, 1u);

  // A registration made anew gives a new link; the old one is stopped.
  std::this_thread::sleep_for(10ms);
  fp::control::registerProvider(record().owner, module());
  const auto renewed = hosts_.linkFor(record());
  ASSERT_NE(renewed, nullptr);
  EXPECT_NE(renewed, link);
  // The test still holds the old link, so it can be called after the hosts replaced it; it answers
  // with an error and does not start its process again.
  EXPECT_EQ(call(*link, "item", {{"identifier", "id-b"}}).reply.error->code, fp::code::kServerUnreachable);

  Json hanging = treeOfFive();
  hanging["hang"] = {"item"};
  script(hanging);
  auto pending = send(*renewed, "item", {{"identifier", "id-a"}});
  // The log still holds the id-b lookup from the first link, and the call on the stopped link
  // added nothing, so the pending call is the second entry.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return recorded("item").size() == 2; }));
  // A domain disconnected (or reconnected) since the start needs an extension that knows it.
  auto disconnected = record();
  disconnected.domain.isDisconnected = true;
  // The changed flag alone is enough for a new process. The call still open on the old one is
  // answered as unreachable, not carried over.
  const auto relaunched = hosts_.linkFor(disconnected);
  ASSERT_NE(relaunched, nullptr);
  EXPECT_NE(relaunched, renewed);
  EXPECT_EQ(hosts_.linkFor(disconnected), relaunched);
  ASSERT_EQ(pending.wait_for(kiv::test::kWaitTimeout), std::future_status::ready);
  EXPECT_EQ(pending.get().reply.error->code, fp::code::kServerUnreachable);
  // Going back to the connected record is a change again, so the link made for the disconnected
  // one is not reused.
  EXPECT_NE(hosts_.linkFor(record()), relaunched);

  pending = send(*hosts_.linkFor(record()), "item", {{"identifier", "id-a"}});
  ASSERT_TRUE(kiv::test::waitUntil([&] { return recorded("item").size() == 3; }));
  hosts_.stop(domain_.identifier);
  ASSERT_EQ(pending.wait_for(kiv::test::kWaitTimeout), std::future_status::ready);
  EXPECT_EQ(pending.get().reply.error->code, fp::code::kServerUnreachable);
  // After stop() there is no process left to report on for this domain, so the count reads 0 and
  // not that of the last process.
  EXPECT_EQ(hosts_.status(domain_.identifier).launches, 0u);
}

TEST_F(ExtensionHostsTest, GivesTheExtensionTheManagerOfARegisteredDomain) {
  // Started inside the fixture's own runtime directory. Without it the same script makes the
  // extension abort at its start, as the test of start-up failures shows.
  kiv::test::FileProviderDaemon daemon;
  script(Json{{"requireManager", true}});
  fp::control::registerProvider(record().owner, module());
  std::promise<std::optional<fp::Error>> added;
  fp::Manager::addDomain(domain_, [&](const std::optional<fp::Error>& error) { added.set_value(error); });
  // The domain must be known to the daemon before the extension asks for its manager. Waiting here
  // also keeps the promise alive until the callback, which refers to it, has run.
  ASSERT_EQ(added.get_future().get(), std::nullopt);

  const auto link = hosts_.linkFor(record());
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(result(*link, "enumerator", {{"container", fp::kRootContainerItemIdentifier}})["enumerator"], 1);
  EXPECT_FALSE(hosts_.status(domain_.identifier).gaveUp);
  // The daemon is local to the test while hosts_ is a member and lives longer, so the processes
  // are stopped here while their daemon is still there.
  hosts_.stopAll();
}

}  // namespace
