// Watches the items the extension creates and the engine's conflict copies for duplicates of
// items uploaded before (conflict-copy names on folders and empty files) and stops the engine,
// for good until the sync application switches the heuristic off, when an enabled heuristic
// decides that a reuploader is at work.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "shared_enums.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/exception/baseexception.h"
#include "tarnel/runtime/noncopyable.h"
#include "tarnel/runtime/thread.h"

namespace kiv {

class ExitSignal;
class FpeDatabase;
class FpeNodeMetadata;
class IpcSender;
class NodeMetadata;
class SystemClock;

// The engine's entry point ends with the exit code FPE_REUPLOADER_DETECTED when the exit signal
// carries this.
KIV_DECLARE_EXCEPTION(FpeReuploaderDetectedException, BaseException);

// The facts checked for one item.
struct ReuploadCandidateInfo {
  std::string name;
  ItemType::type type = ItemType::FILE;
  std::int64_t size = 0;
  // The extension marked the item as possibly existing already.
  bool isReimport = false;
  // The engine made the item as a conflict copy at the sync application's request.
  bool isEngineConflict = false;
  // The File Provider local data manager created the item as a conflict copy.
  bool isTarnelConflict = false;
  // The extension created the item over a conflicting deletion.
  bool isDeletionConflicted = false;
};

// Which heuristic fired.
enum class ReuploaderDetectedReason : int {
  aggressiveHeuristic = 0,
  deletionGap = 1,
  originalHeuristic = 2,
  none = 3,
};

// "aggressiveHeuristic", "deletionGap", "originalHeuristic", "none"; empty for other values.
std::string toString(ReuploaderDetectedReason reason);

struct AdditionalReuploaderHeuristicData {
  // Distinct items in the working-set change set when the database was last loaded.
  std::uint64_t numItemsInWSChangesSet = 0;
};

// "AdditionalReuploaderHeuristicData - numItemsInWSChangesSet: " and the number.
std::ostream& operator<<(std::ostream& out, const AdditionalReuploaderHeuristicData& data);

// One per engine. Every entry point runs with the engine-wide mutex held through `lock`. When
// an enabled heuristic fires, the fact is stored in the preferences in a unit of work of its
// own, the exit signal fires without the engine-wide mutex and outside any unit of work, and
// FpeReuploaderDetectedException leaves the entry point with `lock` holding the mutex again.
// If the caller has a unit of work open, the mutex cannot be released inside it: the exception
// leaves at once (the caller's unit rolls back), and a thread of the tracker stores the fact
// and fires the signal as soon as it gets the mutex after the caller's unit has ended. The
// database, exit signal, sender and clock must outlive the tracker, which must be destroyed
// without the engine-wide mutex held.
class FpeReuploadedItemsTracker : public NonCopyable {
 public:
  static constexpr const char* fpeReuploadedItemsTrackerMetricModule = "FpeReuploadedItemsTracker";
  // Preference keys of the stored detections.
  static constexpr const char* kReuploaderDetectedKey = "reuploaderDetected";
  static constexpr const char* kAggressiveReuploaderDetectedKey = "aggressiveReuploaderDetected";
  static constexpr const char* kDeletionGapReuploaderDetectedKey = "deletionGapReuploaderDetected";

  FpeReuploadedItemsTracker(FpeDatabase& database, const AdditionalReuploaderHeuristicData& data,
                            ExitSignal& exitSignal, IpcSender& ipcSender, SystemClock& clock);
  // Joins the threads that store a detection; they need the engine-wide mutex.
  ~FpeReuploadedItemsTracker();

  // An item the extension creates, or the edit-edit conflict copy of one (isTarnelConflict).
  void processItem(const FpeNodeMetadata& item, bool isTarnelConflict, CheckableMutexLock& lock);
  // A file the engine copies to a conflict copy at the sync application's request.
  void processEngineConflictItem(const NodeMetadata& item, CheckableMutexLock& lock);
  void processItem(const ReuploadCandidateInfo& info, CheckableMutexLock& lock);

  // The sync application's switches. Switching one on while its detection is stored stops the
  // engine again; switching it off clears the stored detection.
  void enableReuploaderDetection(bool enable, CheckableMutexLock& lock);
  void enableAggressiveReuploaderDetection(bool enable, CheckableMutexLock& lock);
  void enableDeletionGapReuploaderDetection(bool enable, CheckableMutexLock& lock);

  // Whether the name has the shape of a conflict copy whose suffix is an address.
  static bool hasConflictCopyName(const std::string& name);

 private:
  bool checkIsItemReupload(const ReuploadCandidateInfo& info);
  void restartTrackingIfNeeded();
  void resetReuploadedItemsTrackerState();
  ReuploaderDetectedReason decide(std::int32_t count, const ReuploadCandidateInfo& item) const;
  void sendReuploaderDetectedMetricIfApplicable(ReuploaderDetectedReason reason);
  void throwReuploaderExceptionIfFFEnabled(ReuploaderDetectedReason reason, CheckableMutexLock& lock);
  void toggleReuploaderStateinDBAndRaiseIfNeeded(bool enabled, const char* key, CheckableMutexLock& lock);
  void setAndPersistReuploaderDetected(const char* key, bool value);
  // Stores the detection under `key` (none when null), fires the exit signal and throws.
  [[noreturn]] void stopEngine(const char* key, CheckableMutexLock& lock);
  // The deferred form of stopEngine's storing and firing, on a thread of its own.
  void storeAndFireWhenUnlocked(CheckableMutex& engineMutex);

  std::int32_t reuploadCount_ = 0;
  std::atomic<bool> originalMetricSent_{false};
  std::atomic<bool> aggressiveMetricSent_{false};
  std::atomic<bool> deletionGapMetricSent_{false};
  std::int64_t trackingPeriodStart_ = 0;  // whole seconds since the epoch
  std::optional<ReuploadCandidateInfo> lastReuploadedItem_;
  std::atomic<bool> originalDetectionEnabled_{false};
  std::atomic<bool> aggressiveDetectionEnabled_{false};
  std::atomic<bool> deletionGapDetectionEnabled_{false};
  FpeDatabase& database_;
  const std::uint64_t numItemsInWSChangesSet_;
  ExitSignal& exitSignal_;
  IpcSender& ipcSender_;
  SystemClock& clock_;
  // Detections waiting for the caller's unit of work to end; guarded by the engine-wide mutex.
  std::vector<std::string> pendingKeys_;
  bool stopPending_ = false;  // guarded by the engine-wide mutex
  std::vector<std::shared_ptr<ScopedThread>> storers_;
};

}  // namespace kiv
