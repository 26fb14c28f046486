// How the main job finds the lines its peers write: each awaited line once, the earliest that
// matches, whether it was read before or is still to come, among many lines nobody waits for.
#include "testing/e2e/childprocess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "testing/support/testsupport.h"

namespace kiv::e2e {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr milliseconds kWait{20000};

// A child that writes `lines` and then, once told on its input, `later`.
std::unique_ptr<ChildProcess> writer(const kiv::test::TempDir& dir, const std::vector<json>& lines,
                                     const std::vector<json>& later) {
  std::string script;
  for (const auto& line : lines) {
    script += "echo '" + line.dump() + "'\n";
  }
  script += "read go\n";
  for (const auto& line : later) {
    script += "echo '" + line.dump() + "'\n";
  }
  return std::make_unique<ChildProcess>("/bin/sh", std::vector<std::string>{"-c", script},
                                        dir.path() / "writer", true);
}

TEST(ChildProcessLines, AwaitedLinesAreFoundOnceInTheirOrderAmongOthers) {
  kiv::test::TempDir dir;
  const json reply = {{"event", "in"}, {"method", "list"}};
  const json answer = {{"event", "in"}, {"method", "report"}};
  std::vector<json> lines;
  for (int i = 0; i < 3; ++i) {
    // Lines of the same kind with other fields, and of other kinds, that nobody waits for.
    lines.push_back({{"event", "out"}, {"method", "list"}, {"n", i}});
    lines.push_back({{"event", "in"}, {"method", "list"}, {"n", i}, {"type", "exception"}});
    lines.push_back({{"text", "plain"}, {"n", i}});
    lines.push_back({{"event", "in"}, {"method", "list"}, {"n", i}, {"type", "reply"}});
    lines.push_back({{"event", "in"}, {"method", "report"}, {"n", i}});
  }
  auto child = writer(dir, lines,
                      {{{"event", "in"}, {"method", "report"}, {"n", 9}},
                       {{"event", "cloud"}, {"op", "download"}, {"method", "x"}, {"n", 10}},
                       {{"event", "engine-exit"}, {"status", 0}}});

  for (int i = 0; i < 3; ++i) {
    const auto got =
        child->waitForFields(json{{"event", "in"}, {"method", "list"}, {"type", "reply"}}, kWait);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["n"], i);
  }
  // The earliest of either kind; a line returned once is never returned again.
  const auto first = child->waitForAnyFields({answer, reply}, kWait);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (json{{"event", "in"}, {"method", "list"}, {"n", 0}, {"type", "exception"}}));
  const auto second = child->waitForAnyFields({answer, reply}, kWait);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (json{{"event", "in"}, {"method", "report"}, {"n", 0}}));
  // A pattern without a kind looks at every line.
  const auto plain = child->waitForFields(json{{"text", "plain"}}, kWait);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)["n"], 0);

  // Lines still to come: by op when a line has a method as well, and by event alone.
  EXPECT_FALSE(child->waitForFields(json{{"event", "engine-exit"}}, milliseconds(50)));
  child->writeLine("go");
  const auto download = child->waitForFields(json{{"event", "cloud"}, {"op", "download"}}, kWait);
  ASSERT_TRUE(download);
  EXPECT_EQ((*download)["n"], 10);
  const auto exit = child->waitForFields(json{{"event", "engine-exit"}}, kWait);
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["status"], 0);
  for (int i = 1; i < 3; ++i) {
    const auto report = child->waitForFields(answer, kWait);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["n"], i);
  }
  const auto last = child->waitForFields(answer, kWait);
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["n"], 9);
  // Once the child has ended, nothing more comes.
  EXPECT_FALSE(child->waitForFields(answer, kWait));
}

// The lines written before are never returned, read already or not, and neither is the rest of a
// line that was being written; the lines written after are found as before.
TEST(ChildProcessLines, LinesPassedOverAreNeverReturned) {
  kiv::test::TempDir dir;
  const std::string script =
      "echo '{\"event\":\"in\",\"n\":1}'\n"
      "read go\n"
      "echo '{\"event\":\"in\",\"n\":2}'\n"
      "printf '{\"event\":\"in\",'\n"
      "read go\n"
      "echo '\"n\":3}'\n"
      "echo '{\"event\":\"in\",\"n\":4}'\n";
  ChildProcess child("/bin/sh", {"-c", script}, dir.path() / "writer", true);
  const json pattern = {{"event", "in"}};
  const auto waitForSize = [&](std::uintmax_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    std::error_code ec;
    while (std::filesystem::file_size(child.outputPath(), ec) < bytes &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
  };
  // A line read and not returned, then a line unread and the start of one.
  constexpr std::uintmax_t kLine = 21, kStart = 14;
  waitForSize(kLine);
  EXPECT_FALSE(child.waitFor([](const json& line) { return line.is_null(); }, milliseconds(50)));
  child.writeLine("go");
  waitForSize(2 * kLine + kStart);
  child.passOver();
  EXPECT_FALSE(child.waitFor([](const json&) { return true; }, milliseconds(50)));
  child.writeLine("go");
  const auto next = child.waitFor([](const json&) { return true; }, kWait);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, (json{{"event", "in"}, {"n", 4}}));
  EXPECT_FALSE(child.waitForFields(pattern, kWait));
}

}  // namespace
}  // namespace kiv::e2e
