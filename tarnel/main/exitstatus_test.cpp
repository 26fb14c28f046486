/*
 * Throws each known failure, and several unknown ones, and checks the status, the log and standard
 * error that result. Each table row carries a function that throws; outcomeOf runs it under both
 * captures and asks for the status inside the handler. Known failures must leave one error record
 * and a silent standard error, while the others must also leave the JSON report.
 */
#include "tarnel/main/exitstatus.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/logging/logcapture.h"
#include "tarnel/fpe/domain/fpedomainbase.h"
#include "tarnel/fpe/drive/dbmismatchchecker.h"
#include "tarnel/fpe/manager/fpe/fpereuploadeditemstracker.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanagerexceptions.h"
#include "tarnel/ipc/drive/macfpedrive.h"
#include "tarnel/main/apprunner.h"
#include "tarnel/runtime/exception/databaseexception.h"
#include "tarnel/runtime/exception/sqliteerror.h"
#include "tarnel/runtime/exception/workingsetexception.h"

namespace kiv {
namespace {

// E must be default constructible; the exception is made anew at each call, not when the table is
// built.
template <typename E>
std::function<void()> thrower() {
  return [] { KIV_THROW(E()); };
}

struct Outcome {
  // No row expects -1, so a status that was never set fails the comparison.
  int status = -1;
  std::vector<test::LogCapture::Record> records;
  std::string standardError;
};

// Both captures start before the throw, so they hold what exitStatusForCurrentException writes and
// nothing from earlier rows.
Outcome outcomeOf(const std::function<void()>& fail) {
  test::LogCapture log;
  Outcome outcome;
  ::testing::internal::CaptureStderr();
  try {
    fail();
    // Only records the failure and goes on, so the capture below is still closed.
    ADD_FAILURE() << "nothing thrown";
  } catch (...) {
    outcome.status = exitStatusForCurrentException();
  }
  // Has to be reached on each call: GoogleTest allows one standard error capture at a time, and
  // the next row opens another.
  outcome.standardError = ::testing::internal::GetCapturedStderr();
  // Taken out before log goes out of scope at the end of the function.
  outcome.records = log.records();
  return outcome;
}

TEST(ExitStatus, EachFailureOfTheTableHasItsStatusAndOneErrorRecord) {
  const struct {
    const char* name;
    std::function<void()> fail;
    // Given as a number and not through TarnelExitCode, because the sync application relies on the
    // values: renumbering the enum must fail here. Three rows expect 6, the two SQLite codes and
    // DatabaseCorruptException.
    int status;
  } cases[] = {
      {"newer database", thrower<NewVersionFoundMigrationException>(), 4},
      {"SQLite corrupt",
       [] { throw io::sqlite::error(11, "SQLite error: database disk image is malformed"); }, 6},
      {"SQLite not a database", [] { throw io::sqlite::error(26, "SQLite error: file is not a database"); },
       6},
      {"database corrupt", thrower<DatabaseCorruptException>(), 6},
      {"database id", thrower<DatabaseInconsistencyException>(), 15},
      {"register", thrower<FailedToRegisterFpeException>(), 7},
      {"remove", thrower<FailedToRemoveFpeDomainException>(), 9},
      {"domain on new install", thrower<FpeDomainDetectedOnNewInstallException>(), 12},
      {"get domain", thrower<FailedToGetFpeDomainException>(), 13},
      {"domain mismatch", thrower<FpeDomainMismatchException>(), 16},
      {"database mismatch", thrower<FpeDBMismatchStateDetectedException>(), 20},
      {"item type", thrower<FpeItemTypeMismatchException>(), 17},
      {"working set", thrower<FpeMaxItemCountForWorkingSetExceededException>(), 18},
      {"reuploader", thrower<FpeReuploaderDetectedException>(), 19},
      {"parent not a folder", thrower<FpeParentTypeNotFolderException>(), 21},
      {"fetch on a folder", thrower<FpeFetchContentsForItemOnFolderException>(), 22},
      {"domain folder exists", thrower<FpeFailedAddDomainFolderAlreadyExistsException>(), 23},
      {"register on volume", thrower<FailedToRegisterFpeForExternalDriveException>(), 28},
      {"volume not mounted", thrower<ExternalDriveNotMountedException>(), 29},
      {"state folder refused", thrower<CannotAccessStateStoreForExternalDriveException>(), 31},
      {"state folder not found", thrower<FailedToGetStateStorePathForExternalDriveException>(), 30},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as the rows share the same checks.
    SCOPED_TRACE(c.name);
    const Outcome outcome = outcomeOf(c.fail);
    EXPECT_EQ(outcome.status, c.status);
    // An assertion and not an expectation, because the next checks read records[0].
    ASSERT_EQ(outcome.records.size(), 1u);
    EXPECT_EQ(outcome.records[0].level, logging::Level::error);
    // This label comes from Boost's diagnostic text and shows that the record describes the
    // exception itself, not just that something failed.
    EXPECT_NE(outcome.records[0].text.find("Dynamic exception type: "), std::string::npos)
        << outcome.records[0].text;
    // The report is for failures without a row; a known one is told by its status alone.
    EXPECT_EQ(outcome.standardError, "");
  }
}

TEST(ExitStatus, FailuresOfNoRowEndWithOneAfterTheRecordAndTheReport) {
  const struct {
    const char* name;
    std::function<void()> fail;
    // Text that must turn up in the report. For the thrown int it is merely the prefix, so that
    // row checks the shape and the status only.
    std::string reported;
  } cases[] = {
      // SQLite busy after the wait: no row, however close to the database rows.
      {"SQLite busy", [] { throw io::sqlite::error(5, "SQLite error: database is locked"); },
       "database is locked"},
      // The bases of rows never stand for them.
      {"other migration failure", thrower<MigrationException>(), "MigrationException"},
      {"other database failure", thrower<DatabaseException>(), "DatabaseException"},
      {"standard exception", [] { throw std::runtime_error("archive is truncated"); },
       "archive is truncated"},
      {"not an exception at all", [] { throw 42; }, "ERROR: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = outcomeOf(c.fail);
    EXPECT_EQ(outcome.status, kUnmappedFailureExitStatus);
    // Guards the constant itself: if it were ever set to 0, the check above would still pass while
    // a failed run looked like a success.
    EXPECT_NE(outcome.status, 0);
    // Counts the record only; the report goes to standard error and must not add a second one to
    // the log.
    ASSERT_EQ(outcome.records.size(), 1u);
    EXPECT_EQ(outcome.records[0].level, logging::Level::error);
    // The prefix and the first key are fixed, so a reader of standard error can recognise the
    // report by its start.
    EXPECT_TRUE(outcome.standardError.starts_with("ERROR: {\"info\":")) << outcome.standardError;
    EXPECT_NE(outcome.standardError.find(c.reported), std::string::npos) << outcome.standardError;
    // One line of JSON, whatever line breaks the exception's own text holds.
    EXPECT_GT(outcome.standardError.find('\n'), outcome.standardError.rfind('}')) << outcome.standardError;
  }
}

}  // namespace
}  // namespace kiv
