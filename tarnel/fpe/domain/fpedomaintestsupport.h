// For tests of the File Provider domain layer: a File Provider daemon of the test's own with the
// test's extension registered, the controls to script it and an external-volume monitor that a
// test mounts by hand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/thread/future.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "platform/fileprovider/control.h"
#include "platform/fileprovider/fileprovidertestsupport.h"
#include "platform/foundation/os.h"
#include "tarnel/fpe/domain/fpecommon.h"
#include "tarnel/runtime/process/mountpointmonitor.h"
#include "testing/support/testsupport.h"

namespace kiv::test {

namespace fpctl = platform::fileprovider::control;

// The domain the tests register, and the two container identifiers of the system.
inline constexpr char kDomainIdentifier[] = "com.kiv.desktop.fpe";
inline const std::string kWorkingSetIdentifier = platform::fileprovider::kWorkingSetContainerItemIdentifier;
inline const std::string kRootIdentifier = platform::fileprovider::kRootContainerItemIdentifier;

// A private HOME, platform root and daemon, the test's application registered as a provider, and
// no process-wide domain before or after the test.
class FileProviderTest : public ::testing::Test {
 protected:
  FileProviderTest() {
    fpctl::registerProvider(fpctl::callerApplication());
    FpeCommon::setDomain(nullptr);
  }
  ~FileProviderTest() override {
    try {
      fpctl::dropHeldCalls();
    } catch (const fpctl::ControlError& e) {
      ADD_FAILURE() << e.what();
    }
    FpeCommon::setDomain(nullptr);
    platform::os::setVersionForTesting(std::nullopt);
  }

  static void setOsVersion(int major, int minor) {
    platform::os::setVersionForTesting(platform::os::Version{major, minor, 0});
  }

  ScopedHome home_;
  FileProviderDaemon daemon_;
};

// Injections built field by field.
inline fpctl::Injection failing(const std::string& operation, const platform::fileprovider::Error& error,
                                unsigned times = 1) {
  fpctl::Injection injection;
  injection.operation = operation;
  injection.error = error;
  injection.times = times;
  return injection;
}

inline fpctl::Injection held(const std::string& operation) {
  fpctl::Injection injection;
  injection.operation = operation;
  injection.neverAnswer = true;
  injection.times = 1;
  return injection;
}

inline fpctl::ItemState fileItem(const std::string& identifier, const std::string& path, bool materialized,
                                 bool dirty = false) {
  fpctl::ItemState state;
  state.identifier = identifier;
  state.path = path;
  state.materialized = materialized;
  state.dirty = dirty;
  state.content = "content of " + identifier;
  return state;
}

// The outcome of a completion: none when fulfilled, the failure otherwise. Fails the test when it
// is not satisfied within 20 seconds.
inline std::exception_ptr outcomeOf(const FpeCommon::Completion& completion) {
  auto future = completion->get_future();
  if (future.wait_for(boost::chrono::seconds(20)) != boost::future_status::ready) {
    ADD_FAILURE() << "the completion was not satisfied";
    return nullptr;
  }
  try {
    future.get();
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

// Rethrows `failure` as E and returns its message; fails the test when it is not an E.
template <typename E>
std::string messageOf(const std::exception_ptr& failure) {
  if (!failure) {
    ADD_FAILURE() << "no failure";
    return {};
  }
  try {
    std::rethrow_exception(failure);
  } catch (const E& e) {
    return exceptionMessage(e);
  } catch (...) {
    ADD_FAILURE() << "another failure";
  }
  return {};
}

// A volume that shows its mount path from the given poll on (never when none).
class FakeMountPointMonitor : public MountPointMonitor {
 public:
  FakeMountPointMonitor(std::string uuid, boost::filesystem::path mountPath, std::optional<int> mountedAtPoll)
      : uuid_(std::move(uuid)), mountPath_(std::move(mountPath)), mountedAtPoll_(mountedAtPoll) {}

  std::optional<boost::filesystem::path> getMountPathIfMounted() const override {
    const int poll = ++polls_;
    if (mountedAtPoll_ && poll >= *mountedAtPoll_) {
      return mountPath_;
    }
    return std::nullopt;
  }
  std::string getMountPointUUID() const override { return uuid_; }

  int polls() const { return polls_; }

 private:
  const std::string uuid_;
  const boost::filesystem::path mountPath_;
  const std::optional<int> mountedAtPoll_;
  mutable std::atomic<int> polls_{0};
};

}  // namespace kiv::test
