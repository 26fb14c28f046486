/*
 * Runs the UI application as a process of its own, with a fake sync application at the other end
 * of the socket, and judges it by its exit status. The status is 0 when the stream ends or the
 * sync process exits, 1 when the connection cannot be made or breaks, and 50 when the sync
 * application's process id cannot be had. The order matters throughout: the listening side is set
 * up before the UI process starts, because a start without a listener ends with 1.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "platform/foundation/socket.h"
#include "testing/support/heldprocess.h"
#include "ui/IPC/kivuitestsupport.h"
#include "ui/IPC/uitosyncclient.h"

namespace {

using kiv::ui::test::FakeSyncApp;
using kiv::ui::test::UiProcess;

// The paths are initialised from home, so home has to stay the first member. syncProcess is a real
// process whose id the fake hands out, which gives the UI application's watcher something to
// watch.
struct LinkFixture : ::testing::Test {
  kiv::test::ScopedHome home;
  std::filesystem::path engineServer = home.home() / ".Kiv_EngineServer";
  std::filesystem::path uiServer = home.home() / ".Kiv_UIServer";
  kiv::test::HeldProcess syncProcess{true};
};

}  // namespace

TEST_F(LinkFixture, StartsUpAnnouncesItselfAndEndsCleanlyWithTheStream) {
  FakeSyncApp sync(engineServer.string());
  sync.handler().pid = syncProcess.pid();
  UiProcess ui({});
  ASSERT_TRUE(kiv::test::waitUntil([&] { return sync.handler().processIdCalls == 1; }));
  // Checked without waiting: the announcement comes before the request for the process id, which
  // the line above has already seen.
  EXPECT_EQ(sync.handler().uiReadyCalls, 1);
  EXPECT_FALSE(sync.handler().lastAbort);
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a socket would fail the next check.
  ASSERT_EQ(::lstat(uiServer.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Read and write for the owner alone; other users cannot connect.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Our calls reach it.
  kiv::ui::SyncToUIConnection toUi(uiServer.string());
  toUi.call([](auto& c) { c.engineReady(); });
  EXPECT_TRUE(toUi.call([](auto& c) { return !c.isUpdateAvailable(); }));

  // Only the stream ends here. syncProcess is still running, so the exit cannot be the watcher's
  // doing.
  sync.stop();
  EXPECT_EQ(ui.wait(), 0);
}

TEST_F(LinkFixture, SyncApplicationsExitEndsItThroughTheWatcher) {
  FakeSyncApp sync((home.home() / ".Foo_EngineServer").string());
  sync.handler().pid = syncProcess.pid();
  // The product name replaces "Kiv" in both socket names and names the log folder, so the fake
  // must listen on ".Foo_EngineServer" to be found.
  UiProcess ui({"-product-name", "Foo"});
  ASSERT_TRUE(kiv::test::waitUntil([&] { return sync.handler().processIdCalls == 1; }));
  EXPECT_TRUE(std::filesystem::exists(home.home() / ".Foo_UIServer"));
  EXPECT_TRUE(std::filesystem::exists(home.home() / "Library/Logs/Kiv/Foo"));
  syncProcess.exitWith(0);
  EXPECT_EQ(ui.wait(), 0);  // while the connection still stands
}

TEST_F(LinkFixture, ExitStatusesOfFailedStartUps) {
  {
    // Nobody listens: the connection cannot be made.
    UiProcess ui({});
    EXPECT_EQ(ui.wait(), 1);
  }
  {
    // The sync application's process id cannot be had.
    FakeSyncApp sync(engineServer.string());
    sync.handler().failProcessId = true;
    UiProcess ui({});
    EXPECT_EQ(ui.wait(), 50);
    // The announcement had already gone out when the start-up failed, so uiReady alone does not
    // mean that the UI application will stay.
    EXPECT_EQ(sync.handler().uiReadyCalls, 1);
  }
}

TEST_F(LinkFixture, TestModeUsesTheContainerAndABrokenStreamExitsWithOne) {
  const auto container = home.home() / "Library/Containers/com.kiv.KivForDesktopUITests.xctrunner/Data";
  std::filesystem::create_directories(container);
  const std::string path = (container / ".Kiv_ES").string();
  // A peer that takes the connection, waits for uiReady and closes without reading it: the
  // connection is reset, not ended.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = kp::unixAddress(path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // The socket is already listening, so a connection made before accept() is called waits in its
  // queue and is not refused.
  UiProcess ui({"UI_Testing"});
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ASSERT_TRUE(kiv::test::waitUntil([&] {
    char byte;
    // MSG_PEEK leaves the byte in the receive buffer, and closing with unread data is what resets
    // the connection. MSG_DONTWAIT returns at once, so that waitUntil can keep to its time limit.
    return ::recv(accepted, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
  }));
  // Waits for the UI application's own socket in the container, so that the close below does not
  // come before it has been made.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return std::filesystem::exists(container / ".Kiv_UI"); }));
  // No process watcher in test mode: nothing asks for the process id.
  ::close(accepted);
  ::close(listener);
  EXPECT_EQ(ui.wait(), 1);
}
