/*
 * Reads the stored domain identifier, either as a return value or into the caller's string with
 * the time logged.
 */
#include "tarnel/database/tables/fpe/fpedomainidentifiertrackertable.h"

#include "shared/logging/logtime.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

std::string FpeDomainIdentifierTrackerTable::getFpeDomainIdentifier() const {
  io::sqlite::stmt statement(db_, "SELECT (domainIdentifier) FROM fpeDomainIdentifierTracker");
  return statement.step() ? statement.read().text(0) : std::string();
}

void FpeDomainIdentifierTrackerTable::deserialize(std::string& domainIdentifier) {
  logging::LogTime logTime("Deserializing fpeDomainIdentifierTracker table", __FILE__, __func__, __LINE__);
  // Overwrites the caller's string even when there is no row, leaving it empty then.
  domainIdentifier = getFpeDomainIdentifier();
}

}  // namespace kiv
