#include "tarnel/database/fpemigrationmanager.h"

namespace kiv {

void MigrationManager::checkIfFreshInstallAllowed(bool freshInstallAllowed) {
  if (freshInstall_ && !freshInstallAllowed) {
    KIV_THROW(FpeDomainDetectedOnNewInstallException());
  }
}

}  // namespace kiv
