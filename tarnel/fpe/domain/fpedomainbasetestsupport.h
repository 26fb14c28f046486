// A File Provider domain for tests and benchmarks that never reach the platform: registered,
// present and enabled, with every operation a no-op.
#pragma once

#include <boost/filesystem/path.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarnel/fpe/domain/fpedomainbase.h"

namespace kiv::test {

// Keeps only the temporary directory it is given and answers the domain's temporary folders a
// test sets; derived doubles override what they record.
class NullFpeDomain : public FpeDomainBase {
 public:
  Result registerDomainAndAccessStateStore() override { return Result::Success; }
  void evictItemFromSystemCache(InodeId, std::chrono::milliseconds) override {}
  void waitForChangesOnItemsBelow(InodeId, std::chrono::milliseconds) override {}
  void registerFpeInDefaultLocation(const std::string&, const std::string&, const Completion&,
                                    bool) override {}
  void registerFpeOnExternalDrive(const std::string&, const Completion&, bool) override {}
  std::optional<std::string> getExistingDomainIdentifierWithTimeout(const std::string&,
                                                                    std::chrono::milliseconds) override {
    return std::nullopt;
  }
  void signalSystemForChanges(const std::vector<std::uint64_t>&, std::chrono::milliseconds) override {}
  void setTemporaryDirectory(const boost::filesystem::path& path) override { temporaryDirectory_ = path; }
  std::optional<boost::filesystem::path> getTemporaryDirectory() const override {
    return temporaryDirectory_;
  }
  std::vector<boost::filesystem::path> getDomainTemporaryDirectories() override {
    return domainTemporaryDirectories;
  }
  Result removeFpeWithTimeout(const std::string&, std::chrono::seconds, bool,
                              const std::optional<std::string>&) override {
    return Result::Success;
  }
  bool checkDomainPresentWithTimeout(const std::string&, std::chrono::milliseconds) override { return true; }
  void disconnect() override {}
  void reconnect(std::chrono::milliseconds) override {}
  void waitForStabilization(std::chrono::milliseconds) override {}
  bool isKivFpeDomainEnabled() override { return true; }
  bool isMountingOnExternalDrive() const override { return false; }
  void signalWSEnumerator() override {}
  std::optional<boost::filesystem::path> getStateStore() const override { return std::nullopt; }
  void setSpotlightSearchEnabled(bool) override {}

  // What getDomainTemporaryDirectories answers: none unless a test says.
  std::vector<boost::filesystem::path> domainTemporaryDirectories;
};

}  // namespace kiv::test
