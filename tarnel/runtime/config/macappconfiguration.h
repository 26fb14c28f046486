// The configuration read from the user-defaults suite com.kiv.desktop (or a property-list
// file), as one snapshot taken at construction.
#pragma once

#include <boost/filesystem/path.hpp>
#include <memory>

#include "tarnel/runtime/config/baseappconfiguration.h"

namespace kiv {

inline constexpr const char* kUserDefaultsSuiteName = "com.kiv.desktop";

class MacAppConfiguration : public BaseAppConfiguration {
 public:
  // An empty path reads the user-defaults suite (an unusable suite gives an empty
  // snapshot); another path reads that property-list file and throws
  // AppConfigurationParsingException when it holds no dictionary.
  explicit MacAppConfiguration(const boost::filesystem::path& file);
  ~MacAppConfiguration() override;

  // Booleans and numbers are one kind, as the system keeps them: either reader takes both.
  bool getBool(NativeStringView key) const override;
  std::uint64_t getInt(NativeStringView key) const override;
  std::string getString(NativeStringView key) const override;
  std::vector<std::string> getListOfStrings(NativeStringView key) const override;

 private:
  struct Snapshot;
  std::unique_ptr<const Snapshot> snapshot_;
};

}  // namespace kiv
