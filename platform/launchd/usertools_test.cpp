/*
 * Drives the three tools as separate programs through their system paths and checks both what they
 * change and what they log. The single test runs eight calls in a fixed order, since the later
 * ones depend on the state the earlier ones leave, and then reads the log back to compare its
 * count, first entry and last entry.
 */
#include "platform/launchd/usertools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"
#include "platform/launchd/launchdtestsupport.h"
#include "platform/process/process.h"
#include "platform/security/keychain.h"

namespace kiv::platform::launchd {
namespace {

namespace fs = std::filesystem;

// Parses the log one line at a time; a line that isn't complete JSON makes parse() throw and fails
// the test.
std::vector<nlohmann::json> recordedCalls() {
  std::vector<nlohmann::json> calls;
  std::ifstream in(toolCallLog());
  for (std::string line; std::getline(in, line);) {
    calls.push_back(nlohmann::json::parse(line));
  }
  return calls;
}

// The tools as a program runs them: by their system paths, which lead to the stand-in.
int run(const std::string& tool, const std::vector<std::string>& args) {
  return process::runTool("/usr/bin/" + tool, args, true).status;
}

TEST(UserTools, UndoAnotherProductsRegistrationsAndRecordEachCall) {
  kiv::test::ScopedHome home;
  kiv::test::installUserToolStandIns();

  // A plug-in that was never registered cannot be elected.
  EXPECT_EQ(run("pluginkit", {"-e", "ignore", "-i", "com.kiv.sync.findersyncext"}), 1);
  const fs::path plugin = home.home() / "Kiv Sync.app/Contents/PlugIns/Finder.appex";
  fs::create_directories(plugin / "Contents");
  // The identifier in Info.plist is what registration uses as the key, so it must match the one
  // passed to -i below.
  writePlistAtomic(plugin / "Contents/Info.plist", {{"CFBundleIdentifier", "com.kiv.sync.findersyncext"}});
  EXPECT_EQ(run("pluginkit", {"-a", plugin.string()}), 0);
  EXPECT_EQ(run("pluginkit", {"-e", "ignore", "-i", "com.kiv.sync.findersyncext"}), 0);
  EXPECT_EQ(readPlist(pluginElections()), (Dict{{"com.kiv.sync.findersyncext", "ignore"}}));

  const fs::path domain = home.home() / "Library/Preferences/com.kiv.sync.plist";
  fs::create_directories(domain.parent_path());
  writePlistAtomic(domain, {{"key", "value"}});
  EXPECT_EQ(run("defaults", {"delete", "com.kiv.sync"}), 0);
  EXPECT_FALSE(fs::exists(domain));
  // The same command again finds the file gone, which separates status 1 from the success before
  // it.
  EXPECT_EQ(run("defaults", {"delete", "com.kiv.sync"}), 1);
  EXPECT_EQ(run("defaults", {"delete", "../com.kiv.desktop"}), 64);

  // Both items share the creator, so the one left at the end shows that the service narrowed the
  // match.
  security::keychain::addGenericPassword({"aapl", "Kiv Sync", "user", "secret"});
  security::keychain::addGenericPassword({"aapl", "Kiv Drive", "user", "other"});
  const std::vector<std::string> item{"delete-generic-password", "-c", "aapl", "-s", "Kiv Sync"};
  EXPECT_EQ(run("security", item), 0);
  EXPECT_EQ(run("security", item), 44);
  EXPECT_EQ(security::keychain::genericPasswords(),
            (std::vector<security::keychain::GenericPassword>{{"aapl", "Kiv Drive", "user", "other"}}));

  const auto calls = recordedCalls();
  // Three pluginkit, three defaults and two security calls: refused and failed ones are logged
  // too.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[0], (nlohmann::json{{"tool", "pluginkit"},
                                      {"args", {"-e", "ignore", "-i", "com.kiv.sync.findersyncext"}},
                                      {"status", 1}}));
  EXPECT_EQ(calls[7]["tool"], "security");
  EXPECT_EQ(calls[7]["status"], 44);
}

}  // namespace
}  // namespace kiv::platform::launchd
