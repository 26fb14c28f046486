// The engine's command line parsed once with boost program_options, the folders derived
// from it, and the configuration snapshot whose limits it forwards.
#pragma once

#include <boost/program_options/options_description.hpp>

#include "tarnel/runtime/config/appoptions.h"
#include "tarnel/runtime/config/macappconfiguration.h"

namespace kiv {

class AppOptionsImpl : public AppOptions {
 public:
  static const char* const defaultProductName;
  static const std::string& companyName();
  static const std::string& databaseName();
  static constexpr std::uint64_t kMinAllowedCacheSize = 1073741824;

  // Parses long options written in full ("--name value" or "--name=value"). Throws the
  // option library's error for a malformed command line (unknown, abbreviated or repeated
  // option, missing or bad value, a word that belongs to no option), for a product name that
  // is not one plain folder name, holds a control character or is too long for the engine's
  // socket names in the home folder, for a negative prefetch depth and for a volume UUID that
  // is not in the 8-4-4-4-12 form.
  AppOptionsImpl(int argc, const char** argv);

  bool helpRequested() const { return help_; }
  // The "Allowed Options" description on standard output.
  void printUsage() const;

  const std::string& getProductName() const override { return productName_; }
  const boost::filesystem::path& getMountPath() const override { return mountPath_; }
  bool getStandalone() const override { return standalone_; }
  std::int32_t getFolderPrefetchDepth() const override { return folderPrefetchDepth_; }
  std::string getCacheName() const override { return "cache"; }
  boost::filesystem::path getDefaultCacheDirParent() const override;
  boost::filesystem::path getDirtyDataCachePath() const override;
  boost::filesystem::path getDatabasePath() const override;
  boost::filesystem::path getLogsPath() const override;
  const std::string& getCompanyName() const override { return companyName(); }
  const std::string& getDatabaseName() const override { return databaseName(); }
  logging::Level getLogLevel() const override { return logLevel_; }
  std::uint32_t getMaxLogFiles() const override { return maxLogFiles_; }
  boost::chrono::seconds getRefetchTimeout() const override { return refetchTimeout_; }
  bool hasDatabaseId() const override { return !databaseId_.empty(); }
  const std::string& getDatabaseId() const override { return databaseId_; }
  std::uint64_t getMaxCacheSize() const override { return configuration_.getMaxCacheSize(); }
  std::uint64_t getMinAllowedCacheSize() const override { return kMinAllowedCacheSize; }
  std::uint64_t getMinFreeDiskSpace() const override { return configuration_.getMinFreeDiskSpace(); }
  boost::chrono::seconds getCacheEvictionInterval() const override {
    return configuration_.getCacheEvictionInterval();
  }
  boost::chrono::seconds getCacheMaxAgeEvictionInterval() const override {
    return configuration_.getCacheMaxAgeEvictionInterval();
  }
  std::vector<std::string> getBannedProcessNames() const override {
    return configuration_.getBannedProcessNames();
  }
  boost::chrono::seconds getFolderPruningRunInterval() const override {
    return configuration_.getFolderPruningRunInterval();
  }
  boost::chrono::seconds getFolderPruningInactiveFolderInterval() const override {
    return configuration_.getFolderPruningInactiveFolderInterval();
  }
  boost::chrono::seconds getFolderPruningActiveFolderInterval() const override {
    return configuration_.getFolderPruningActiveFolderInterval();
  }
  std::uint64_t getFolderPruningMaxNodesSize() const override {
    return configuration_.getFolderPruningMaxNodesSize();
  }
  std::uint64_t getFolderPruningMaxNodesPerRun() const override {
    return configuration_.getFolderPruningMaxNodesPerRun();
  }
  std::uint64_t getWorkingSetMaxItemCount() const override {
    return configuration_.getWorkingSetMaxItemCount();
  }
  ProcessAggregatorConfig getProcessAggregatorConfig() const override {
    return configuration_.getProcessAggregatorConfig();
  }
  bool getShowProcessBlockPrompt() const override { return configuration_.getShowProcessBlockPrompt(); }
  boost::chrono::seconds getDBMismatchCheckerInterval() const override {
    return configuration_.getDBMismatchCheckerInterval();
  }
  boost::optional<std::string> getVolumeUUIDIfMountingOnExternalDrive() const override { return volumeUUID_; }

 private:
  boost::program_options::options_description allOptions_;
  boost::program_options::options_description allowedOptions_;
  boost::program_options::options_description hiddenOptions_;
  std::string productName_;
  boost::filesystem::path mountPath_;
  std::int32_t folderPrefetchDepth_ = 1;
  logging::Level logLevel_ = logging::Level::info;
  std::uint32_t maxLogFiles_ = 0;
  bool help_ = false;
  bool standalone_ = false;
  boost::chrono::seconds refetchTimeout_{0};
  std::string databaseId_;
  std::string userName_;
  boost::optional<std::string> volumeUUID_;
  MacAppConfiguration configuration_;
};

}  // namespace kiv
