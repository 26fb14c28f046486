// A window or manager made for one application uses that application: its link's answers, its
// names and its metrics' way, and never those of the application registered as the running one.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/ui/core/window.h"
#include "testing/support/testsupport.h"
#include "ui/App/runningapplication.h"
#include "ui/AxCenter/axcentermanager.h"
#include "ui/IPC/kivuitestsupport.h"
#include "ui/IPC/syncipc.h"
#include "ui/KextEnabling/kextwindows.h"
#include "ui/Model/appcontexttestsupport.h"
#include "ui/Preferences/preferencesmanager.h"

namespace kiv::ui {
namespace {

struct OwnApplication : ::testing::Test {
  kiv::test::ScopedHome home;
  test::FakeSyncApp ownSync{syncPipePaths("Kiv", false).client.string()};
  test::FakeSyncApp decoySync{syncPipePaths("Decoy", false).client.string()};
  // Made first, so the one registered as the running application.
  std::shared_ptr<test::FakeAppContext> decoy = std::make_shared<test::FakeAppContext>();
  std::shared_ptr<test::FakeAppContext> own = std::make_shared<test::FakeAppContext>();

  OwnApplication() {
    registerAppContext(decoy.get());
    ownSync.handler().setWebappUrl("https://own.kiv.test/");
    decoySync.handler().setWebappUrl("https://decoy.kiv.test/");
    own->link = SyncIPC::create("Kiv", false, {[](int) {}, [] {}});
    decoy->link = SyncIPC::create("Decoy", false, {[](int) {}, [] {}});
    own->appDisplayName = "Own Drive";
    decoy->appDisplayName = "Decoy Drive";
  }
  ~OwnApplication() override { clearAppContext(decoy.get()); }
};

TEST_F(OwnApplication, ItsWindowsAskTheirOwnApplication) {
  ASSERT_TRUE(own->link && decoy->link);
  ASSERT_EQ(appContext(), decoy);

  // The AX Center page's host is the web application that its own sync application names.
  AxCenterWindowController axCenter("q=1", own);
  EXPECT_EQ(
      axCenter.callHandler()->handleFunctionCallWithResponse("getBaseHostDomain", nlohmann::json::object()),
      nlohmann::json({{"baseHostDomain", "https://own.kiv.test/"}}));
  EXPECT_EQ(ownSync.handler().webappUrlCalls, 1);
  EXPECT_EQ(decoySync.handler().webappUrlCalls, 0);

  // A window names the product as its own application does.
  EXPECT_EQ(KextRestartController::create(own)->window()->title(), "Own Drive");

  // The preferences' metrics go to its own sync application.
  std::make_shared<PreferencesManager>(nullptr, own)->handleHideUnhideAction();
  ASSERT_TRUE(kiv::test::waitUntil([&] { return !ownSync.handler().metrics().empty(); }));
  EXPECT_EQ(ownSync.handler().metrics().at(0).name, "HIDE_UNHIDE_PREFERENCES_OPENED");
  EXPECT_TRUE(decoySync.handler().metrics().empty());
}

}  // namespace
}  // namespace kiv::ui
