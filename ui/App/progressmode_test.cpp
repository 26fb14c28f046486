#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/ui/headless/driver.h"
#include "ui/App/appdelegate.h"
#include "ui/IPC/kivuitestsupport.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The wait window's label text when it is shown, else nullopt.
std::optional<std::string> waitWindowText(kiv::platform::ui::uitest::Driver& driver) {
  const auto tree = driver.tree();
  for (const auto& window : tree["windows"]) {
    if (window["identifier"] == "logoutwait") {
      for (const auto& node : window["content"]["children"]) {
        if (node.value("id", "") == "label") {
          return node["props"]["text"].get<std::string>();
        }
      }
    }
  }
  return std::nullopt;
}

// How long after `since` the wait window went: it closes at one of the application's ticks, before
// the application ends. The end itself is not timed: an ending process built with the sanitizers
// takes its own time over its checks, the more the busier the machine.
std::optional<Clock::duration> windowClosedAfter(kiv::platform::ui::uitest::Driver& driver,
                                                 Clock::time_point since) {
  const auto deadline = since + 60s;
  while (Clock::now() < deadline) {
    try {
      if (!waitWindowText(driver)) {
        return Clock::now() - since;
      }
    } catch (const std::runtime_error&) {
      return Clock::now() - since;  // the application ended with its window
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

void touch(const std::filesystem::path& file) {
  std::ofstream(file, std::ios::app) << "";
  std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now());
}

struct ProgressFixture : ::testing::Test {
  kiv::test::ScopedHome home;
  std::string socket = (home.home() / "driver").string();
  kiv::test::ScopedEnv driverEnv{"KIV_UI_DRIVER", socket};
  std::filesystem::path heartbeat = home.home() / "heartbeat";
};

}  // namespace

TEST(ProgressTimeoutArgument, ReadsOnlyAWholeFiniteNumber) {
  const struct {
    std::vector<std::string> args;
    double expected;
  } cases[] = {
      {{"Kiv_UI", "--timeout", "5"}, 5},
      {{"Kiv_UI", "--timeout", "2.5"}, 2.5},
      {{"Kiv_UI", "--timeout", " 5"}, -1},  // leading white space
      {{"Kiv_UI", "--timeout", "5s"}, -1},
      {{"Kiv_UI", "--timeout", ""}, -1},
      {{"Kiv_UI", "--timeout", "nan"}, -1},  // would keep the window open for ever
      {{"Kiv_UI", "--timeout", "inf"}, -1},
      {{"Kiv_UI", "--timeout"}, -1},  // no value
      {{"Kiv_UI"}, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kiv::ui::progressTimeoutArgument(c.args), c.expected) << c.args.back();
  }
}

TEST_F(ProgressFixture, WaitWindowStaysWhileTheFileIsTouchedAndClosesAfterTheTimeout) {
  touch(heartbeat);
  kiv::ui::test::UiProcess ui({"--logout-progress", "--timeout", "5", "--observe-file", heartbeat.string()});
  kiv::platform::ui::uitest::Driver driver(socket);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return waitWindowText(driver).has_value(); }));
  EXPECT_EQ(waitWindowText(driver), "Logging out...");
  const auto window = driver.tree()["windows"][0];
  EXPECT_EQ(window["title"], "Kiv Drive");
  EXPECT_EQ(window["hiddenButtons"], nlohmann::json::array({"close", "zoom", "miniaturize"}));
  EXPECT_EQ(window["centered"], true);

  // Touched every half second for longer than the time-out: still open.
  for (int i = 0; i < 14; ++i) {
    touch(heartbeat);
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_FALSE(ui.wait(0ms));
  // Timed from before the last touch: however late this thread runs, the window may not go sooner
  // than the time-out after it (less the file system's coarser clock). That it goes at all is
  // waited for, not timed.
  const auto lastTouch = Clock::now();
  touch(heartbeat);
  const auto closedAfter = windowClosedAfter(driver, lastTouch);
  ASSERT_TRUE(closedAfter);
  EXPECT_GE(*closedAfter, 4900ms);
  EXPECT_EQ(ui.wait(), 0);
}

TEST_F(ProgressFixture, DeletedFileClosesAtTheNextTick) {
  touch(heartbeat);
  // The time-out is an hour away: a window that goes within the wait went for the deletion.
  kiv::ui::test::UiProcess ui(
      {"--logout-progress", "--timeout", "3600", "--observe-file", heartbeat.string()});
  kiv::platform::ui::uitest::Driver driver(socket);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return waitWindowText(driver).has_value(); }));
  std::filesystem::remove(heartbeat);
  EXPECT_TRUE(windowClosedAfter(driver, Clock::now()));
  EXPECT_EQ(ui.wait(), 0);
}

TEST_F(ProgressFixture, WithoutATimeoutItClosesAtTheFirstTick) {
  for (const auto& args :
       {std::vector<std::string>{"--reset-progress"},
        std::vector<std::string>{"--reset-progress", "--logout-progress", "--timeout", "x"}}) {
    kiv::ui::test::UiProcess ui(args);
    ASSERT_EQ(ui.wait(), 0);
  }
  // No log folder: the mode sets nothing up.
  EXPECT_FALSE(std::filesystem::exists(home.home() / "Library/Logs"));
}

TEST_F(ProgressFixture, ResetTextWinsAndNamesTheApplication) {
  touch(heartbeat);
  kiv::ui::test::UiProcess ui(
      {"--logout-progress", "--reset-progress", "--timeout", "60", "--observe-file", heartbeat.string()});
  kiv::platform::ui::uitest::Driver driver(socket);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return waitWindowText(driver).has_value(); }));
  EXPECT_EQ(waitWindowText(driver), "Kiv Drive is resetting...");
}
