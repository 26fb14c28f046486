#include "shared/IPC/groupsocketpath.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/defaults/userdefaults.h"
#include "testing/support/testsupport.h"

namespace kiv::ipc {
namespace {

TEST(GroupSocketPathTest, TheShellSocketIsBareUntilTheGroupDefaultsNameTheProduct) {
  kiv::test::ScopedHome home;
  kiv::test::ScopedEnv noOverride("KIV_GROUP_CONTAINER", "");
  const auto container = home.home() / "Library/Group Containers/Q5RT8N2VXL.k";
  auto group = kp::UserDefaults::groupSuite(kApplicationGroupId);

  EXPECT_EQ(shellToSyncSocketPath("Kiv Drive"), container / "s");
  EXPECT_EQ(groupSocketPath("EngineToFpe", "Kiv Drive", true), container / ".Kiv_EngineToFpe");

  // Only a string counts; its value never enters the name.
  group->set("productName", kp::Value(int64_t{7}));
  EXPECT_EQ(shellToSyncSocketPath("Kiv Drive"), container / "s");
  group->set("productName", kp::Value("Other"));
  EXPECT_EQ(shellToSyncSocketPath("Kiv Drive"), container / ".Kiv Drive_s");
  EXPECT_EQ(groupSocketPath("EngineToFpe", "Kiv Drive", true), container / ".Kiv Drive_EngineToFpe");
  EXPECT_EQ(groupSocketPath("s", "Kiv Drive", false), container / "s");

  EXPECT_THROW(shellToSyncSocketPath("../up"), std::invalid_argument);
  EXPECT_THROW(groupSocketPath("..", "Kiv Drive", false), std::invalid_argument);
}

}  // namespace
}  // namespace kiv::ipc
