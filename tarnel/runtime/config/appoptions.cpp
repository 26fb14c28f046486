/*
 * Writes the engine's options to a stream as labelled lines, in a fixed order, reading them
 * through the abstract getters. A log level is turned into its name first, with its number as the
 * fallback. Durations are printed as plain second counts, some with an "s" after them, and the
 * cache limits go through a size formatter.
 */
#include "tarnel/runtime/config/appoptions.h"

#include <boost/filesystem/path.hpp>
#include <boost/io/quoted.hpp>
#include <ostream>

#include "tarnel/runtime/fmt.h"

namespace kiv {

namespace {

// Null for a value outside the six levels, so the caller must test the result before streaming it.
// Without a default case, compilers can warn when a new level is not handled here.
const char* levelName(logging::Level level) {
  switch (level) {
    case logging::Level::trace:
      return "trace";
    case logging::Level::debug:
      return "debug";
    case logging::Level::info:
      return "info";
    case logging::Level::warning:
      return "warning";
    case logging::Level::error:
      return "error";
    case logging::Level::fatal:
      return "fatal";
  }
  return nullptr;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const AppOptions& options) {
  // Boost streams a path in double quotes, with & as the escape character, so spaces in a folder
  // name stay readable.
  out << "Dirty Data Cache Path: " << options.getDirtyDataCachePath() << std::endl;
  out << "Database Path: " << options.getDatabasePath() << std::endl;
  out << "Logs Path: " << options.getLogsPath() << std::endl;
  out << "Mount Path: " << options.getMountPath() << std::endl;
  out << "Standalone: " << (options.getStandalone() ? 1 : 0) << std::endl;
  out << "Log Level: ";
  if (const char* name = levelName(options.getLogLevel())) {
    out << name;
  } else {
    out << static_cast<int>(options.getLogLevel());
  }
  out << std::endl;
  out << "Max Log Files: " << options.getMaxLogFiles() << std::endl;
  out << "Folder prefetch depth: " << options.getFolderPrefetchDepth() << std::endl;
  out << "Product Name: " << options.getProductName() << std::endl;
  // Bare seconds: 90 prints as 90 here, but as [90s] for the eviction interval below.
  out << "Refetch Timeout: " << options.getRefetchTimeout().count() << std::endl;
  out << "Cache Max Age Eviction Interval: " << options.getCacheMaxAgeEvictionInterval().count() << std::endl;
  out << "Banned Process Names: [";
  for (const std::string& name : options.getBannedProcessNames()) {
    // Uses the same & escape as the paths: a"b becomes "a&"b", and backslashes stay single. The
    // separator follows the last name too, so x and y give ["x", "y", ], while an empty list gives
    // [].
    out << boost::io::quoted(name, '&') << ", ";
  }
  out << "]" << std::endl;
  out << "Maximum Cache Size: [" << fmt::prettySize(options.getMaxCacheSize()) << "]" << std::endl;
  out << "Minimum Free Disk Space: [" << fmt::prettySize(options.getMinFreeDiskSpace()) << "]" << std::endl;
  out << "Cache Eviction Interval: [" << options.getCacheEvictionInterval().count() << "s]" << std::endl;
  out << "Folder Pruner Run Interval: [" << options.getFolderPruningRunInterval().count() << "s]"
      << std::endl;
  out << "Folder Pruner Inactive Folder Interval: ["
      << options.getFolderPruningInactiveFolderInterval().count() << "s]" << std::endl;
  out << "Folder Pruner Active Folder Interval: [" << options.getFolderPruningActiveFolderInterval().count()
      << "s]" << std::endl;
  out << "Folder Pruner Max Node Size: [" << options.getFolderPruningMaxNodesSize() << "]" << std::endl;
  out << "Folder Pruner Max Nodes Per Run: [" << options.getFolderPruningMaxNodesPerRun() << "]" << std::endl;
  // Printed whether or not an id was set; an empty one shows as [].
  out << "Engine Database Id: [" << options.getDatabaseId() << "]" << std::endl;
  // Fetched once, so the four lines below describe the same configuration value.
  const ProcessAggregatorConfig aggregator = options.getProcessAggregatorConfig();
  out << "Process Aggregator Msync Threshold: " << aggregator.msyncThreshold << std::endl;
  out << "Process Aggregator Hydration Threshold: " << aggregator.hydrationThreshold << std::endl;
  out << "Process Aggregator Records Held: " << aggregator.recordsHeld << std::endl;
  out << "Process Aggregator Second Per Record: " << aggregator.secondsPerRecord << std::endl;
  return out;
}

}  // namespace kiv
