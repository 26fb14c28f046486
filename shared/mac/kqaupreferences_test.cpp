/*
 * Checks the preference helper against a real store under a scoped home. The first test follows
 * the keys from missing through written to cleared; the second plants values of the wrong type and
 * checks what the getters make of them.
 */
#include "shared/mac/kqaupreferences.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/defaults/prefs.h"
#include "platform/defaults/userdefaults.h"
#include "platform/kivlogger/kivlogger.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

namespace kl = kiv::platform::kivlogger;

TEST(AUPreferencesHelperTest, MissingKeysReadAsTheirDefaultsAndWritesReadBack) {
  kiv::test::ScopedHome home;
  EXPECT_FALSE(AUPreferencesHelper::getUpdateVersion());
  EXPECT_FALSE(AUPreferencesHelper::getUpdateIsCritical());
  EXPECT_FALSE(AUPreferencesHelper::getIsSilentUpdate());
  EXPECT_TRUE(AUPreferencesHelper::wasKivUIRunningBeforeUpdate()) << "a first installation";
  AUPreferencesHelper::clearUpdateInfo();  // nothing to clear: only its line

  AUPreferencesHelper::storeUpdateInfo("2.10.0", true);
  AUPreferencesHelper::setIsSilentUpdate(true);
  // False is the opposite of the answer for a missing key, so reading it back proves that the
  // value was stored.
  AUPreferencesHelper::setIsKivUIRunning(false);
  EXPECT_EQ(AUPreferencesHelper::getUpdateVersion(), "2.10.0");
  EXPECT_TRUE(AUPreferencesHelper::getUpdateIsCritical());
  EXPECT_TRUE(AUPreferencesHelper::getIsSilentUpdate());
  EXPECT_FALSE(AUPreferencesHelper::wasKivUIRunningBeforeUpdate());

  // The user's own suite of the same name is another store.
  kp::UserDefaults::suite(kAUPreferencesApplicationId)->set("UpdateVersion", kp::Value("9.9"));
  // With "9.9" still in the user's suite, the version must read as absent after this, which shows
  // that the getter does not fall back to that suite.
  AUPreferencesHelper::clearUpdateInfo();
  AUPreferencesHelper::clearIsKivUIRunning();
  EXPECT_FALSE(AUPreferencesHelper::getUpdateVersion());
  EXPECT_FALSE(AUPreferencesHelper::getUpdateIsCritical());
  EXPECT_TRUE(AUPreferencesHelper::wasKivUIRunningBeforeUpdate());
  EXPECT_TRUE(AUPreferencesHelper::getIsSilentUpdate()) << "kept by the clearing calls";
}

TEST(AUPreferencesHelperTest, ValuesOfAnotherTypeReadAsAbsentOrFalse) {
  kiv::test::ScopedHome home;
  std::vector<std::string> errors;
  // The observer holds a reference to the local errors vector, so it has to be removed before the
  // test returns. Only error lines are kept, as the helper also logs at info level.
  kl::KivLoggerSetObserver([&](int level, std::string_view, std::string_view text) {
    if (level == kl::kKivLogError) {
      errors.emplace_back(text);
    }
  });
  // These go straight to the store because the helper's setters can write only the right types.
  kp::prefs::setValue("UpdateVersion", kp::Value(5), kAUPreferencesApplicationId);
  kp::prefs::setValue("UpdateCritical", kp::Value(1), kAUPreferencesApplicationId);
  kp::prefs::setValue("IsSilentUpdate", kp::Value("YES"), kAUPreferencesApplicationId);
  kp::prefs::setValue("IsKivUIRunning", kp::Value(1), kAUPreferencesApplicationId);
  EXPECT_FALSE(AUPreferencesHelper::getUpdateVersion());
  EXPECT_EQ(errors, std::vector<std::string>{"5 not a string: 5"});
  EXPECT_FALSE(AUPreferencesHelper::getUpdateIsCritical());
  EXPECT_FALSE(AUPreferencesHelper::getIsSilentUpdate());
  // A missing key would read as true here; the number 1 is present but not a boolean, so the
  // answer is false.
  EXPECT_FALSE(AUPreferencesHelper::wasKivUIRunningBeforeUpdate());
  kl::KivLoggerSetObserver({});
}

}  // namespace
}  // namespace kiv
