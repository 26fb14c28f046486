// Measures a reimport by the extension: the time its first reimported item arrived, kept in the
// database across restarts, and its duration once the import finishes after a change of the
// extension's backing-store identity.
#pragma once

#include "tarnel/runtime/noncopyable.h"

namespace kiv {

class FpeDatabase;
class IpcSender;
class SystemClock;

// One per engine; called with the engine-wide mutex held. The stored start time changes with
// the caller's unit of work when one is open on the thread (and rolls back with it), else in a
// unit of its own. The database, clock and sender must outlive the tracker.
class ReimportTracker : public NonCopyable {
 public:
  static constexpr const char* reimportStartDBKey = "reimport_start";
  static constexpr const char* moduleName = "reimportertracker";

  // A start time stored by an earlier run means a reimport is in progress.
  ReimportTracker(FpeDatabase& database, SystemClock& clock, IpcSender& ipcSender);

  // An item created by the extension is a reimport; only the first one of a reimport counts.
  void startTrackingReimport();
  // The extension's ready call reported a backing-store identity other than the stored one.
  void notifyBackingStoreIdentityChange() { backingStoreIdentityChanged_ = true; }
  // The extension's importDidFinish: reports the duration when the identity changed.
  void stopTrackingReimport();

 private:
  class FlagsTx;

  bool reimportInProgress_;
  bool backingStoreIdentityChanged_ = false;
  FpeDatabase& database_;
  SystemClock& clock_;
  IpcSender& ipcSender_;
};

}  // namespace kiv
