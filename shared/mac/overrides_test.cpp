#include "shared/mac/overrides.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/foundation/paths.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

TEST(OverridesTest, KeysOfTheParametersTypeApplyAndOthersLeaveThemAlone) {
  kiv::test::ScopedHome home;
  kiv::test::TempDir container;
  kiv::test::ScopedEnv env("KIV_GROUP_CONTAINER", container.path().string());
  bool marmo = false;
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
  EXPECT_FALSE(batchSize);  // text where a number belongs

  // Read again on every call.
  kp::writePlistAtomic(container.path() / "config.plist", {{"EnableMarmoIPC", kp::Value(false)}});
  applyOverridesFromSandboxedPlist(params);
  EXPECT_FALSE(marmo);
}

}  // namespace
}  // namespace kiv
