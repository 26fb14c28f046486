/*
 * Rethrows the exception in flight and chooses the exit status by the clause that catches it. A
 * known failure gets one error record and its fixed code; anything else gets the record, the
 * report for the engine and status 1. SQLite errors are the one type judged by a value, their
 * result code. An outer handler turns a failure of the reporting itself into status 1, which keeps
 * the noexcept promise.
 */
#include "tarnel/main/exitstatus.h"

#include "shared/logging/log.h"
#include "tarnel/fpe/domain/fpedomainbase.h"
#include "tarnel/fpe/drive/dbmismatchchecker.h"
#include "tarnel/fpe/manager/fpe/fpereuploadeditemstracker.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanagerexceptions.h"
#include "tarnel/ipc/drive/macfpedrive.h"
#include "tarnel/main/apprunner.h"
#include "tarnel/runtime/exception/databaseexception.h"
#include "tarnel/runtime/exception/exceptionreporting.h"
#include "tarnel/runtime/exception/sqliteerror.h"
#include "tarnel/runtime/exception/workingsetexception.h"
#include "tarnel_enums.h"

namespace kiv {

namespace {

// SQLite's result codes for a damaged file and for a file that is no database.
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteNotADatabase = 26;

// Reads the exception in flight, so it may be called only from inside a handler. DB_CORRUPTED, for
// example, comes back as 6.
int logged(TarnelExitCode::type code) {
  KIV_LOG_ERROR << currentExceptionDiagnosticInformation();
  return static_cast<int>(code);
}

// Writes no error record of its own: callers log first, which keeps it at one record for each
// failure.
int unmapped() {
  printExceptionForEngine();
  return kUnmappedFailureExitStatus;
}

}  // namespace

int exitStatusForCurrentException() noexcept {
  try {
    // The clauses in this order: each type is caught before any base of it a later row names.
    try {
      // Needs an exception in flight; a bare throw without one ends the process through
      // std::terminate.
      throw;
    } catch (const NewVersionFoundMigrationException&) {
      // Only this kind of migration failure has a code; a plain MigrationException falls through
      // to the last clause and gives 1.
      return logged(TarnelExitCode::DB_MIGRATION_NEWER_VERSION);
    } catch (const io::sqlite::error& e) {
      // Logged before the code is examined, so both ways out of this clause have their record.
      KIV_LOG_ERROR << currentExceptionDiagnosticInformation();
      // Codes 11 and 26 give status 6, while a busy database with code 5 says nothing about damage
      // and ends as 1.
      if (e.code == kSqliteCorrupt || e.code == kSqliteNotADatabase) {
        return static_cast<int>(TarnelExitCode::DB_CORRUPTED);
      }
      return unmapped();
    } catch (const DatabaseCorruptException&) {
      // Shares status 6 with the two SQLite codes above.
      return logged(TarnelExitCode::DB_CORRUPTED);
    } catch (const DatabaseInconsistencyException&) {
      return logged(TarnelExitCode::ENGINE_TARNEL_DB_INCONSISTENCY);
    } catch (const FailedToRegisterFpeException&) {
      return logged(TarnelExitCode::FAILED_TO_REGISTER_FPE);
    } catch (const FailedToRemoveFpeDomainException&) {
      return logged(TarnelExitCode::FAILED_TO_REMOVE_FPE_DOMAIN);
    } catch (const FpeDomainDetectedOnNewInstallException&) {
      return logged(TarnelExitCode::FPE_DOMAIN_DETECTED_ON_NEW_INSTALL);
    } catch (const FailedToGetFpeDomainException&) {
      return logged(TarnelExitCode::FAILED_TO_GET_FPE_DOMAIN);
    } catch (const FpeDomainMismatchException&) {
      return logged(TarnelExitCode::FPE_DOMAIN_MISMATCH);
    } catch (const FpeDBMismatchStateDetectedException&) {
      return logged(TarnelExitCode::FPE_DB_MISMATCH_STATE_DETECTED);
    } catch (const FpeItemTypeMismatchException&) {
      return logged(TarnelExitCode::FPE_ITEM_TYPE_MISMATCH);
    } catch (const FpeMaxItemCountForWorkingSetExceededException&) {
      return logged(TarnelExitCode::FPE_MAX_ITEM_COUNT_FOR_WORKING_SET_EXCEEDED);
    } catch (const FpeReuploaderDetectedException&) {
      return logged(TarnelExitCode::FPE_REUPLOADER_DETECTED);
    } catch (const FpeParentTypeNotFolderException&) {
      return logged(TarnelExitCode::FPE_PARENT_TYPE_NOT_FOLDER);
    } catch (const FpeFetchContentsForItemOnFolderException&) {
      return logged(TarnelExitCode::FPE_FETCH_CONTENTS_FOR_ITEM_ON_FOLDER);
    } catch (const FpeFailedAddDomainFolderAlreadyExistsException&) {
      return logged(TarnelExitCode::FPE_FAILED_ADD_DOMAIN_FOLDER_ALREADY_EXISTS);
    } catch (const FailedToRegisterFpeForExternalDriveException&) {
      // Kept apart from FailedToRegisterFpeException: 28 for an external drive, 7 otherwise.
      return logged(TarnelExitCode::FAILED_TO_REGISTER_FPE_FOR_EXTERNAL_DRIVE);
    } catch (const ExternalDriveNotMountedException&) {
      return logged(TarnelExitCode::EXTERNAL_DRIVE_NOT_MOUNTED);
    } catch (const CannotAccessStateStoreForExternalDriveException&) {
      // Also the end of a registration refused with UnsupportedOsVersion, which raises this same
      // exception.
      return logged(TarnelExitCode::CANNOT_ACCESS_STATE_STORE_FOR_EXTERNAL_DRIVE);
    } catch (const FailedToGetStateStorePathForExternalDriveException&) {
      return logged(TarnelExitCode::FAILED_TO_GET_STATE_STORE_PATH_FOR_EXTERNAL_DRIVE);
    } catch (...) {
      // Reached by standard exceptions without a clause and by thrown values that are no exception
      // objects, such as an int.
      KIV_LOG_ERROR << currentExceptionDiagnosticInformation();
      return unmapped();
    }
  } catch (...) {
    // The log itself failed; the status still says that the run failed.
    return kUnmappedFailureExitStatus;
  }
}

}  // namespace kiv
