// The engine's tunable limits: the configuration keys, their built-in defaults and the
// rules that turn stored values into limits, over an abstract typed key-value reader.
#pragma once

#include <boost/chrono/duration.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/logging/log.h"
#include "tarnel/runtime/exception/baseexception.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

using NativeStringView = std::string_view;

struct ProcessAggregatorConfig {
  std::uint64_t msyncThreshold = 0;
  std::uint64_t hydrationThreshold = 0;
  std::uint64_t recordsHeld = 0;
  std::uint64_t secondsPerRecord = 0;
};

// No dictionary could be obtained.
KIV_DECLARE_EXCEPTION(AppConfigurationParsingException, BaseException);
// The key is absent.
KIV_DECLARE_EXCEPTION(InvalidKeyException, BaseException);
// The value, or an element of a list, is not of the expected kind.
KIV_DECLARE_EXCEPTION(UnexpectedValueTypeException, BaseException);

// Every getter reads its key anew and never fails: a missing key gives the default with a
// debug record, a value of the wrong kind the default with a warning record. Periodic
// intervals of 0 or beyond the signed range become 1 s, and products that overflow
// saturate, each with a warning record. Read-only, so any thread may call it.
class BaseAppConfiguration : private NonCopyable {
 public:
  virtual ~BaseAppConfiguration() = default;

  // Throw InvalidKeyException or UnexpectedValueTypeException.
  virtual bool getBool(NativeStringView key) const = 0;
  virtual std::uint64_t getInt(NativeStringView key) const = 0;
  virtual std::string getString(NativeStringView key) const = 0;
  virtual std::vector<std::string> getListOfStrings(NativeStringView key) const = 0;

  static boost::chrono::seconds getDefaultCacheEvictionInterval();
  static boost::chrono::seconds getDefaultFolderPruningRunInterval();
  static boost::chrono::seconds getDefaultFolderPruningActiveFolderInterval();
  static boost::chrono::seconds getDefaultFolderPruningInactiveFolderInterval();
  static boost::chrono::seconds getDefaultDBMismatchCheckerInterval();

  std::vector<std::string> getBannedProcessNames() const;
  std::uint64_t getMaxCacheSize() const;
  std::uint64_t getMinFreeDiskSpace() const;
  boost::chrono::seconds getCacheEvictionInterval() const;
  boost::chrono::seconds getCacheMaxAgeEvictionInterval() const;
  boost::chrono::seconds getFolderPruningInactiveFolderInterval() const;
  boost::chrono::seconds getFolderPruningActiveFolderInterval() const;
  std::uint64_t getFolderPruningMaxNodesSize() const;
  std::uint64_t getFolderPruningMaxNodesPerRun() const;
  boost::chrono::seconds getFolderPruningRunInterval() const;
  std::uint64_t getWorkingSetMaxItemCount() const;
  bool getShowProcessBlockPrompt() const;
  boost::chrono::seconds getDBMismatchCheckerInterval() const;
  ProcessAggregatorConfig getProcessAggregatorConfig() const;

 protected:
  BaseAppConfiguration() = default;
};

// Reads one key through the matching typed reader (bool, std::uint64_t,
// boost::chrono::seconds or std::vector<std::string>), falling back to `defaultValue`.
template <typename T>
T tryGetConfig(const BaseAppConfiguration& configuration, NativeStringView key, const T& defaultValue);

}  // namespace kiv
