// The application's checks before it builds anything: the domain look-up with its retries, the
// fresh-install permission and the database id, over real tarnelfs.db files.
#include "tarnel/main/app.h"

#include <gtest/gtest.h>

#include <boost/filesystem/path.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "shared/logging/logcapture.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/process/processaggregatortestsupport.h"
#include "tarnel/main/apptestsupport.h"
#include "tarnel/main/fpeapp.h"
#include "tarnel/model/filetree/maccountermaintainer.h"
#include "tarnel/ports/ipcsendertestsupport.h"
#include "tarnel/runtime/apparams.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/diskutils.h"
#include "tarnel/runtime/exception/databaseexception.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/systemclock.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

using std::chrono::milliseconds;

// Goes through the string form because the two path types don't convert into each other: the
// temporary folder hands out a standard path, while the options take a Boost one.
boost::filesystem::path asBoost(const std::filesystem::path& path) {
  return boost::filesystem::path(path.string());
}

// Counts records, not occurrences, and only those at error level: the same text logged at another
// level adds nothing.
int errorsContaining(const test::LogCapture& logs, const std::string& part) {
  int count = 0;
  for (const auto& record : logs.records()) {
    if (record.level == logging::Level::error && record.text.find(part) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

// Declaration order matters: the options are built from the folder's path, so the folder must come
// before them.
struct AppChecks : ::testing::Test {
  test::LogCapture logs{logging::Level::debug};
  test::TempDir dir;
  test::AppTestOptions options{asBoost(dir.path())};
  ExitSignal exitSignal;
  ManualSystemClock clock;
  CheckableMutex engineMutex;
  std::shared_ptr<test::ScriptedLookupDomain> domain = std::make_shared<test::ScriptedLookupDomain>();
};

TEST_F(AppChecks, TheDomainLookUpIsRetriedTwiceAfterPausesThenGivesUpAndFiresTheExitSignal) {
  struct Case {
    int failures;
    bool present;
    std::optional<bool> answer;  // none: FailedToGetFpeDomainException
    int lookups;
  };
  // With 2 failures the third look-up still answers. With 3 the attempts are used up, so `present`
  // plays no part, and the expected time is 30,000 ms because the last failure is followed by a
  // pause too. An absent domain is an answer like any other and ends the look-ups at once.
  for (const Case& c : {Case{0, true, true, 1}, Case{0, false, false, 1}, Case{2, true, true, 3},
                        Case{3, true, std::nullopt, 3}}) {
    SCOPED_TRACE(c.failures);
    // Each case gets its own log, exit signal and clock, so that error counts and a fired signal
    // from one case can't satisfy or break the checks of the next.
    test::LogCapture caseLogs{logging::Level::debug};
    ExitSignal caseExit;
    ManualSystemClock caseClock;
    auto scripted = std::make_shared<test::ScriptedLookupDomain>();
    scripted->failures = c.failures;
    scripted->present = c.present;
    const auto start = caseClock.steadyNow();
    if (c.answer) {
      EXPECT_EQ(BaseApplication::isDomainDetected(scripted, options, caseClock, caseExit), *c.answer);
    } else {
      EXPECT_THROW(BaseApplication::isDomainDetected(scripted, options, caseClock, caseExit),
                   FailedToGetFpeDomainException);
    }
    ASSERT_EQ(scripted->lookups().size(), static_cast<std::size_t>(c.lookups));
    for (const auto& [name, timeout] : scripted->lookups()) {
      EXPECT_EQ(name, "Test");
      EXPECT_EQ(timeout, milliseconds(90000));
    }
    // One 10 s pause after each failed look-up, none after an answer.
    EXPECT_EQ(caseClock.steadyNow() - start, boost::chrono::milliseconds(10000 * c.failures));
    EXPECT_EQ(errorsContaining(caseLogs, "Failed to get domain from system: "), c.failures);
    // Tests whether an answer exists, not its value: a look-up that answers false must leave the
    // exit signal alone just as one that answers true.
    EXPECT_EQ(caseExit.isExitTriggered(), !c.answer);
    EXPECT_EQ(caseLogs.count("Exit signal triggered for reason: GetDomain timed out"), c.answer ? 0 : 1);
  }
}

TEST_F(AppChecks, ALookUpFailingOtherwiseIsNotRetried) {
  // Throws a plain runtime_error in place of a scripted look-up failure. It must reach the caller
  // unchanged after a single call, without a pause for a retry and without firing the exit signal.
  struct Throwing : test::ScriptedLookupDomain {
    bool checkDomainPresentWithTimeout(const std::string&, milliseconds) override {
      ++calls;
      throw std::runtime_error("broken");
    }
    int calls = 0;
  };
  auto throwing = std::make_shared<Throwing>();
  EXPECT_THROW(BaseApplication::isDomainDetected(throwing, options, clock, exitSignal), std::runtime_error);
  EXPECT_EQ(throwing->calls, 1);
  EXPECT_FALSE(exitSignal.isExitTriggered());
}

TEST_F(AppChecks, TheDatabaseIdIsStoredOnceAndThenMustMatch) {
  auto counters = std::make_shared<MacCounterMaintainer>();
  FpeDatabase database(counters, options.databaseFile(), options.getLogsPath(), clock, true, exitSignal,
                       engineMutex);
  // Reads the stored id under the engine mutex and lets go on return, so the next check can take
  // the mutex itself. The fallback "none" shows that no id has been stored.
  const auto stored = [&] {
    CheckableMutexLock lock(engineMutex);
    return database.getPreference("databaseId", std::string_view("none"));
  };
  struct Case {
    bool hasId;
    std::string given;
    bool throws;
    std::string stored;
    std::string logged;
  };
  // The cases share one database and depend on their order. The first stores nothing, the second
  // stores id-1, and the third finds it equal. The fourth carries id-2 but hasId is false, so the
  // value is ignored; the fifth offers the same id-2 with hasId set, throws and leaves id-1 in
  // place.
  for (const Case& c :
       {Case{false, "", false, "none", "DatabaseId not provided. Skipping consistency check"},
        Case{true, "id-1", false, "id-1", "Setting new DatabaseId: id-1"},
        Case{true, "id-1", false, "id-1", "Database consistency check passed. Id = id-1"},
        Case{false, "id-2", false, "id-1", "DatabaseId not provided. Skipping consistency check"},
        Case{true, "id-2", true, "id-1", "Database inconsistency: id-1 != id-2"}}) {
    SCOPED_TRACE(c.logged);
    test::LogCapture caseLogs{logging::Level::debug};
    options.hasId = c.hasId;
    options.databaseId = c.given;
    if (c.throws) {
      EXPECT_THROW(BaseApplication::checkDatabaseConsistency(options, database, engineMutex),
                   DatabaseInconsistencyException);
      EXPECT_EQ(errorsContaining(caseLogs, "Database inconsistency: "), 1);
    } else {
      BaseApplication::checkDatabaseConsistency(options, database, engineMutex);
    }
    EXPECT_TRUE(caseLogs.contains(c.logged)) << testing::PrintToString(caseLogs.texts());
    EXPECT_EQ(stored(), c.stored);
    // Checked after the throwing case as well, so the mutex must be released on the exception path
    // too.
    EXPECT_FALSE(test::isTaken(engineMutex));
  }
}

// The application over the scripted domain, a quiet sync application and a tarnelfs.db in the
// test's folder.
struct AppConstruction : AppChecks {
  // Every call works on the same database file, so a second application opens what the first one
  // created. The application keeps references to the fixture's members and must be destroyed
  // before them.
  std::unique_ptr<FpeApplication> make() {
    return std::make_unique<FpeApplication>(engineMutex, options, params, exitSignal, clock, ipcSender,
                                            processes, disk);
  }

  test::QuietIpcSender ipcSender;
  test::IdleProcessAggregator processes;
  DefaultDiskUtils disk;
  // Can use the domain and the options because the base fixture's members are built before this
  // struct's own.
  AppParamsImpl params{domain, options.cachePath()};
};

// The refusal has to come before the database is opened, otherwise an empty file would be left
// behind and the next start would pass as a later run.
TEST_F(AppConstruction, ADomainInTheDefaultLocationForbidsCreatingTheDatabaseAfresh) {
  domain->present = true;
  EXPECT_THROW(make(), FpeDomainDetectedOnNewInstallException);
  EXPECT_FALSE(boost::filesystem::exists(options.databaseFile()));

  // A domain on an external volume, or none at all, lets it be created; later runs open it.
  domain->external = true;
  // Destroys the application at once, which closes the database before the next one opens the same
  // file.
  make().reset();
  EXPECT_TRUE(boost::filesystem::exists(options.databaseFile()));
  // The domain is now back in the state that was refused above; only the existing database file
  // makes the difference.
  domain->external = false;
  make().reset();
}

TEST_F(AppConstruction, FlushingBeforePrepareDoesNothing) {
  const std::unique_ptr<FpeApplication> app = make();
  // flushDBChanges expects its caller to hold the engine mutex. Declared after the application,
  // the lock is released before the application is destroyed.
  CheckableMutexLock lock(engineMutex);
  app->flushDBChanges();
}

TEST_F(AppConstruction, TheLookUpGivingUpLeavesNoApplicationAndNoDatabase) {
  // Three failures use up every attempt, so the constructor throws before it gets as far as
  // creating the database file.
  domain->failures = 3;
  EXPECT_THROW(make(), FailedToGetFpeDomainException);
  EXPECT_TRUE(exitSignal.isExitTriggered());
  EXPECT_FALSE(boost::filesystem::exists(options.databaseFile()));
}

}  // namespace
}  // namespace kiv
