// For the application's tests: options over a test's own folders and a domain whose look-ups
// the test scripts.
#pragma once

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "tarnel/fpe/domain/fpedomainbase.h"
#include "tarnel/fpe/domain/fpedomainbasetestsupport.h"
#include "tarnel/ipc/fpe/fpeipcreceivertestsupport.h"
#include "tarnel/runtime/exception/baseexception.h"

namespace kiv::test {

// TestAppOptions whose folders lie under `root` (made here), with the mode and the database id
// the test sets.
class AppTestOptions : public TestAppOptions {
 public:
  explicit AppTestOptions(const boost::filesystem::path& root) : root_(root) {
    for (const auto& folder : {getDatabasePath(), getLogsPath(), getDirtyDataCachePath(), cachePath()}) {
      boost::filesystem::create_directories(folder);
    }
  }

  bool getStandalone() const override { return standalone; }
  boost::filesystem::path getDirtyDataCachePath() const override { return root_ / "unsyncedFiles"; }
  boost::filesystem::path getDatabasePath() const override { return root_ / "data"; }
  boost::filesystem::path getLogsPath() const override { return root_ / "logs"; }
  bool hasDatabaseId() const override { return hasId; }

  boost::filesystem::path cachePath() const { return root_ / "cache"; }
  boost::filesystem::path databaseFile() const { return getDatabasePath() / getDatabaseName(); }

  bool standalone = false;
  bool hasId = false;

 private:
  boost::filesystem::path root_;
};

// Answers look-ups with `present` after failing the first `failures` of them as the system does
// when it does not answer in time. Any thread.
class ScriptedLookupDomain : public NullFpeDomain {
 public:
  bool checkDomainPresentWithTimeout(const std::string& name, std::chrono::milliseconds timeout) override {
    std::lock_guard<std::mutex> guard(mutex_);
    lookups_.emplace_back(name, timeout);
    if (static_cast<int>(lookups_.size()) <= failures) {
      KIV_THROW(FailedToGetFpeDomainException() << exceptionExceptionMessage("the system did not answer"));
    }
    return present;
  }
  bool isMountingOnExternalDrive() const override { return external; }

  std::vector<std::pair<std::string, std::chrono::milliseconds>> lookups() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lookups_;
  }

  int failures = 0;
  bool present = false;
  bool external = false;

 private:
  mutable std::mutex mutex_;  // guards lookups_
  std::vector<std::pair<std::string, std::chrono::milliseconds>> lookups_;
};

}  // namespace kiv::test
