// The File Provider build's rule for new databases: none may be created while a domain of
// the product exists for an install whose database is gone (see
// MigrationManager::checkIfFreshInstallAllowed, defined beside this header).
#pragma once

#include "tarnel/database/migrationmanager.h"
#include "tarnel/runtime/exception/databaseexception.h"
