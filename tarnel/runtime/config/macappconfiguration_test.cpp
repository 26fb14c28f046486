#include "tarnel/runtime/config/macappconfiguration.h"

#include <gtest/gtest.h>

#include <boost/log/trivial.hpp>
#include <sstream>

#include "platform/defaults/userdefaults.h"
#include "shared/logging/logcapture.h"
#include "shared/logging/logger.h"
#include "testing/support/testsupport.h"

namespace {

using kiv::MacAppConfiguration;
using kiv::test::ScopedHome;
using kiv::test::TempDir;
namespace kp = kiv::platform;

// Every record at trace and above, as "<severity> [<function>] <message>" lines.
class RecordedLog {
 public:
  std::string text() const {
    std::ostringstream out;
    for (const auto& record : capture_.records()) {
      out << static_cast<boost::log::trivial::severity_level>(record.level) << " [" << record.function << "] "
          << record.text;
      if (record.text.empty() || record.text.back() != '\n') {
        out << '\n';
      }
    }
    return out.str();
  }

 private:
  kiv::logging::Logger logger_{kiv::logging::Level::trace};
  kiv::test::LogCapture capture_{kiv::logging::Level::trace};
};

MacAppConfiguration fromDict(const TempDir& dir, const kp::Dict& dict) {
  const auto file = dir / "config.plist";
  kp::writePlistAtomic(file, dict);
  return MacAppConfiguration(boost::filesystem::path(file.string()));
}

}  // namespace

TEST(MacAppConfiguration, EmptySuiteGivesEveryDefault) {
  ScopedHome home;
  RecordedLog log;
  const MacAppConfiguration config{boost::filesystem::path()};
  EXPECT_EQ(config.getMaxCacheSize(), 26843545600u);
  EXPECT_EQ(config.getMinFreeDiskSpace(), 1073741824u);
  EXPECT_EQ(config.getCacheEvictionInterval().count(), 300);
  EXPECT_EQ(config.getCacheMaxAgeEvictionInterval().count(), 2592000);
  EXPECT_EQ(config.getFolderPruningRunInterval().count(), 3600);
  EXPECT_EQ(config.getFolderPruningInactiveFolderInterval().count(), 2592000);
  EXPECT_EQ(config.getFolderPruningActiveFolderInterval().count(), 604800);
  EXPECT_EQ(config.getFolderPruningMaxNodesSize(), 100000u);
  EXPECT_EQ(config.getFolderPruningMaxNodesPerRun(), 1000u);
  EXPECT_EQ(config.getWorkingSetMaxItemCount(), 2000000u);
  EXPECT_FALSE(config.getShowProcessBlockPrompt());
  EXPECT_EQ(config.getDBMismatchCheckerInterval().count(), 86400);
  const auto aggregator = config.getProcessAggregatorConfig();
  EXPECT_EQ(aggregator.msyncThreshold, 25u);
  EXPECT_EQ(aggregator.hydrationThreshold, 20u);
  EXPECT_EQ(aggregator.recordsHeld, 10u);
  EXPECT_EQ(aggregator.secondsPerRecord, 60u);
  EXPECT_TRUE(config.getBannedProcessNames().empty());
  EXPECT_NE(
      log.text().find("debug [tryGetConfig] Can't find configuration value for key: MaximumCacheSize\n"),
      std::string::npos)
      << log.text();
}

TEST(MacAppConfiguration, SuiteIsReadOnceAtConstruction) {
  ScopedHome home;
  auto defaults = kp::UserDefaults::suite("com.kiv.desktop");
  defaults->set("WorkingSetMaxItemCount", kp::Value(5));
  const MacAppConfiguration config{boost::filesystem::path()};
  defaults->set("WorkingSetMaxItemCount", kp::Value(6));
  EXPECT_EQ(config.getWorkingSetMaxItemCount(), 5u);
}

TEST(MacAppConfiguration, FloorsCapsAndProducts) {
  TempDir dir;
  const struct {
    kp::Dict dict;
    std::uint64_t maxCacheSize, minFreeDiskSpace;
    std::int64_t maxAge;
  } cases[] = {
      {{}, 26843545600u, 1073741824u, 2592000},
      {{{"MaximumCacheSize", 0}, {"MinimumFreeDiskSpace", 0}, {"MaximumCacheAge", 0}},
       1073741824u,
       1073741824u,
       86400},
      {{{"MaximumCacheSize", 10}, {"MaximumCacheSizeUnit", 1048576}, {"MinimumFreeDiskSpace", 5}},
       10485760u,
       5368709120u,
       2592000},
      {{{"MaximumCacheAge", 45}}, 26843545600u, 1073741824u, 2592000},
      {{{"MaximumCacheAge", 7}, {"MaximumCacheAgeUnitInSeconds", 3600}, {"MaximumCacheSizeUnit", 0}},
       25u,
       1073741824u,
       25200},
      // Products that would wrap saturate instead of becoming small limits.
      {{{"MaximumCacheSize", kp::Value(std::int64_t{1} << 40)},
        {"MinimumFreeDiskSpace", kp::Value(std::int64_t{1} << 40)},
        {"MaximumCacheAgeUnitInSeconds", kp::Value(std::int64_t{1} << 62)}},
       UINT64_MAX,
       UINT64_MAX,
       INT64_MAX},
      // Booleans are numbers too.
      {{{"MaximumCacheSize", true}}, 1073741824u, 1073741824u, 2592000},
  };
  for (const auto& c : cases) {
    const auto config = fromDict(dir, c.dict);
    EXPECT_EQ(config.getMaxCacheSize(), c.maxCacheSize);
    EXPECT_EQ(config.getMinFreeDiskSpace(), c.minFreeDiskSpace);
    EXPECT_EQ(config.getCacheMaxAgeEvictionInterval().count(), c.maxAge);
  }
}

TEST(MacAppConfiguration, IntervalsNeverSpinOrTurnNegative) {
  TempDir dir;
  RecordedLog log;
  const auto config =
      fromDict(dir, {{"CacheEvictionIntervalSeconds", 0},
                     {"FolderPruningRunIntervalSeconds", kp::Value(std::int64_t{-1})},
                     {"DBMismatchCheckerIntervalSeconds", 120},
                     {"ProcessAggregatorSecondsPerRecord", 0},
                     {"FolderPruningInactiveFolderIntervalSeconds", kp::Value(std::int64_t{-5})},
                     {"FolderPruningActiveFolderIntervalSeconds", 0}});
  EXPECT_EQ(config.getCacheEvictionInterval().count(), 1);
  EXPECT_EQ(config.getFolderPruningRunInterval().count(), 1);
  EXPECT_EQ(config.getDBMismatchCheckerInterval().count(), 120);
  EXPECT_EQ(config.getProcessAggregatorConfig().secondsPerRecord, 1u);
  // Age thresholds are not periods: 0 stays 0, and a value past the signed range saturates.
  EXPECT_EQ(config.getFolderPruningInactiveFolderInterval().count(), INT64_MAX);
  EXPECT_EQ(config.getFolderPruningActiveFolderInterval().count(), 0);
  EXPECT_NE(
      log.text().find("warning [periodSeconds] Value for key: CacheEvictionIntervalSeconds is out of range"),
      std::string::npos)
      << log.text();
}

TEST(MacAppConfiguration, WrongTypesGiveTheDefaultWithAWarning) {
  TempDir dir;
  RecordedLog log;
  const auto config =
      fromDict(dir, {{"MaximumCacheSize", "10"},
                     {"ShowProcessTrackingPrompts", "YES"},
                     {"BannedProcessNames", kp::Value(kp::Array{kp::Value("a"), kp::Value(1)})},
                     {"WorkingSetMaxItemCount", kp::Value(kp::Array{})}});
  EXPECT_EQ(config.getMaxCacheSize(), 26843545600u);
  EXPECT_FALSE(config.getShowProcessBlockPrompt());
  EXPECT_TRUE(config.getBannedProcessNames().empty());
  EXPECT_EQ(config.getWorkingSetMaxItemCount(), 2000000u);
  for (const char* key :
       {"MaximumCacheSize", "ShowProcessTrackingPrompts", "BannedProcessNames", "WorkingSetMaxItemCount"}) {
    EXPECT_NE(
        log.text().find(std::string("warning [tryGetConfig] Invalid value type for key: ") + key + "\n"),
        std::string::npos)
        << key << "\n"
        << log.text();
  }
  EXPECT_EQ(fromDict(dir, {{"BannedProcessNames", kp::Value(kp::Array{kp::Value("a"), kp::Value("b")})}})
                .getBannedProcessNames(),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(fromDict(dir, {{"ShowProcessTrackingPrompts", 2}}).getShowProcessBlockPrompt());
}

TEST(MacAppConfiguration, TypedReadersAndUnreadableFiles) {
  TempDir dir;
  const auto config = fromDict(dir, {{"s", "text"}, {"n", kp::Value(std::int64_t{-1})}, {"d", 2.9}});
  EXPECT_EQ(config.getString("s"), "text");
  EXPECT_EQ(config.getInt("n"), UINT64_MAX);
  EXPECT_EQ(config.getInt("d"), 2u);
  EXPECT_TRUE(config.getBool("d"));
  EXPECT_THROW(config.getString("n"), kiv::UnexpectedValueTypeException);
  EXPECT_THROW(config.getInt("missing"), kiv::InvalidKeyException);

  EXPECT_THROW(MacAppConfiguration(boost::filesystem::path((dir / "missing.plist").string())),
               kiv::AppConfigurationParsingException);
}
