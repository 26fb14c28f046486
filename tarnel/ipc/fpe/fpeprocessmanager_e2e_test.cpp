// FPEProcessManager through the real extension sender to the stand-in extension; it lives with the
// extension channel's tests because it runs that channel end to end.
#include "shared/mac/processdenylists.h"
#include "tarnel/fpe/process/fpeprocessmanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "shared/logging/logcapture.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/ipc/fpe/fpepeertestsupport.h"
#include "tarnel/ipc/fpe/fpesenderimpl.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/systemclock.h"

namespace kiv {
namespace {

using Names = std::vector<std::string>;
using test::ExtensionClient;
using test::ExtensionContainer;
using test::ExtensionStandIn;

// The tests count the log records with this text. If the logged wording changes, the count of 2 in
// the second test fails, but the first test's before-and-after comparison would still pass without
// proving anything.
constexpr char kNotConnected[] =
    "The fpeSender is currently not connected, so the blocked process names were not sent";

// The names of the next setFPEBlockedProcesses call the extension received, sorted; the order of
// a sent list carries no meaning.
std::optional<Names> nextBlockedList(ExtensionStandIn& extension) {
  // A call with another method name is used up here and counts as a failure, just like a time-out.
  // ADD_FAILURE lets the function go on to return nullopt, which equals no expected list, so the
  // caller's check fails too.
  auto call = extension.nextCall();
  if (!call || call->value("method", "") != "setFPEBlockedProcesses") {
    ADD_FAILURE() << "no blocked-process list: " << extension.transcript();
    return std::nullopt;
  }
  Names names = (*call)["args"]["processNames"].get<Names>();
  std::sort(names.begin(), names.end());
  return names;
}

// Joins both deny lists in the sorted form that nextBlockedList returns, so the two compare
// directly. Duplicates are not removed: a name in both lists would appear twice.
Names builtInNames() {
  Names names = macAccessDenylist;
  names.insert(names.end(), macHydrationDenylist.begin(), macHydrationDenylist.end());
  std::sort(names.begin(), names.end());
  return names;
}

// The sort is by byte value, capitals first, so "Scanner" comes before "fromOptions".
Names with(Names names, const Names& more) {
  names.insert(names.end(), more.begin(), more.end());
  std::sort(names.begin(), names.end());
  return names;
}

class FpeProcessManagerTest : public ::testing::Test {
 protected:
  FpeProcessManagerTest() {
    database_ = std::make_unique<FpeDatabase>(std::make_shared<MacCounterMaintainer>(),
                                              (dir_ / "tarnelfs.db").string(), (dir_ / "logs").string(),
                                              clock_, true, exitSignal_, mutex_);
    // Only hands the channel over. Nothing is opened before connect(), so the extension may start
    // later.
    sender_->addClientAndThriftSender(client_.client, client_.channel.transport);
  }

  std::unique_ptr<FPEProcessManager> make(const Names& options = {}) {
    return std::make_unique<FPEProcessManager>(options, *database_,
                                               gsl::strict_not_null<std::shared_ptr<FpeSender>>(sender_));
  }

  // The flag is checked as well because a failure that is no transport exception sets only
  // otherError. ASSERT_TRUE leaves this function, not the test that called it.
  void connect() { ASSERT_TRUE(!sender_->reset().transportErrorType && sender_->getIsConnected()); }

  ExtensionContainer container_;
  test::LogCapture log_;
  test::TempDir dir_;
  ManualSystemClock clock_;
  ExitSignal exitSignal_;
  CheckableMutex mutex_;
  std::unique_ptr<FpeDatabase> database_;
  ExtensionClient client_{container_.extensionSocket()};
  std::shared_ptr<FpeSenderImpl> sender_ = std::make_shared<FpeSenderImpl>(exitSignal_);
};

TEST_F(FpeProcessManagerTest, TheExtensionGetsTheBuiltInNamesWithTheUserAndOptionNamesAndEachNewList) {
  {
    // An earlier run in which the user blocked a process.
    auto earlier = make();
    // The name reaches the later manager through database_, which both managers share.
    CheckableMutexLock lock(mutex_);
    earlier->addBannedProcess("Scanner", lock);
  }
  // Taken after the earlier run, which had no connection, so that only messages logged from here
  // on matter.
  const int unsentBefore = log_.count(kNotConnected);
  ExtensionStandIn extension;
  ASSERT_TRUE(extension.listening()) << extension.transcript();
  connect();
  auto manager = make({"fromOptions"});
  ASSERT_EQ(builtInNames().size(), 28u);

  manager->sendInitialBlockedProcessNamesToFPE();
  EXPECT_EQ(nextBlockedList(extension), with(builtInNames(), {"Scanner", "fromOptions"}));

  CheckableMutexLock lock(mutex_);
  manager->addBannedProcess("DOCK", lock);  // a built-in name in other letters: no second entry
  EXPECT_EQ(nextBlockedList(extension), with(builtInNames(), {"Scanner", "fromOptions"}));
  manager->addBannedProcess("NewScanner", lock);
  EXPECT_EQ(nextBlockedList(extension), with(builtInNames(), {"NewScanner", "Scanner", "fromOptions"}));
  manager->setServerBannedProcessNames({"Finder"}, lock);
  // The server's names take the place of the built-in ones. "DOCK" appears now because it was kept
  // as a user name while the built-in entry covered it.
  EXPECT_EQ(nextBlockedList(extension), (Names{"DOCK", "Finder", "NewScanner", "Scanner", "fromOptions"}));
  EXPECT_FALSE(manager->canProcessGetDataOrMetadata("dock"));
  EXPECT_TRUE(manager->canProcessGetDataOrMetadata("quicklookd"));
  EXPECT_EQ(log_.count(kNotConnected), unsentBefore);
}

TEST_F(FpeProcessManagerTest, NothingIsSentOrKeptWhileTheSenderIsNotConnected) {
  ExtensionStandIn extension;
  ASSERT_TRUE(extension.listening()) << extension.transcript();
  auto manager = make();
  manager->sendInitialBlockedProcessNamesToFPE();
  {
    CheckableMutexLock lock(mutex_);
    manager->setServerBannedProcessNames({"Finder"}, lock);
  }
  // One message for each attempt above: the initial list and the server's change.
  EXPECT_EQ(log_.count(kNotConnected), 2);

  // The first list the extension ever receives is the one asked for after connecting.
  connect();
  manager->sendInitialBlockedProcessNamesToFPE();
  // Had an earlier list been queued, it would be read here first.
  EXPECT_EQ(nextBlockedList(extension), (Names{"Finder"}));
}

}  // namespace
}  // namespace kiv
