// The lock that keeps the programs running as root from checking the device identifier at the
// same time: an exclusive lock on a file in a root-owned folder, which the kernel releases when
// its holder dies, taken with a bounded wait.
#pragma once

#include <chrono>
#include <filesystem>

#include "shared/logging/lumshims.h"

namespace kiv::deviceid {

class SemaphoreWrapper {
 public:
  // The lock's name, as the folder's file name.
  static constexpr const char* kName = "KivDeviceIdSemaphore";
  static constexpr std::chrono::seconds kDefaultWait{10};

  // sysPath("/var/run/kiv-deviceid"): made 0755 when missing; only a folder of root's that no one
  // else may write is used.
  static std::filesystem::path folder();

  SemaphoreWrapper(logging::DeviceIdLogger& logger, std::chrono::milliseconds wait = kDefaultWait);
  ~SemaphoreWrapper();
  SemaphoreWrapper(const SemaphoreWrapper&) = delete;
  SemaphoreWrapper& operator=(const SemaphoreWrapper&) = delete;

  // Opens the lock file (root's, 0600; one of anyone else is replaced first, so that no other user
  // can hold it). False, logged, when it cannot be had.
  bool initialize();
  // Waits at most the wait given for the lock; false, logged, when it did not come.
  bool lock();
  // Releases the lock and closes the file: one wrapper serves one lock and unlock.
  void unlock();
  // Logged only: the file stays, as removing it while another process waits on it would let two
  // processes hold locks on two files.
  void unlink();

 private:
  logging::DeviceIdLogger& logger_;
  std::chrono::milliseconds wait_;
  int fd_ = -1;
};

}  // namespace kiv::deviceid
