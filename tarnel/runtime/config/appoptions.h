// The engine's command-line options and the values derived from them (folders, limits
// from the configuration), read-only after start-up and shared by constant reference.
#pragma once

#include <boost/chrono/duration.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "shared/logging/log.h"
#include "tarnel/runtime/config/baseappconfiguration.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

// Every getter is const and safe to call from any thread.
class AppOptions : private NonCopyable {
 public:
  virtual ~AppOptions() = default;

  virtual const std::string& getProductName() const = 0;
  virtual const boost::filesystem::path& getMountPath() const = 0;
  virtual bool getStandalone() const = 0;
  virtual std::int32_t getFolderPrefetchDepth() const = 0;
  virtual std::string getCacheName() const = 0;
  // <Application Support>/Kiv/<product>
  virtual boost::filesystem::path getDefaultCacheDirParent() const = 0;
  // .../unsyncedFiles
  virtual boost::filesystem::path getDirtyDataCachePath() const = 0;
  // .../data
  virtual boost::filesystem::path getDatabasePath() const = 0;
  // <Logs>/Kiv/<product>
  virtual boost::filesystem::path getLogsPath() const = 0;
  virtual const std::string& getCompanyName() const = 0;
  virtual const std::string& getDatabaseName() const = 0;
  virtual logging::Level getLogLevel() const = 0;
  virtual std::uint32_t getMaxLogFiles() const = 0;
  virtual boost::chrono::seconds getRefetchTimeout() const = 0;
  virtual bool hasDatabaseId() const = 0;
  virtual const std::string& getDatabaseId() const = 0;
  virtual std::uint64_t getMaxCacheSize() const = 0;
  virtual std::uint64_t getMinAllowedCacheSize() const = 0;
  virtual std::uint64_t getMinFreeDiskSpace() const = 0;
  virtual boost::chrono::seconds getCacheEvictionInterval() const = 0;
  virtual boost::chrono::seconds getCacheMaxAgeEvictionInterval() const = 0;
  virtual std::vector<std::string> getBannedProcessNames() const = 0;
  virtual boost::chrono::seconds getFolderPruningRunInterval() const = 0;
  virtual boost::chrono::seconds getFolderPruningInactiveFolderInterval() const = 0;
  virtual boost::chrono::seconds getFolderPruningActiveFolderInterval() const = 0;
  virtual std::uint64_t getFolderPruningMaxNodesSize() const = 0;
  virtual std::uint64_t getFolderPruningMaxNodesPerRun() const = 0;
  virtual std::uint64_t getWorkingSetMaxItemCount() const = 0;
  virtual ProcessAggregatorConfig getProcessAggregatorConfig() const = 0;
  virtual bool getShowProcessBlockPrompt() const = 0;
  virtual boost::chrono::seconds getDBMismatchCheckerInterval() const = 0;
  virtual boost::optional<std::string> getVolumeUUIDIfMountingOnExternalDrive() const = 0;
};

// The option block of the log: 25 lines, each ending with a newline and a flush.
std::ostream& operator<<(std::ostream& out, const AppOptions& options);

}  // namespace kiv
