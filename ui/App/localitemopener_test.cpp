/*
 * Opens real files in a temporary home and compares the metric handed to the sender with the one
 * each row expects. The rows cover a plain success, a type without an application, a missing file
 * and a relative path. The sender runs on another thread, so a promise brings its result back. The
 * workspace's records then show which openings reached it.
 */
#include "ui/App/localitemopener.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "platform/ui/core/workspace.h"
#include "testing/support/testsupport.h"

using kiv::ui::LocalItemOpener;
using kiv::ui::Metrics;

TEST(LocalItemOpener, SendsTheOutcomeWithTheKnownArgumentsAndCountsTheChooserAsOpened) {
  kiv::test::ScopedHome home;
  std::filesystem::create_directories(home.platformRoot() / "etc/kiv");
  // Makes the workspace treat .xyz files as having no application, which leads the b.xyz row to
  // the chooser. It is written before the first opening.
  std::ofstream(home.platformRoot() / "etc/kiv/workspace.json") << R"({"noApplication": ["xyz"]})";
  const auto drive = home.home() / "Kiv";
  std::filesystem::create_directories(drive);
  std::ofstream(drive / "a.txt") << "a";
  std::ofstream(drive / "b.xyz") << "b";

  using P = Metrics::MetricParam;
  const struct {
    std::string path;
    std::map<std::string, std::string> args;
    Metrics::MetricName name;
    Metrics::Params params;
  } cases[] = {
      {(drive / "a.txt").string(),
       {{"fq_rm", "double_click"}, {"item_extension", "txt"}, {"no_such_key", "x"}},
       Metrics::MetricName::openInDriveOpenSuccess,
       {{P::pointOfView, "double_click"}, {P::itemExtension, "txt"}}},
      // The chooser's status replaces the caller's.
      {(drive / "b.xyz").string(),
       {{"status", "mine"}},
       Metrics::MetricName::openInDriveOpenSuccess,
       {{P::status, "APPLICATION_CHOOSER_SHOWN"}}},
      {(drive / "gone.txt").string(),
       {{"kiv_id", "7"}},
       Metrics::MetricName::openInDriveOpenFailed,
       {{P::kiv_id, "7"}, {P::failure_reason, "OS_HANDOFF_FAILED"}}},
      {"a.txt", {}, Metrics::MetricName::openInDriveOpenFailed, {{P::failure_reason, "OS_HANDOFF_FAILED"}}},
  };
  for (const auto& c : cases) {
    // One promise per row. A second metric for the same opening would make set_value throw, so a
    // row cannot quietly report twice.
    std::promise<std::pair<Metrics::MetricName, Metrics::Params>> sent;
    LocalItemOpener::open(c.path, c.args, [&](Metrics::MetricName name, const Metrics::Params& params) {
      sent.set_value({name, params});
    });
    auto future = sent.get_future();
    // Waits with a limit first, because get() alone would block for ever if no metric came.
    ASSERT_EQ(future.wait_for(kiv::test::kWaitTimeout), std::future_status::ready) << c.path;
    const auto [name, params] = future.get();
    EXPECT_EQ(name, c.name) << c.path;
    EXPECT_EQ(params, c.params) << c.path;
  }
  // The relative path never reached the workspace; the others were opened with activation.
  const auto records = kiv::platform::ui::Workspace::records();
  // Four rows leave three records: a.txt, b.xyz and gone.txt, whose opening failed but was still
  // attempted.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["activates"], true);
}
