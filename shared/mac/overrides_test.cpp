/*
 * Runs the overrides end to end against a real config.plist in a temporary directory, which
 * KIV_GROUP_CONTAINER makes the group container. Each test builds parameters whose setters write
 * to local variables, writes the file, applies it and looks at what the setters received. The
 * 32-bit test also listens to the logger, so that refused values are checked by their warning
 * text.
 */
#include "shared/mac/overrides.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/paths.h"
#include "platform/kivlogger/kivlogger.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

TEST(OverridesTest, KeysOfTheParametersTypeApplyAndOthersLeaveThemAlone) {
  kiv::test::ScopedHome home;
  kiv::test::TempDir container;
  kiv::test::ScopedEnv env("KIV_GROUP_CONTAINER", container.path().string());
  bool marmo = false;
  // Empty optionals tell a setter that never ran from one that received some number.
  std::optional<std::int64_t> pageSize;
  std::optional<std::int64_t> batchSize;
  GenericOverrideParam<bool> marmoParam("EnableMarmoIPC", [&](const bool& v) { marmo = v; });
  GenericOverrideParam<std::int64_t> pageParam("FpeEnumerationPageSizeOverride",
                                               [&](const std::int64_t& v) { pageSize = v; });
  GenericOverrideParam<std::int64_t> batchParam("FpeEnumerationBatchSizeOverride",
                                                [&](const std::int64_t& v) { batchSize = v; });
  const std::vector<OverrideParam*> params = {&marmoParam, &pageParam, &batchParam};

  // No file: nothing applies.
  applyOverridesFromSandboxedPlist(params);
  EXPECT_FALSE(marmo || pageSize || batchSize);

  kp::writePlistAtomic(container.path() / "config.plist",
                       {{"EnableMarmoIPC", kp::Value(true)},
                        {"FpeEnumerationPageSizeOverride", kp::Value(200)},
                        {"FpeEnumerationBatchSizeOverride", kp::Value("300")}});
  applyOverridesFromSandboxedPlist(params);
  EXPECT_TRUE(marmo);
  EXPECT_EQ(pageSize, 200);
  // The digits in "300" make no difference: text is never parsed into a number, so the setter does
  // not run.
  EXPECT_FALSE(batchSize);  // text where a number belongs

  // Read again on every call.
  kp::writePlistAtomic(container.path() / "config.plist", {{"EnableMarmoIPC", kp::Value(false)}});
  // Going from true back to false can only come from the second file, which shows that nothing is
  // cached between calls.
  applyOverridesFromSandboxedPlist(params);
  EXPECT_FALSE(marmo);
}

TEST(OverridesTest, A32BitKeyTakesOnlyNumbersThatFitExactlyAndWarnsOtherwise) {
  kiv::test::ScopedHome home;
  kiv::test::TempDir container;
  kiv::test::ScopedEnv env("KIV_GROUP_CONTAINER", container.path().string());
  std::vector<std::string> warnings;
  // The observer holds a reference to the local `warnings`, so it has to be removed before this
  // test returns.
  kp::kivlogger::KivLoggerSetObserver([&](int level, std::string_view, std::string_view text) {
    if (level == kp::kivlogger::kKivLogWarning) {
      warnings.emplace_back(text);
    }
  });
  struct Case {
    kp::Value stored;
    std::optional<std::int32_t> applied;
    std::string warning;
  };
  // The rows cover both sides of each rule: 7.0 passes as it has no fraction, 4294967296 is 2^32
  // and exceeds 32 bits, and true is refused although the warning shows it as 1.
  const Case cases[] = {
      {kp::Value(7), 7, ""},
      {kp::Value(7.0), 7, ""},
      {kp::Value(-3), -3, ""},
      {kp::Value("12"), std::nullopt, "Can't convert 12 to Int32"},
      {kp::Value(3.5), std::nullopt, "Can't convert 3.5 to Int32"},
      {kp::Value(std::int64_t{4294967296}), std::nullopt, "Can't convert 4294967296 to Int32"},
      {kp::Value(1e300), std::nullopt, "Can't convert 1.0000000000000001e+300 to Int32"},
      {kp::Value(true), std::nullopt, "Can't convert 1 to Int32"},
  };
  for (const Case& c : cases) {
    warnings.clear();
    std::optional<std::int32_t> applied;
    GenericOverrideParam<std::int32_t> param("LogMaxFiles", [&](const std::int32_t& v) { applied = v; });
    // "Other" matches no parameter and must cause no warning.
    kp::writePlistAtomic(container.path() / "config.plist",
                         {{"LogMaxFiles", c.stored}, {"Other", kp::Value(1)}});
    applyOverridesFromSandboxedPlist({&param});
    EXPECT_EQ(applied, c.applied) << c.warning;
    // Comparing the whole list demands exactly one warning for a refused value and none for an
    // accepted one.
    EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
  // An empty observer replaces the lambda before the `warnings` it refers to is destroyed.
  kp::kivlogger::KivLoggerSetObserver({});
}

TEST(OverridesTest, AFileThatIsNotADictionaryAppliesNothingSilently) {
  kiv::test::ScopedHome home;
  kiv::test::TempDir container;
  kiv::test::ScopedEnv env("KIV_GROUP_CONTAINER", container.path().string());
  {
    std::ofstream out(container.path() / "config.plist");
    // The XML is a well-formed property list, but its root is an array; "LogLevel" is an element
    // there, not a key.
    out << "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>LogLevel</string></array></plist>";
  }
  bool applied = false;
  GenericOverrideParam<std::string> param("LogLevel", [&](const std::string&) { applied = true; });
  applyOverridesFromSandboxedPlist({&param});
  EXPECT_FALSE(applied);
}

}  // namespace
}  // namespace kiv
