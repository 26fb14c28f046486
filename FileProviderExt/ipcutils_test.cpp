/*
 * Checks which file path IpcUtils::getPipePath returns for a pipe name, or that it returns none.
 * The first test runs a table of cases against one temporary home, storing or clearing the product
 * name in the group defaults before each call. The second points the container at another
 * directory through the environment and expects the path to follow.
 */
#include "FileProviderExt/ipcutils.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/defaults/userdefaults.h"
#include "testing/support/testsupport.h"

namespace kiv::extension {
namespace {

using kiv::test::ScopedEnv;
using kiv::test::ScopedHome;

TEST(IpcUtilsTest, NamesSocketsInTheGroupContainer) {
  ScopedHome home;
  ScopedEnv noOverride("KIV_GROUP_CONTAINER", "");
  const auto container = home.home() / "Library/Group Containers/Q5RT8N2VXL.k";
  // The stored product name only decides whether displayName is used, and its text never shows up:
  // "anything" gives ".Kiv Drive_TarnelToFpe", while the number 7 falls back to
  // ".Kiv_TarnelToFpe".
  struct Case {
    const char* name;
    std::optional<kp::Value> productName;  // in the group defaults
    const char* pipe;
    const char* displayName;
    bool addProductName;
    std::optional<std::string> file;  // in the container; none: no path
  };
  const std::string longName(120, 'k');
  const Case cases[] = {
      {"the engine's server, no product name", std::nullopt, "TarnelToFpe", "Kiv Drive", true,
       ".Kiv_TarnelToFpe"},
      {"the sync application's server", std::nullopt, "EngineToFpe", "Kiv Drive", true, ".Kiv_EngineToFpe"},
      {"bare pipe name", std::nullopt, "s", "Kiv Drive", false, "s"},
      {"product name present", kp::Value("anything"), "TarnelToFpe", "Kiv Drive", true,
       ".Kiv Drive_TarnelToFpe"},
      {"product name present, bare name", kp::Value("anything"), "s", "Kiv Drive", false, "s"},
      {"product name not a string", kp::Value(7), "TarnelToFpe", "Kiv Drive", true, ".Kiv_TarnelToFpe"},
      {"display name with a slash", kp::Value("x"), "TarnelToFpe", "../up", true, std::nullopt},
      {"display name with a control character", kp::Value("x"), "TarnelToFpe", "a\nb", true, std::nullopt},
      {"display name too long", kp::Value("x"), "TarnelToFpe", longName.c_str(), true, std::nullopt},
      {"bare name with a slash", std::nullopt, "../s", "Kiv Drive", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto group = kp::UserDefaults::groupSuite(kApplicationGroupId);
    if (c.productName) {
      group->set("productName", *c.productName);
    } else {
      // The cases share one defaults suite, so a product name left by an earlier row would
      // otherwise leak into this one.
      group->remove("productName");
    }
    const auto path = IpcUtils::getPipePath(c.pipe, c.displayName, c.addProductName);
    // An assertion, not an expectation, because the path is dereferenced below.
    ASSERT_EQ(path.has_value(), c.file.has_value());
    if (c.file) {
      EXPECT_EQ(*path, container / *c.file);
    }
  }
}

TEST(IpcUtilsTest, FollowsTheContainerOverride) {
  ScopedHome home;
  kiv::test::TempDir shared;
  ScopedEnv container("KIV_GROUP_CONTAINER", shared.path().string());
  EXPECT_EQ(IpcUtils::getPipePath("FpeToTarnel", "Kiv", true), shared.path() / ".Kiv_FpeToTarnel");
}

}  // namespace
}  // namespace kiv::extension
