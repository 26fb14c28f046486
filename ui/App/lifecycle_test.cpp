#include <gtest/gtest.h>

#include <filesystem>

#include "platform/ui/headless/driver.h"
#include "ui/IPC/kivuitestsupport.h"

namespace {

struct LifecycleFixture : ::testing::Test {
  kiv::test::ScopedHome home;
  std::filesystem::path driverFolder = home.platformRoot() / "driver";
  std::string socket = (driverFolder / "ui").string();
  kiv::test::ScopedEnv driverEnv{"KIV_UI_DRIVER", socket};
  LifecycleFixture() { std::filesystem::create_directories(driverFolder); }
};

}  // namespace

TEST_F(LifecycleFixture, UnusableProductNameShowsTheSocketAlertAndMakesNothing) {
  for (const char* name : {"a.b", "a/b", ".."}) {
    kiv::ui::test::UiProcess ui({"-product-name", name});
    kiv::platform::ui::uitest::Driver driver(socket);
    nlohmann::json alerts;
    ASSERT_TRUE(kiv::test::waitUntil([&] {
      alerts = driver.tree()["alerts"];
      return !alerts.empty();
    })) << name;
    EXPECT_EQ(alerts[0]["messageText"],
              "Failed to create internal socket. Your file permissions may be incorrect. Please contact Kiv "
              "Support if this continues.");
    EXPECT_TRUE(driver.answerAlert(0));
    // The application stays up without a link, as the sync application's process ends it.
    EXPECT_FALSE(ui.wait(std::chrono::milliseconds(300)));
    // Nothing was made in the home folder: no log folder, no socket.
    EXPECT_TRUE(std::filesystem::is_empty(home.home())) << name;
  }
}
