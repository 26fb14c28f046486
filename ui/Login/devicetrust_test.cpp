// The sign-in page's device-trust questions answered through a page of the headless web view:
// every error the checks report, in one table, with the machine described by the tools'
// stand-ins under a temporary platform root; and only the sign-in service's page hears them.
#include "ui/Login/devicetrust.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/defaults/prefs.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"
#include "platform/kivlogger/logrecorder.h"
#include "platform/launchd/launchdtestsupport.h"
#include "platform/process/openapplication.h"
#include "platform/security/codesigntestsupport.h"
#include "platform/ui/core/fakewebview.h"
#include "testing/support/testsupport.h"
#include "ui/IPC/kivuitestsupport.h"
#include "ui/Login/logincontroller.h"

namespace kiv::ui {
namespace {

namespace fs = std::filesystem;
namespace kpui = kiv::platform::ui;
using kiv::ui::test::runMainUntil;
using nlohmann::json;

// The address the page check compares with: a page passes by matching its scheme, host and port,
// while its path may differ, as /login does.
constexpr char kSignIn[] = "https://signin.example.test/api/oauth2/authorize";

// A sign-in page in a headless web view, with a machine described by JSON tables under the
// temporary root. A test sets the result a question script will give, calls the bridge, and then
// reads the scripts the view was asked to evaluate, or the log when no answer is due. The home is
// the first member, so it is in place before the others are made and goes away after them.
struct DeviceTrustPage : ::testing::Test {
  kiv::test::ScopedHome home;
  std::shared_ptr<kpui::FakeWebView> view = kpui::FakeWebView::create({});
  DeviceTrust bridge;
  DeviceTrust::PageCheck isSignInPage = [](const std::string& url) {
    return LoginController::isSignInServicePage(url, kSignIn);
  };

  // Refusals send no script, so the tests recognise them by their log lines.
  kiv::platform::kivlogger::LogRecorder log;

  // The directory must exist before a test writes its first table. Each test starts on a page the
  // check accepts.
  DeviceTrustPage() {
    kiv::test::installPlatformTools();
    fs::create_directories(kp::sysPath("/etc/kiv"));
    show("https://signin.example.test/login");
  }
  int timesLogged(const std::string& text) { return log.countContaining(text); }
  // Moves the main frame, which changes the address the bridge sees at its next check.
  void show(const std::string& url) {
    EXPECT_EQ(view->navigate({url, kpui::FrameTarget::mainFrame}), kpui::NavigationPolicy::allow);
  }
  // Replaces an earlier table of the same name. The stream is a temporary, closed at the end of
  // the statement, so the text is on disk before a check reads it.
  static void table(const char* name, const json& value) {
    std::ofstream(kp::sysPath(std::string("/etc/kiv/") + name)) << value.dump();
  }

  // Counts only scripts that begin with the receiver's call; rfind from position 0 can match
  // nowhere else. The question scripts are in the same list and are not counted.
  std::size_t answers(const std::string& receiver) const {
    std::size_t n = 0;
    for (const auto& script : view->evaluatedScripts()) {
      n += script.rfind(receiver + "(", 0) == 0 ? 1 : 0;
    }
    return n;
  }
  // The string the page's receiver got last: the script's one-element array, indexed.
  std::string lastAnswer(const std::string& receiver) const {
    // Searched from the back, so the newest call is found first.
    for (auto it = view->evaluatedScripts().rbegin(); it != view->evaluatedScripts().rend(); ++it) {
      if (it->rfind(receiver + "(", 0) == 0) {
        // From receiver(["x"][0]) the cut leaves ["x"][0]), and dropping the last four characters
        // leaves ["x"], which parses as an array of one string.
        const std::string inner = it->substr(receiver.size() + 1);
        EXPECT_EQ(inner.substr(inner.size() - 4), "[0])");
        return json::parse(inner.substr(0, inner.size() - 4)).at(0).get<std::string>();
      }
    }
    ADD_FAILURE() << receiver << " was never called";
    return {};
  }
  // Asks the page's requirements and waits for the answer.
  json ask(const json& requirements) {
    // Written out twice: the inner dump makes the requirements a text, the outer one makes that
    // text a JSON string, the form in which the bridge expects the script's result.
    view->setScriptResult(kDeviceTrustRequirementsScript, json(requirements.dump()).dump());
    // The count is taken before asking, so the wait ends on a new answer and not on one left from
    // an earlier question.
    const auto before = answers("window.deviceTrust.receiveResults");
    bridge.runDeviceTrustChecks(view, isSignInPage);
    EXPECT_TRUE(runMainUntil([&] { return answers("window.deviceTrust.receiveResults") > before; }));
    return json::parse(lastAnswer("window.deviceTrust.receiveResults"));
  }
};

// Every row prepares the machine, asks one check and compares the single entry that comes back.
// The rows share one fixture and run in order, so tables and removed tools stay as a row left them
// for the rows after it.
TEST_F(DeviceTrustPage, EveryErrorOfTheChecksReachesThePage) {
  // The agent is signed for OTHERTEAM1, while the row that looks for it demands KIVTEAM123.
  const auto wrongChain = kiv::test::makeCodeSigningChain("OTHERTEAM1");
  kiv::test::TempDir programs;
  // The process list is the machine's: a name of this test program's own, so that no other run of
  // this test (nor one of its agents still dying) is a second process of the name.
  const std::string agentName = "agentd" + std::to_string(::getpid());
  // The whole sentence is spelled out, because it has to name both the process and the unit
  // actually found.
  const std::string wrongUnit = "Process \"" + agentName +
                                "\" was found on the system, but it had an incorrect code signing "
                                "certificate (OTHERTEAM1).";
  // The copy gets the unique name and is signed before it starts, so the running process has the
  // wrong unit from the beginning.
  const fs::path agent = kiv::test::copyProgram(kiv::test::builtProgram("kiv-stubapp"), programs / agentName);
  kiv::test::signProgram(agent, "com.example.agentd", wrongChain, "OTHERTEAM1");
  const auto running = kp::process::spawnDetached({.argv = {agent.string()}});
  ASSERT_GT(running.pid, 0);
  // A process just spawned may not have a readable path yet; the rows begin once it has.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return kp::process::pathOf(running.pid).has_value(); }));

  const struct {
    const char* name;
    std::function<void()> machine;
    json check;
    const char* error;  // nullptr: "pass" true
  } cases[] = {
      {"0: no firewall state anywhere",
       [] {
         table("firewall.json", {{"output", ""}});
       },
       {{"type", "localFirewall"}},
       "Error getting firewall state."},
      {"the firewall on",
       [] {
         // Overwrites the table of the row before. This is the one row without an error, so it
         // also shows that a passing check makes the whole answer pass.
         table("firewall.json", {{"state", 1}});
       },
       {{"type", "localFirewall"}},
       nullptr},
      {"1: an unknown type", [] {}, {{"type", "frobnicate"}}, "Unknown posture check type: frobnicate."},
      {"3: a tool that fails",
       [] {
         // Here the tool runs and reports status 1. The next row deletes the tool itself, which
         // gives the launch error instead; the other way round, this row would have nothing to
         // run.
         table("directory.json", {{"status", 1}});
       },
       {{"type", "joinedToDomain"}, {"names", {"corp"}}},
       "Task /usr/sbin/dsconfigad exited with status code 1."},
      {"2: a tool that cannot run",
       [] { fs::remove(kp::sysPath("/usr/sbin/dsconfigad")); },
       {{"type", "joinedToDomain"}, {"names", {"corp"}}},
       "Error launching task /usr/sbin/dsconfigad: "},
      {"5: an empty keychain",
       [] {},
       {{"type", "certificatePresent"}, {"sha1", "AB CD"}},
       "Error loading certificates from keychain."},
      {"6: a missing parameter",
       [] {},
       {{"type", "certificatePresent"}},
       "Required parameter \"sha1\" missing from check type \"certificatePresent\"."},
      {"6: a process without a name",
       [] {},
       {{"type", "anyProcessRunning"}, {"processes", json::array({{{"signingCertificateSubjectOU", "X"}}})}},
       "Process name missing from process running check."},
      {"7: a version that is no text",
       [] {},
       {{"type", "minimumOSVersion"}, {"version", 13}},
       "Invalid version type in OS version check."},
      {"8: another signing unit",
       [] {},
       {{"type", "anyProcessRunning"},
        {"processes", json::array({{{"name", agentName}, {"signingCertificateSubjectOU", "KIVTEAM123"}}})}},
       wrongUnit.c_str()},
      {"11: a Check Point file without its state",
       [] {
         // The only volume is internal and not encrypted, so the disk alone gives no pass, and the
         // expected error comes from the status file written below.
         table("volumes.json", {{"volumes", json::array({{{"uuid", "D"},
                                                          {"path", "/Volumes/D"},
                                                          {"internal", true},
                                                          {"roles", json::array({"Data"})},
                                                          {"encrypted", false}}})}});
         const auto file = kp::sysPath("/Library/Application Support/Checkpoint/FDE/fdeencstatus.plist");
         // The folders have to be there before the file can be written into them.
         fs::create_directories(file.parent_path());
         kp::writePlistAtomic(file, {{"state", kp::Value(std::string("1"))}});
       },
       {{"type", "fullDiskEncryption"}},
       "Checkpoint encryption status file was not in the expected format."},
  };
  for (const auto& c : cases) {
    c.machine();
    // One check in each request, so a row's result cannot come from another row's check.
    const json answer = ask({{"mac", json::array({c.check})}});
    // An assertion that ends the test, because the next line takes entry 0.
    ASSERT_EQ(answer["checks"].size(), 1u) << c.name << ": " << answer.dump();
    const json& entry = answer["checks"][0];
    EXPECT_EQ(entry["type"], c.check["type"]) << c.name;
    if (c.error == nullptr) {
      EXPECT_EQ(entry["pass"], true) << c.name << ": " << entry.dump();
      EXPECT_EQ(answer["pass"], true) << c.name;
    } else {
      // Compares the beginning only, so the launch error may end in whatever reason the system
      // gives. An entry without an error reads as an empty text, which no expected message
      // matches.
      EXPECT_EQ(entry.value("error", std::string()).rfind(c.error, 0), 0u) << c.name << ": " << entry.dump();
      // A check that could not be carried out has no "pass" of its own, yet the whole answer must
      // still be false.
      EXPECT_FALSE(entry.contains("pass")) << c.name;
      EXPECT_EQ(answer["pass"], false) << c.name;
    }
  }
  ::kill(running.pid, SIGKILL);

  // A request of the wrong shape gets the runner's error answer, the page's receiver still called.
  view->setScriptResult(kDeviceTrustRequirementsScript, json("{\"mac\": 5}").dump());
  bridge.runDeviceTrustChecks(view, isSignInPage);
  // The eleven rows left one answer each, so this waits for the twelfth.
  ASSERT_TRUE(
      runMainUntil([&] { return answers("window.deviceTrust.receiveResults") == std::size(cases) + 1; }));
  EXPECT_EQ(lastAnswer("window.deviceTrust.receiveResults"),
            R"({"error":"The member \"mac\" is not an array."})");
}

// Covers both address checks: pages refused before they are asked, and a page that changes between
// the question and the answer. The end shows that a question without an answer does not hold up
// the next one.
TEST_F(DeviceTrustPage, OnlyTheSignInServicesPageHearsTheAnswers) {
  view->setScriptResult(kDeviceTrustRequirementsScript, json(R"({"mac": [{"type": "frobnicate"}]})").dump());
  view->setScriptResult(kIdentityParametersScript, R"({"identity_params": ["device_id"]})");
  // Each address differs from the sign-in service in one respect: the host, the scheme, or the
  // port.
  for (const char* elsewhere : {"https://evil.example.test/login", "http://signin.example.test/login",
                                "https://signin.example.test:444/login"}) {
    show(elsewhere);
    bridge.runDeviceTrustChecks(view, isSignInPage);
    bridge.runIdentityParametersCheck(view, isSignInPage);
  }
  // Not even the questions were evaluated, so the refusal comes before the page is read.
  EXPECT_TRUE(view->evaluatedScripts().empty());

  // The page leaves for another site while the checks run: the answers are not handed over.
  show("https://signin.example.test/login");
  // Both questions are asked while the page is still accepted. The move below comes before the
  // main loop runs, so the callbacks find the other address.
  bridge.runDeviceTrustChecks(view, isSignInPage);
  bridge.runIdentityParametersCheck(view, isSignInPage);
  show("https://evil.example.test/");
  // Two of each: the loop above already logged one refusal for this host, whose /login address
  // contains the text searched for, and the late refusal adds the second.
  ASSERT_TRUE(runMainUntil([&] {
    return timesLogged("Not answering the device-trust questions of https://evil.example.test/") == 2 &&
           timesLogged("Not answering the identity questions of https://evil.example.test/") == 2;
  }));
  // The two scripts are the two questions; no receiver was called.
  EXPECT_EQ(view->evaluatedScripts().size(), 2u);

  // A page without the objects gets nothing; the page's next question is answered after it.
  show("https://signin.example.test/login");
  // What a page without the object yields. The identity result set earlier still stands.
  view->setScriptResult(kDeviceTrustRequirementsScript, "null");
  bridge.runDeviceTrustChecks(view, isSignInPage);
  bridge.runIdentityParametersCheck(view, isSignInPage);
  // The identity question was asked second, so its answer shows that the device-trust callback has
  // had its turn before the zero below is checked.
  ASSERT_TRUE(runMainUntil([&] { return answers("window.identity.receiveResults") == 1; }));
  EXPECT_EQ(answers("window.deviceTrust.receiveResults"), 0u);
}

// Follows awkward text through both directions: values read from the machine, the quoting of the
// answer script, and parameters that are refused.
TEST_F(DeviceTrustPage, IdentityParametersAndTheAnswersQuoting) {
  // The serial number holds a quote, a backslash and a final line break. The first two must
  // survive to the page, while the line break is trimmed, as the expected value below shows.
  table("volumes.json", {{"volumes", json::array()}, {"serialNumber", "C02\"Q\\\n"}});
  kp::prefs::setValue("deviceId", kp::Value(std::string("DEV-42")), "com.kiv.deviceId");
  // One name is in capitals; the answer is expected under the lower-case key.
  view->setScriptResult(kIdentityParametersScript,
                        R"({"identity_params": ["device_serial_number", "DEVICE_ID"]})");
  bridge.runIdentityParametersCheck(view, isSignInPage);
  ASSERT_TRUE(runMainUntil([&] { return answers("window.identity.receiveResults") == 1; }));
  const json identity = json::parse(lastAnswer("window.identity.receiveResults"));
  EXPECT_EQ(identity["identity_params"],
            (json{{"device_serial_number", "C02\"Q\\"}, {"device_id", "DEV-42"}}));

  // A text with quotes, backslashes and line breaks reaches the page unchanged.
  const std::string tricky = "a\"b\\c\nd</script>\u2028";
  const std::string script = DeviceTrust::answerScript("window.deviceTrust.receiveResults", tricky);
  // Takes off the call's opening and the final [0]) by length, then parses the array left over and
  // compares its element with the original text.
  EXPECT_EQ(json::parse(script.substr(
                std::string("window.deviceTrust.receiveResults(").size(),
                script.size() - std::string("window.deviceTrust.receiveResults(").size() - 4))[0],
            tricky);

  // A non-ASCII parameter answers the empty text; an array is no request and gets no answer.
  view->setScriptResult(kIdentityParametersScript, R"({"identity_params": ["devïce_id"]})");
  bridge.runIdentityParametersCheck(view, isSignInPage);
  // The count is a running total: one answer from the first question above and one for this.
  ASSERT_TRUE(runMainUntil([&] { return answers("window.identity.receiveResults") == 2; }));
  EXPECT_EQ(lastAnswer("window.identity.receiveResults"), "");
  view->setScriptResult(kIdentityParametersScript, R"(["device_id"])");
  bridge.runIdentityParametersCheck(view, isSignInPage);
  // No answer will come to wait for, so the log line marks the end of the callback.
  ASSERT_TRUE(runMainUntil([&] { return timesLogged("Wrong parameter") == 1; }));
  EXPECT_EQ(answers("window.identity.receiveResults"), 2u);
  // Nor is an object nested far deeper than any request, which is never written out again.
  view->setScriptResult(
      kIdentityParametersScript,
      R"({"identity_params": [], "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}");
  bridge.runIdentityParametersCheck(view, isSignInPage);
  // The depth test gives null instead of an object, so this ends at the same log line as the array
  // did, now for the second time.
  ASSERT_TRUE(runMainUntil([&] { return timesLogged("Wrong parameter") == 2; }));
  EXPECT_EQ(answers("window.identity.receiveResults"), 2u);
}

}  // namespace
}  // namespace kiv::ui
