#include "tarnel/database/fpe/fpedatabase.h"

#include <utility>

namespace kiv {

FpeDatabase::FpeDatabase(std::shared_ptr<MacCounterMaintainer> counterMaintainer,
                         const boost::filesystem::path& databasePath, const boost::filesystem::path& logsPath,
                         const SystemClock& clock, bool freshInstallAllowed, const ExitSignal& exitSignal,
                         std::mutex& engineMutex)
    : BaseDatabase(std::move(counterMaintainer), databasePath, logsPath, clock, freshInstallAllowed,
                   exitSignal, engineMutex),
      versionTable_(connection()) {}

FpeDatabase::~FpeDatabase() = default;

std::optional<std::string> FpeDatabase::getLastBackingStoreIdentity() const {
  return versionTable_.getDatabaseInstanceIdString();
}

void FpeDatabase::saveBackingStoreIdentity(std::string_view identity) {
  versionTable_.updateDatabaseInstanceId(identity);
}

}  // namespace kiv
