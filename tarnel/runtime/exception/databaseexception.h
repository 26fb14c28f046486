// The engine's database exceptions; the entry point maps several of them to exit codes
// (a newer schema, a corrupt file, a new database where none may appear).
#pragma once

#include "tarnel/runtime/exception/baseexception.h"

namespace kiv {

KIV_DECLARE_EXCEPTION(DatabaseException, BaseException);

// The file is not sound, or holds rows that cannot be turned back into objects.
KIV_DECLARE_EXCEPTION(DatabaseCorruptException, DatabaseException);
KIV_DECLARE_EXCEPTION(InvalidCountersInDBException, DatabaseCorruptException);
KIV_DECLARE_EXCEPTION(OrphanedNodeInDBException, DatabaseCorruptException);
KIV_DECLARE_EXCEPTION(InvalidFSNodeInDBException, DatabaseCorruptException);
KIV_DECLARE_EXCEPTION(InvalidCacheEntryInDBException, DatabaseCorruptException);
// An event row that cannot become an event again (a type outside FILE and FOLDER, an
// unreadable ancestor list).
KIV_DECLARE_EXCEPTION(InvalidFleInDBException, DatabaseCorruptException);

// Carries exceptionDBVersion: the version the missing step would have produced.
KIV_DECLARE_EXCEPTION(MigrationException, DatabaseException);
// Carries exceptionDBVersion: the version stored in the file.
KIV_DECLARE_EXCEPTION(NewVersionFoundMigrationException, MigrationException);

// A File Provider domain exists but the database is gone: a new one must not be created.
KIV_DECLARE_EXCEPTION(FpeDomainDetectedOnNewInstallException, BaseException);

// The database does not belong with the state around it (thrown by the application's check).
KIV_DECLARE_EXCEPTION(DatabaseInconsistencyException, BaseException);

}  // namespace kiv
