// The posture-check runner with checks of the test's own: the shape of its answers, the errors it
// reports per check and the requests it refuses whole; and the tool runner of the checks.
#include "submodules/kiv-device-trust/Classes/Shared/kivposturecheckrunner.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/defaults/prefs.h"
#include "platform/foundation/paths.h"
#include "submodules/kiv-device-trust/Classes/Shared/nstasktimeout.h"
#include "testing/support/testsupport.h"

namespace kiv::devicetrust {
namespace {

// Answers as scripted and remembers what it was asked.
class ScriptedCheck : public KIVPostureCheckItem {
 public:
  // An error code makes the check leave an error and still return `answer`, which lets a test
  // combine true with an error.
  ScriptedCheck(bool answer, std::optional<std::int64_t> errorCode = std::nullopt,
                std::vector<std::string> required = {})
      : answer_(answer), errorCode_(errorCode), required_(std::move(required)) {}
  bool runCheckWithParameters(const Json& parameters, ErrorSlot error) override {
    // The parameters are recorded before anything else, so an empty `asked` proves that the check
    // never ran.
    asked.push_back(parameters);
    if (errorCode_) {
      SetPostureCheckError(error, *errorCode_, "scripted failure");
    }
    return answer_;
  }
  std::vector<std::string> requiredParameters() const override { return required_; }
  std::vector<Json> asked;

 private:
  bool answer_;
  std::optional<std::int64_t> errorCode_;
  std::vector<std::string> required_;
};

// Keeps each message as its numeric level, a space and the text, so an error reads "3 Error: ...".
class Recorder : public KIVDTLogHelper {
 public:
  void logMessage(const std::string& message, int level, const char*, const char*, std::int32_t) override {
    lines.push_back(std::to_string(level) + " " + message);
  }
  std::vector<std::string> lines;
};

// The checks and the log are declared before the runner because members are initialized in that
// order and the runner's initializer copies their pointers.
struct PostureRunner : ::testing::Test {
  test::ScopedHome home;
  std::shared_ptr<ScriptedCheck> yes = std::make_shared<ScriptedCheck>(true);
  std::shared_ptr<ScriptedCheck> no = std::make_shared<ScriptedCheck>(false);
  std::shared_ptr<ScriptedCheck> yesWithError = std::make_shared<ScriptedCheck>(true, 4);
  std::shared_ptr<ScriptedCheck> needsSha1 =
      std::make_shared<ScriptedCheck>(true, std::nullopt, std::vector<std::string>{"sha1"});
  std::shared_ptr<Recorder> log = std::make_shared<Recorder>();
  KIVPostureCheckRunner runner{
      "mac",
      {{"yes", yes}, {"no", no}, {"yesWithError", yesWithError}, {"certificatePresent", needsSha1}},
      log};

  Json answer(const std::string& document) {
    // Parsing without exceptions turns an answer that is not JSON into a discarded value, which
    // the next line reports as a test failure.
    const Json parsed = Json::parse(runner.runPostureCheckFromDocument(document), nullptr, false);
    EXPECT_FALSE(parsed.is_discarded());
    return parsed;
  }
};

TEST_F(PostureRunner, AnswersEachCheckInOrderAndTheirConjunction) {
  // The runner is named "mac", so a list under "windows" is ignored and the request counts as
  // having no checks.
  const Json empty = answer(R"({"windows": []})");
  EXPECT_EQ(empty["checks"], Json::array());
  EXPECT_EQ(empty["pass"], true);
  EXPECT_EQ(empty["metrics"]["total_ms"], 0.0);
  EXPECT_EQ(empty["metrics"]["details"], Json::array());

  // The six elements take different paths in turn: a pass, an unknown type, a missing parameter, a
  // plain false, true with an error, and no type at all.
  const Json all = answer(R"({"mac": [{"type": "yes", "extra": [1, 2]}, {"type": "frob", "x": 1},
      {"type": "certificatePresent"}, {"type": "no"}, {"type": "yesWithError"}, {"x": 2}]})");
  const Json& checks = all["checks"];
  ASSERT_EQ(checks.size(), 6u);
  // Ordered JSON objects compare member by member in order, so this also pins that "pass" is
  // appended after the members of the request.
  EXPECT_EQ(checks[0], (Json{{"type", "yes"}, {"extra", {1, 2}}, {"pass", true}}));
  EXPECT_EQ(checks[1], (Json{{"type", "frob"}, {"x", 1}, {"error", "Unknown posture check type: frob."}}));
  EXPECT_EQ(checks[2]["error"],
            "Required parameter \"sha1\" missing from check type \"certificatePresent\".");
  EXPECT_EQ(checks[3]["pass"], false);
  // A YES with an error left is reported as the error.
  EXPECT_EQ(checks[4]["error"], "scripted failure");
  // An entry carries either "error" or "pass", never both.
  EXPECT_FALSE(checks[4].contains("pass"));
  EXPECT_EQ(checks[5]["error"], "Unknown posture check type: (null).");
  EXPECT_EQ(all["pass"], false);
  ASSERT_EQ(all["metrics"]["details"].size(), 6u);
  EXPECT_EQ(all["metrics"]["details"][1]["check"]["type"], "frob");
  // The duration is stored as a double, so it stays a float in the JSON text even when it is a
  // whole number.
  EXPECT_TRUE(all["metrics"]["details"][0]["check"]["total_ms"].is_number_float());
  // The check that misses a member never ran; a failing check does not stop the later ones.
  EXPECT_TRUE(needsSha1->asked.empty());
  EXPECT_EQ(yesWithError->asked.size(), 1u);
  // A null satisfies the required parameter, because only the presence of "sha1" is tested before
  // the check runs.
  EXPECT_EQ(answer(R"({"mac": [{"type": "certificatePresent", "sha1": null}]})")["pass"], true);
  EXPECT_EQ(answer(R"({"mac": [{"type": "yes"}]})")["pass"], true);
}

TEST_F(PostureRunner, IdentityParametersRouteTheWholeDocument) {
  std::filesystem::create_directories(kp::sysPath("/etc/kiv"));
  // The spaces around the serial number are deliberate: the answer below must carry it trimmed.
  std::ofstream(kp::sysPath("/etc/kiv/volumes.json")) << R"({"volumes": [], "serialNumber": " C02XYZ "})";
  const Json both = answer(R"({"mac": [{"type": "yes"}], "identity_params": ["DEVICE_ID", "other",
                                                                               "device_serial_number"]})");
  // The members follow the order of the request, the upper-case name comes back in lower case and
  // "other" is dropped. No id has been stored yet, so "device_id" is empty.
  EXPECT_EQ(both["identity_params"], (Json{{"device_id", ""}, {"device_serial_number", "C02XYZ"}}));
  EXPECT_TRUE(both["metrics"]["total_ms"].is_number());
  EXPECT_FALSE(both.contains("checks"));
  // The "mac" list in the same document is ignored, so its check must not have been asked.
  EXPECT_TRUE(yes->asked.empty());
  // The same runner must see an id stored after its first answer, so the value is read again for
  // each request.
  kp::prefs::setValue("deviceId", kp::Value(std::string("D-1")), "com.kiv.deviceId");
  EXPECT_EQ(answer(R"({"identity_params": ["device_id"]})")["identity_params"], (Json{{"device_id", "D-1"}}));
}

TEST_F(PostureRunner, DocumentsOfTheWrongShapeGetAnErrorAnswerAlone) {
  // The expected text is a prefix, since a parse failure appends the parser's own details in
  // parentheses.
  const struct {
    const char* document;
    const char* error;  // the start of "error"
  } cases[] = {
      {"{", "The data couldn't be read because it isn't in the correct format."},
      {"", "The data couldn't be read because it isn't in the correct format."},
      {"[1]", "The request is not a JSON object."},
      {"\"mac\"", "The request is not a JSON object."},
      {R"({"mac": {"type": "yes"}})", "The member \"mac\" is not an array."},
      {R"({"mac": [{"type": "yes"}, 7]})", "An element of \"mac\" is not an object."},
      {R"({"identity_params": "device_id"})", "The member \"identity_params\" is not an array of texts."},
      {R"({"identity_params": ["device_id", 1]})",
       "The member \"identity_params\" is not an array of texts."},
  };
  // Nested deeper than any request: refused before anything walks it (a recursive walk of
  // 100,000 levels would exhaust the stack).
  const std::string deep =
      R"({"mac": [{"type": "yes", "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}]}";
  // The outer object, the list and its element take three levels, so the 62nd inner bracket opens
  // level 65 and ends the count there.
  const Json tooDeep = answer(deep);
  EXPECT_EQ(tooDeep, (Json{{"error", "The request nests deeper than 64 levels."}}));
  const std::string deepIdentity =
      R"({"identity_params": [], "x": )" + std::string(100000, '{') + std::string(100000, '}') + "}";
  // A run of opening braces is not valid JSON either, so getting the nesting message shows that
  // the count comes before the parser.
  EXPECT_EQ(answer(deepIdentity)["error"], "The request nests deeper than 64 levels.");
  for (const auto& c : cases) {
    const Json refused = answer(c.document);
    ASSERT_TRUE(refused.is_object()) << c.document;
    // One member means the refusal carries no "checks", "pass" or "metrics" beside the error.
    EXPECT_EQ(refused.size(), 1u) << c.document;
    EXPECT_EQ(refused.value("error", std::string()).rfind(c.error, 0), 0u)
        << c.document << ": " << refused.dump();
  }
  // One of the cases lists a valid "yes" before the bad element 7, so this also proves that
  // validation precedes the first run.
  EXPECT_TRUE(yes->asked.empty());
  EXPECT_NE(std::find(log->lines.begin(), log->lines.end(), "3 Error: The request is not a JSON object."),
            log->lines.end());
}

TEST(PostureTools, OnlyAToolThatEndsWellGivesItsOutput) {
  std::optional<PostureCheckError> error;
  // The text written to standard error must not appear in the result.
  EXPECT_EQ(NSTaskTimeout::runWithTimeout("/bin/sh", {"-c", "echo out; echo err >&2"}, 10, &error), "out\n");
  EXPECT_FALSE(error);
  // The tool prints before it fails, and that output must be discarded along with the run.
  EXPECT_EQ(NSTaskTimeout::runWithTimeout("/bin/sh", {"-c", "echo out; exit 1"}, 10, &error), std::nullopt);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, KIVPostureCheckErrorExitStatus);
  EXPECT_EQ(error->message(), "Task /bin/sh exited with status code 1.");
  // A successful run does not clear the slot, so it is emptied here to be sure that the next error
  // comes from the next run.
  error.reset();
  // The limit is 200 ms against a sleep of 30 seconds; a time-out shares its code with a non-zero
  // exit status.
  EXPECT_EQ(NSTaskTimeout::runWithTimeout("/bin/sleep", {"30"}, 0.2, &error), std::nullopt);
  EXPECT_EQ(error->code, KIVPostureCheckErrorExitStatus);
  error.reset();
  EXPECT_EQ(NSTaskTimeout::runWithTimeout("/no/such/tool", {}, 10, &error), std::nullopt);
  EXPECT_EQ(error->code, KIVPostureCheckErrorLaunchFailed);
  EXPECT_EQ(error->message().rfind("Error launching task /no/such/tool: ", 0), 0u);
  // The escape makes printf write the single byte 255, which cannot occur in UTF-8. The null slot
  // shows that a caller may decline the error.
  EXPECT_EQ(NSTaskTimeout::runWithTimeout("/bin/printf", {"\\377"}, 10, nullptr), std::nullopt);
}

}  // namespace
}  // namespace kiv::devicetrust
