/*
 * Throws when the database is at version 0 and the caller has not allowed a fresh install;
 * otherwise it does nothing.
 */
#include "tarnel/database/fpemigrationmanager.h"

namespace kiv {

void MigrationManager::checkIfFreshInstallAllowed(bool freshInstallAllowed) {
  refuseFreshInstall(freshInstall_, freshInstallAllowed);
}

void MigrationManager::refuseFreshInstall(bool freshInstall, bool freshInstallAllowed) {
  if (freshInstall && !freshInstallAllowed) {
    KIV_THROW(FpeDomainDetectedOnNewInstallException());
  }
}

}  // namespace kiv
