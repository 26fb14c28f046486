// The database object the engine builds: the connection and core tables of BaseDatabase plus
// the tables that only the File Provider build needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tarnel/database/basedatabase.h"
#include "tarnel/database/tables/versiontable.h"

namespace kiv {

class FpeDatabase : public BaseDatabase {
 public:
  FpeDatabase(std::shared_ptr<MacCounterMaintainer> counterMaintainer,
              const boost::filesystem::path& databasePath, const boost::filesystem::path& logsPath,
              const SystemClock& clock, bool freshInstallAllowed, const ExitSignal& exitSignal,
              std::mutex& engineMutex);
  ~FpeDatabase() override;

  // The identity of the extension's backing store saved last; no value before the first save.
  std::optional<std::string> getLastBackingStoreIdentity() const;
  void saveBackingStoreIdentity(std::string_view identity);

 private:
  VersionTable versionTable_;
};

}  // namespace kiv
