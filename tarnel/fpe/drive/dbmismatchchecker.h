// Samples items that the File Provider system holds, compares their kind (file or folder) in the
// engine's model with what lies at the system's path, reports the outcome as a metric and, while
// the sync application has detection switched on, stops the engine on a confirmed mismatch.
#pragma once

#include <atomic>
#include <boost/chrono/duration.hpp>
#include <memory>

#include "shared_enums.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/exception/baseexception.h"
#include "tarnel/runtime/inodeid.h"

namespace kiv {

class DBMismatchCheckerUtil;
class ExitSignal;
class FileTreeManager;
class FpeCache;
class FpeDatabase;
class FpeUtils;
class IpcSender;
class PeriodicTaskThread;

// The engine stops because its model and the system's view disagree.
KIV_DECLARE_EXCEPTION(FpeDBMismatchStateDetectedException, BaseException);

// The checks run on the periodic thread "db mismatch checker"; the sampling and the node look-ups
// hold the engine-wide mutex, the system path look-ups (up to 90 s each) run without it, and the
// exit signal is always fired with the mutex released. Every reference must outlive the checker.
class DBMismatchChecker {
 public:
  static constexpr const char* kMismatchDetectedPreference = "dbMismatchDetected";
  static constexpr int kSampleSize = 10;
  static constexpr int kSampleWindow = 10000;

  DBMismatchChecker(FpeCache& cache, FileTreeManager& fileTreeManager, IpcSender& ipcSender,
                    CheckableMutex& engineMutex, ExitSignal& exitSignal, FpeUtils& fpeUtils,
                    FpeDatabase& database, DBMismatchCheckerUtil& util);
  ~DBMismatchChecker();
  DBMismatchChecker(const DBMismatchChecker&) = delete;
  DBMismatchChecker& operator=(const DBMismatchChecker&) = delete;

  // Starts (or replaces) the periodic thread; the first check comes one interval later.
  void startDBMismatchChecking(const boost::chrono::seconds& interval);
  // The sync application's switch, with the engine-wide mutex held through `lock`. Switching off
  // clears a recorded mismatch. Switching on while a mismatch is recorded releases the mutex,
  // fires the exit signal and throws FpeDBMismatchStateDetectedException.
  void enableDBMismatchDetection(bool enable, CheckableMutexLock& lock) KIV_REQUIRES(lock);
  // One check; takes the engine-wide mutex itself. On a confirmed mismatch with detection on it
  // records the mismatch, fires the exit signal and throws FpeDBMismatchStateDetectedException.
  void checkForDBMismatch();
  // Whether the system holds the item as the other kind, at the same path in two look-ups. A
  // failed look-up or directory test counts as no mismatch. Without the engine-wide mutex.
  bool isNodeMismatched(InodeId inodeId, ItemType::type expected);
  // Writes the preference in a unit of work of its own; the engine-wide mutex is held.
  void setAndPersistDBMismatchDetected(bool detected);

 private:
  std::atomic<bool> detectionEnabled_{false};
  FpeCache& cache_;
  FileTreeManager& fileTreeManager_;
  IpcSender& ipcSender_;
  CheckableMutex& engineMutex_;
  ExitSignal& exitSignal_;
  FpeUtils& fpeUtils_;
  FpeDatabase& database_;
  DBMismatchCheckerUtil& util_;
  std::unique_ptr<PeriodicTaskThread> thread_;
};

}  // namespace kiv
