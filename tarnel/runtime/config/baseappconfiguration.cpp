/*
 * Turns stored key-value settings into the engine's limits. A getter passes its key and default to
 * tryGetConfig, which reads through the virtual typed readers and falls back to the default when
 * the key is missing or of the wrong kind. Where a raw number could be harmful, helpers then
 * adjust it: zero factors are raised to one, products and second counts saturate, and unusable
 * periods become one second. No state is kept between calls.
 */
#include "tarnel/runtime/config/baseappconfiguration.h"

#include <limits>

namespace kiv {

namespace {

constexpr std::uint64_t kGiB = 1073741824;
// Largest count that boost::chrono::seconds is given here, kept unsigned so that raw values
// compare with it without a sign conversion.
constexpr std::uint64_t kMaxSeconds = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Declared without a general body, so each supported type needs its own specialization. Seconds
// have none, because tryGetConfig reads them through getInt.
template <typename T>
T readTyped(const BaseAppConfiguration& configuration, NativeStringView key);

template <>
bool readTyped<bool>(const BaseAppConfiguration& configuration, NativeStringView key) {
  return configuration.getBool(key);
}

template <>
std::uint64_t readTyped<std::uint64_t>(const BaseAppConfiguration& configuration, NativeStringView key) {
  return configuration.getInt(key);
}

template <>
std::vector<std::string> readTyped<std::vector<std::string>>(const BaseAppConfiguration& configuration,
                                                             NativeStringView key) {
  return configuration.getListOfStrings(key);
}

// Guards the factors of a product: a stored 0 would otherwise make the whole limit 0. The change
// is made without a log record.
std::uint64_t atLeastOne(std::uint64_t value) {
  return value == 0 ? 1 : value;
}

// unit × count, saturating: a wrapped product would be a small, wrong limit.
std::uint64_t product(NativeStringView key, std::uint64_t unit, std::uint64_t count) {
  std::uint64_t result = 0;
  // The builtin returns true when the result does not fit. For example, 1073741824 × 17179869184
  // is 2^64, which would wrap to 0.
  if (__builtin_mul_overflow(unit, count, &result)) {
    KIV_LOG_WARNING << "Value for key: " << key << " overflows, using "
                    << std::numeric_limits<std::uint64_t>::max();
    return std::numeric_limits<std::uint64_t>::max();
  }
  return result;
}

// A count of seconds taken from an unsigned value: beyond the signed range it saturates
// instead of turning negative.
boost::chrono::seconds toSeconds(NativeStringView key, std::uint64_t value) {
  if (value > kMaxSeconds) {
    KIV_LOG_WARNING << "Value for key: " << key << " is out of range, using " << kMaxSeconds << "s";
    value = kMaxSeconds;
  }
  return boost::chrono::seconds(static_cast<std::int64_t>(value));
}

// The period of a periodic thread: 0 would spin and a value beyond the signed range would
// wrap negative, so both become the smallest sane period.
std::uint64_t periodSeconds(NativeStringView key, std::uint64_t value) {
  if (value == 0 || value > kMaxSeconds) {
    KIV_LOG_WARNING << "Value for key: " << key << " is out of range (" << value << "), using 1s";
    return 1;
  }
  return value;
}

// Reads the raw unsigned number instead of asking tryGetConfig for seconds. That route would
// saturate 2^63 to the largest signed count, which periodSeconds would then accept as a valid
// period; read raw, it is recognised as out of range and becomes 1 s.
boost::chrono::seconds readPeriod(const BaseAppConfiguration& configuration, NativeStringView key,
                                  boost::chrono::seconds defaultValue) {
  const auto raw =
      tryGetConfig<std::uint64_t>(configuration, key, static_cast<std::uint64_t>(defaultValue.count()));
  return boost::chrono::seconds(static_cast<std::int64_t>(periodSeconds(key, raw)));
}

}  // namespace

// Catches just the two exceptions the readers document; anything else reaches the caller. The
// default is returned as given, without the range handling applied to stored seconds.
template <typename T>
T tryGetConfig(const BaseAppConfiguration& configuration, NativeStringView key, const T& defaultValue) {
  try {
    // The branch must be chosen at compile time: readTyped has no specialization for seconds, so
    // the other branch must not be instantiated for them.
    if constexpr (std::is_same_v<T, boost::chrono::seconds>) {
      return toSeconds(key, configuration.getInt(key));
    } else {
      return readTyped<T>(configuration, key);
    }
  } catch (const InvalidKeyException&) {
    KIV_LOG_DEBUG << "Can't find configuration value for key: " << key;
  } catch (const UnexpectedValueTypeException&) {
    KIV_LOG_WARNING << "Invalid value type for key: " << key;
  }
  return defaultValue;
}

// The template body lives in this source file, so other files can link only against the types
// instantiated here. A further type needs a line here and a way to read it, normally a readTyped
// specialization.
template bool tryGetConfig<bool>(const BaseAppConfiguration&, NativeStringView, const bool&);
template std::uint64_t tryGetConfig<std::uint64_t>(const BaseAppConfiguration&, NativeStringView,
                                                   const std::uint64_t&);
template boost::chrono::seconds tryGetConfig<boost::chrono::seconds>(const BaseAppConfiguration&,
                                                                     NativeStringView,
                                                                     const boost::chrono::seconds&);
template std::vector<std::string> tryGetConfig<std::vector<std::string>>(const BaseAppConfiguration&,
                                                                         NativeStringView,
                                                                         const std::vector<std::string>&);

boost::chrono::seconds BaseAppConfiguration::getDefaultCacheEvictionInterval() {
  return boost::chrono::seconds(300);
}

boost::chrono::seconds BaseAppConfiguration::getDefaultFolderPruningRunInterval() {
  return boost::chrono::seconds(3600);
}

// 7 × 86400, one week.
boost::chrono::seconds BaseAppConfiguration::getDefaultFolderPruningActiveFolderInterval() {
  return boost::chrono::seconds(604800);
}

// 30 × 86400, thirty days.
boost::chrono::seconds BaseAppConfiguration::getDefaultFolderPruningInactiveFolderInterval() {
  return boost::chrono::seconds(2592000);
}

boost::chrono::seconds BaseAppConfiguration::getDefaultDBMismatchCheckerInterval() {
  return boost::chrono::seconds(86400);
}

std::vector<std::string> BaseAppConfiguration::getBannedProcessNames() const {
  return tryGetConfig<std::vector<std::string>>(*this, "BannedProcessNames", {});
}

// Both factors have defaults, so with nothing stored the limit is 25 × 1073741824 = 26843545600
// bytes. A stored 0 in either key counts as 1.
std::uint64_t BaseAppConfiguration::getMaxCacheSize() const {
  const std::uint64_t unit = atLeastOne(tryGetConfig<std::uint64_t>(*this, "MaximumCacheSizeUnit", kGiB));
  const std::uint64_t size = atLeastOne(tryGetConfig<std::uint64_t>(*this, "MaximumCacheSize", 25));
  return product("MaximumCacheSize", unit, size);
}

// Unlike the cache size, this has no unit key: the stored number is a count of GiB, and 0 still
// reserves 1 GiB.
std::uint64_t BaseAppConfiguration::getMinFreeDiskSpace() const {
  const std::uint64_t gib = atLeastOne(tryGetConfig<std::uint64_t>(*this, "MinimumFreeDiskSpace", 1));
  return product("MinimumFreeDiskSpace", gib, kGiB);
}

boost::chrono::seconds BaseAppConfiguration::getCacheEvictionInterval() const {
  return readPeriod(*this, "CacheEvictionIntervalSeconds", getDefaultCacheEvictionInterval());
}

boost::chrono::seconds BaseAppConfiguration::getCacheMaxAgeEvictionInterval() const {
  const std::uint64_t unit =
      atLeastOne(tryGetConfig<std::uint64_t>(*this, "MaximumCacheAgeUnitInSeconds", 86400));
  std::uint64_t age = atLeastOne(tryGetConfig<std::uint64_t>(*this, "MaximumCacheAge", 30));
  // The cap applies to the number of units, not to days. With the default unit the longest age is
  // 30 days, but a unit of 604800 and an age of 40 give 30 × 604800 = 18144000 seconds.
  if (age > 30) {
    age = 30;
  }
  // Saturates in two steps: the product stops at the unsigned maximum, then toSeconds brings it
  // down to the signed one, so the age cannot turn negative.
  return toSeconds("MaximumCacheAge", product("MaximumCacheAge", unit, age));
}

// An age threshold, not a thread's period, so a stored 0 passes through unchanged; only values
// beyond the signed range are altered.
boost::chrono::seconds BaseAppConfiguration::getFolderPruningInactiveFolderInterval() const {
  return tryGetConfig(*this, "FolderPruningInactiveFolderIntervalSeconds",
                      getDefaultFolderPruningInactiveFolderInterval());
}

boost::chrono::seconds BaseAppConfiguration::getFolderPruningActiveFolderInterval() const {
  return tryGetConfig(*this, "FolderPruningActiveFolderIntervalSeconds",
                      getDefaultFolderPruningActiveFolderInterval());
}

std::uint64_t BaseAppConfiguration::getFolderPruningMaxNodesSize() const {
  return tryGetConfig<std::uint64_t>(*this, "FolderPruningMaxNodesSize", 100000);
}

std::uint64_t BaseAppConfiguration::getFolderPruningMaxNodesPerRun() const {
  return tryGetConfig<std::uint64_t>(*this, "FolderPruningMaxNodesPerRun", 1000);
}

// Goes through readPeriod, unlike the two folder intervals above, so a stored 0 becomes 1 s.
boost::chrono::seconds BaseAppConfiguration::getFolderPruningRunInterval() const {
  return readPeriod(*this, "FolderPruningRunIntervalSeconds", getDefaultFolderPruningRunInterval());
}

std::uint64_t BaseAppConfiguration::getWorkingSetMaxItemCount() const {
  return tryGetConfig<std::uint64_t>(*this, "WorkingSetMaxItemCount", 2000000);
}

bool BaseAppConfiguration::getShowProcessBlockPrompt() const {
  return tryGetConfig(*this, "ShowProcessTrackingPrompts", false);
}

boost::chrono::seconds BaseAppConfiguration::getDBMismatchCheckerInterval() const {
  return readPeriod(*this, "DBMismatchCheckerIntervalSeconds", getDefaultDBMismatchCheckerInterval());
}

ProcessAggregatorConfig BaseAppConfiguration::getProcessAggregatorConfig() const {
  ProcessAggregatorConfig config;
  config.msyncThreshold = tryGetConfig<std::uint64_t>(*this, "ProcessAggregatorMsyncThreshold", 25);
  config.hydrationThreshold = tryGetConfig<std::uint64_t>(*this, "ProcessAggregatorHydrationThreshold", 20);
  config.recordsHeld = tryGetConfig<std::uint64_t>(*this, "ProcessAggregatorRecordsHeld", 10);
  // Only this field follows the period rule, which turns 0 into 1; the two thresholds and the
  // record count are taken as stored, 0 included.
  config.secondsPerRecord =
      periodSeconds("ProcessAggregatorSecondsPerRecord",
                    tryGetConfig<std::uint64_t>(*this, "ProcessAggregatorSecondsPerRecord", 60));
  return config;
}

}  // namespace kiv
