/*
 * Counts conflict-copy items that look like duplicates of earlier uploads within a time window and
 * stops the engine when the count points to a reuploader. An item is reduced to a few facts,
 * filtered by name, type and size, and counted; the count is then turned into a reason, which is
 * reported and, if that reason's switch is on, ends in a stored preference, the exit signal and an
 * exception. Turning a switch on runs the same decision against what has been counted so far. The
 * count, last item and pending keys rely on the engine-wide mutex that callers hold. Stopping
 * takes a direct path, or a deferred one on a separate thread when the caller has a transaction
 * open.
 */
#include "tarnel/fpe/manager/fpe/fpereuploadeditemstracker.h"

#include <boost/exception_ptr.hpp>
#include <boost/regex.hpp>
#include <limits>
#include <utility>

#include "fpenodemetadata_types.h"
#include "nodemetadata_types.h"
#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/exception/exceptionreporting.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/systemclock.h"
#include "tarnel/runtime/transaction.h"
#include "tarnel/wire/metrics.h"

namespace kiv {

namespace {

// The end is inclusive: a candidate exactly 1800 seconds after the start still belongs to the
// period, one at 1801 opens a new period.
constexpr std::int64_t kTrackingPeriodSeconds = 1800;
constexpr std::int32_t kOriginalThreshold = 20;
constexpr std::int32_t kAggressiveThreshold = 2;
constexpr std::uint64_t kDeletionGapWSChangesThreshold = 100000;
constexpr const char* kExitReason = "fpe reuploader detected";

// Requires at least one character and a space before the bracketed address, then allows a space
// and number inside the bracket and an extension after it. The final label of the address needs
// two or more characters. The function-local static compiles the pattern once, on first use, with
// thread-safe initialization.
const boost::regex& conflictNameRE() {
  static const boost::regex re(R"(.+ \([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Z|a-z]{2,}( \d+)?\)(\..*)?)");
  return re;
}

const char* flag(bool value) {
  return value ? "1" : "0";
}

MetricData countMetric(const char* name, std::map<MetricField, std::string> fields = {}) {
  return MetricData(FpeReuploadedItemsTracker::fpeReuploadedItemsTrackerMetricModule, name, MetricType::COUNT,
                    1, {}, fields);
}

// The exception the exit signal carries, with its throw site.
boost::exception_ptr reuploaderDetectedError() {
  try {
    KIV_THROW(FpeReuploaderDetectedException() << exceptionExceptionMessage(kExitReason));
  } catch (...) {
    return boost::current_exception();
  }
}

}  // namespace

std::string toString(ReuploaderDetectedReason reason) {
  switch (reason) {
    case ReuploaderDetectedReason::aggressiveHeuristic:
      return "aggressiveHeuristic";
    case ReuploaderDetectedReason::deletionGap:
      return "deletionGap";
    case ReuploaderDetectedReason::originalHeuristic:
      return "originalHeuristic";
    case ReuploaderDetectedReason::none:
      return "none";
  }
  // Reached only by a value outside the enumerators, such as a cast from 4.
  return "";
}

std::ostream& operator<<(std::ostream& out, const AdditionalReuploaderHeuristicData& data) {
  return out << "AdditionalReuploaderHeuristicData - numItemsInWSChangesSet: " << data.numItemsInWSChangesSet;
}

FpeReuploadedItemsTracker::FpeReuploadedItemsTracker(FpeDatabase& database,
                                                     const AdditionalReuploaderHeuristicData& data,
                                                     ExitSignal& exitSignal, IpcSender& ipcSender,
                                                     SystemClock& clock)
    : database_(database),
      numItemsInWSChangesSet_(data.numItemsInWSChangesSet),
      exitSignal_(exitSignal),
      ipcSender_(ipcSender),
      clock_(clock) {
  KIV_LOG_INFO << data;
}

// The storer threads use this object's members through a captured pointer, so they must be joined
// while those members are alive. Destroying the tracker with the engine-wide mutex held would
// deadlock: the join waits for a thread that waits for the mutex.
FpeReuploadedItemsTracker::~FpeReuploadedItemsTracker() {
  // Each storer ends once it has had the engine-wide mutex; destroying it joins it.
  storers_.clear();
}

void FpeReuploadedItemsTracker::processItem(const FpeNodeMetadata& item, bool isTarnelConflict,
                                            CheckableMutexLock& lock) {
  ReuploadCandidateInfo info;
  info.name = item.name;
  info.type = item.type;
  info.size = item.size;
  info.isReimport = item.mayAlreadyExist;
  info.isTarnelConflict = isTarnelConflict;
  info.isDeletionConflicted = item.deletionConflicted;
  processItem(info, lock);
}

// isReimport stays false on this path, so an engine conflict copy can add to the count but cannot
// itself give the deletionGap reason.
void FpeReuploadedItemsTracker::processEngineConflictItem(const NodeMetadata& item,
                                                          CheckableMutexLock& lock) {
  ReuploadCandidateInfo info;
  info.name = item.name;
  info.type = item.type;
  info.size = item.size;
  info.isEngineConflict = true;
  processItem(info, lock);
}

void FpeReuploadedItemsTracker::processItem(const ReuploadCandidateInfo& info, CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  // Sent before the filter, so reimports with ordinary names are reported too, although they are
  // not counted.
  if (info.isReimport) {
    ipcSender_.sendMetric(countMetric("FPE_REIMPORT_UPLOAD_DETECTED"));
  }
  // Besides testing the item, this call sends the metric for each one that passes.
  if (!checkIsItemReupload(info)) {
    return;
  }
  // Must come before the increment: an expired period is cleared first, so this item becomes
  // number 1 of the new period instead of being wiped or added to the old count.
  restartTrackingIfNeeded();
  KIV_LOG_INFO << "Found reuploaded item: " << info.name
               << ", isEngineConflict: " << flag(info.isEngineConflict)
               << ", isTarnelConflict: " << flag(info.isTarnelConflict)
               << ", isReimport: " << flag(info.isReimport)
               << ", isDeletionConflicted: " << flag(info.isDeletionConflicted);
  // Saturates at the maximum, since signed overflow is undefined and a negative count would fall
  // below both thresholds.
  if (reuploadCount_ < std::numeric_limits<std::int32_t>::max()) {
    ++reuploadCount_;
  }
  // Kept so that a switch turned on later can repeat the decision, which needs the item's
  // isReimport as well as the count.
  lastReuploadedItem_ = info;
  const ReuploaderDetectedReason reason = decide(reuploadCount_, info);
  if (reason == ReuploaderDetectedReason::none) {
    return;
  }
  KIV_LOG_INFO << "Detected fpe reuploader";
  // Reported before the next call, which may throw, and reported even when the reason's switch is
  // off.
  sendReuploaderDetectedMetricIfApplicable(reason);
  throwReuploaderExceptionIfFFEnabled(reason, lock);
}

void FpeReuploadedItemsTracker::enableReuploaderDetection(bool enable, CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  KIV_LOG_INFO << "enable: " << flag(enable);
  // Set before the toggle call, because the stop decision reached from there reads this flag.
  originalDetectionEnabled_.exchange(enable);
  toggleReuploaderStateinDBAndRaiseIfNeeded(enable, kReuploaderDetectedKey, lock);
}

void FpeReuploadedItemsTracker::enableAggressiveReuploaderDetection(bool enable, CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  KIV_LOG_INFO << "enable: " << flag(enable);
  aggressiveDetectionEnabled_.exchange(enable);
  toggleReuploaderStateinDBAndRaiseIfNeeded(enable, kAggressiveReuploaderDetectedKey, lock);
}

void FpeReuploadedItemsTracker::enableDeletionGapReuploaderDetection(bool enable, CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  KIV_LOG_INFO << "enable: " << flag(enable);
  deletionGapDetectionEnabled_.exchange(enable);
  toggleReuploaderStateinDBAndRaiseIfNeeded(enable, kDeletionGapReuploaderDetectedKey, lock);
}

bool FpeReuploadedItemsTracker::hasConflictCopyName(const std::string& name) {
  try {
    // A search rather than a full match, so text after the closing bracket does not rule a name
    // out.
    return boost::regex_search(name, conflictNameRE());
  } catch (const std::exception&) {
    // The matcher gives up on input too complex for its limits; such a name is no conflict copy.
    KIV_LOG_WARNING << "Cannot match the conflict-copy pattern against a name of " << name.size()
                    << " bytes: " << currentExceptionDiagnosticInformation();
    return false;
  }
}

bool FpeReuploadedItemsTracker::checkIsItemReupload(const ReuploadCandidateInfo& info) {
  if (!hasConflictCopyName(info.name)) {
    return false;
  }
  // Folders count whatever their size, files only at size 0. Other types, such as packages, do not
  // count even when empty.
  if (info.type != ItemType::FOLDER && !(info.type == ItemType::FILE && info.size == 0)) {
    return false;
  }
  // When several flags are set the first in this order wins; with none set the text stays empty.
  std::string syncabilityReason;
  if (info.isEngineConflict) {
    syncabilityReason = "engineConflict";
  } else if (info.isTarnelConflict) {
    syncabilityReason = "tarnelConflict";
  } else if (info.isDeletionConflicted) {
    syncabilityReason = "deletionConflict";
  }
  ipcSender_.sendMetricForItemType(
      info.type, countMetric("FPE_REUPLOADED_ITEM_FOUND",
                             {{MetricField::ITEM_NAME, info.name},
                              {MetricField::SOURCE, info.isReimport ? "mayAlreadyExist" : ""},
                              {MetricField::SYNCABILITY_REASON, syncabilityReason},
                              {MetricField::ITEM_TYPE, metrics::itemTypeToString(info.type)}}));
  return true;
}

void FpeReuploadedItemsTracker::restartTrackingIfNeeded() {
  const std::int64_t now = clock_.now();
  // The period runs from its first candidate and later ones do not extend it. With a start of
  // 1000, times 1000 to 2800 keep it, while 2801 or a clock set back to 999 restarts it. The
  // initial start of 0 makes the first candidate under a present-day clock open a period.
  if (now >= trackingPeriodStart_ && now - trackingPeriodStart_ <= kTrackingPeriodSeconds) {
    return;
  }
  resetReuploadedItemsTrackerState();
  KIV_LOG_INFO << "Resetting values due to first detected reupload item OR expired time period OR clock "
                  "reset to before time period began";
}

// Clears the count and the last item together, so an item is present only when something has been
// counted. Clearing the sent flags lets each reason be reported again in the new period. The
// detection switches and pending keys are left alone.
void FpeReuploadedItemsTracker::resetReuploadedItemsTrackerState() {
  reuploadCount_ = 0;
  trackingPeriodStart_ = clock_.now();
  originalMetricSent_.exchange(false);
  aggressiveMetricSent_.exchange(false);
  deletionGapMetricSent_.exchange(false);
  lastReuploadedItem_.reset();
}

ReuploaderDetectedReason FpeReuploadedItemsTracker::decide(std::int32_t count,
                                                           const ReuploadCandidateInfo& item) const {
  // The higher threshold is tested first because 20 also satisfies the lower one. Counts 2 to 19
  // give aggressiveHeuristic and 20 upward gives originalHeuristic, so one reason is returned at a
  // time.
  if (count >= kOriginalThreshold) {
    return ReuploaderDetectedReason::originalHeuristic;
  }
  if (count >= kAggressiveThreshold) {
    return ReuploaderDetectedReason::aggressiveHeuristic;
  }
  // Applies to the first candidate of a period only. A reimport with 100000 working-set changes
  // gives deletionGap, with 99999 it gives none; a second candidate is already
  // aggressiveHeuristic.
  if (count == 1 && item.isReimport && numItemsInWSChangesSet_ >= kDeletionGapWSChangesThreshold) {
    return ReuploaderDetectedReason::deletionGap;
  }
  return ReuploaderDetectedReason::none;
}

void FpeReuploadedItemsTracker::sendReuploaderDetectedMetricIfApplicable(ReuploaderDetectedReason reason) {
  std::atomic<bool>* sent = nullptr;
  switch (reason) {
    case ReuploaderDetectedReason::aggressiveHeuristic:
      sent = &aggressiveMetricSent_;
      break;
    case ReuploaderDetectedReason::deletionGap:
      sent = &deletionGapMetricSent_;
      break;
    case ReuploaderDetectedReason::originalHeuristic:
      sent = &originalMetricSent_;
      break;
    case ReuploaderDetectedReason::none:
      return;
  }
  // The exchange sets the flag and returns its former value, so the first detection for a reason
  // in a period is sent and repeats, such as counts 3 to 19, are not.
  if (sent == nullptr || sent->exchange(true)) {
    return;
  }
  ipcSender_.sendMetric(
      countMetric("FPE_REUPLOADER_DETECTED", {{MetricField::SYNCABILITY_REASON, toString(reason)}}));
}

void FpeReuploadedItemsTracker::throwReuploaderExceptionIfFFEnabled(ReuploaderDetectedReason reason,
                                                                    CheckableMutexLock& lock) {
  const char* key = nullptr;
  bool enabled = false;
  // Pairs each reason with its own switch and preference key. A reason whose switch is off returns
  // normally, and item processing goes on.
  switch (reason) {
    case ReuploaderDetectedReason::aggressiveHeuristic:
      enabled = aggressiveDetectionEnabled_.load();
      key = kAggressiveReuploaderDetectedKey;
      break;
    case ReuploaderDetectedReason::deletionGap:
      enabled = deletionGapDetectionEnabled_.load();
      key = kDeletionGapReuploaderDetectedKey;
      break;
    case ReuploaderDetectedReason::originalHeuristic:
      enabled = originalDetectionEnabled_.load();
      key = kReuploaderDetectedKey;
      break;
    case ReuploaderDetectedReason::none:
      return;
  }
  if (!enabled) {
    return;
  }
  KIV_LOG_INFO << "Shutting down Tarnel due to fpe reuploader, reason: " << toString(reason);
  stopEngine(key, lock);
}

void FpeReuploadedItemsTracker::toggleReuploaderStateinDBAndRaiseIfNeeded(bool enabled, const char* key,
                                                                          CheckableMutexLock& lock) {
  if (!enabled) {
    // Writes only when a detection is stored, so switching off an unset heuristic opens no
    // transaction.
    if (database_.getPreference(key, false)) {
      KIV_LOG_INFO << "Previously detected reuploader but disabling FF, so resetting " << key
                   << " db value to false";
      setAndPersistReuploaderDetected(key, false);
    }
    return;
  }
  if (database_.getPreference(key, false)) {
    KIV_LOG_INFO << "Shutting down Tarnel on start up due to previous detection of fpe reuploader. " << key
                 << " is set to true.";
    // The key is null because the detection is already stored; only the signal and the exception
    // are needed.
    stopEngine(nullptr, lock);
  }
  if (!lastReuploadedItem_) {
    return;
  }
  // Two candidates counted while all switches were off give aggressiveHeuristic here. Turning on
  // the aggressive switch then stops the engine at once, while turning on the original one does
  // not, because the call below checks the switch belonging to the reason.
  const ReuploaderDetectedReason reason = decide(reuploadCount_, *lastReuploadedItem_);
  if (reason == ReuploaderDetectedReason::none) {
    return;
  }
  KIV_LOG_INFO
      << "Shutting down tarnel on startup because previously-uploaded duplicates already exceeded one "
         "of the heuristic thresholds"
      << toString(reason);
  throwReuploaderExceptionIfFFEnabled(reason, lock);
}

void FpeReuploadedItemsTracker::setAndPersistReuploaderDetected(const char* key, bool value) {
  TransactionsOnThread transactions(database_);
  database_.setPreference(key, value);
  transactions.commit();
}

void FpeReuploadedItemsTracker::stopEngine(const char* key, CheckableMutexLock& lock) {
  if (TransactionsOnThread::isInProgress()) {
    // Stored now, the fact would roll back with the caller's unit, which this very exception
    // ends; and the mutex may not be let go inside a unit. A storer waits for the mutex, which
    // the caller holds until its unit has ended.
    if (key != nullptr) {
      pendingKeys_.emplace_back(key);
    }
    // One waiting thread serves all keys queued before it gets the mutex, so a second detection in
    // the meantime only adds its key.
    if (!stopPending_) {
      stopPending_ = true;
      // The thread gets the mutex itself, since the caller's lock object may be gone by the time
      // it runs.
      CheckableMutex& engineMutex = *lock.mutex();
      storers_.push_back(
          std::make_shared<ScopedThread>([this, &engineMutex] { storeAndFireWhenUnlocked(engineMutex); }));
    }
    KIV_THROW(FpeReuploaderDetectedException() << exceptionExceptionMessage(kExitReason));
  }

  if (key != nullptr) {
    try {
      setAndPersistReuploaderDetected(key, true);
    } catch (...) {
      // The engine stops all the same: letting the reuploader go on would duplicate more items.
      KIV_LOG_ERROR << "Failed to store " << key << ": " << currentExceptionDiagnosticInformation();
    }
  }
  // The exit signal's slots may take the engine-wide mutex. It is taken again while the
  // exception leaves, so the caller catches it with its lock held.
  lock.whileUnlocked([&] { exitSignal_(kExitReason, reuploaderDetectedError()); });
  KIV_THROW(FpeReuploaderDetectedException() << exceptionExceptionMessage(kExitReason));
}

void FpeReuploadedItemsTracker::storeAndFireWhenUnlocked(CheckableMutex& engineMutex) {
  try {
    {
      // Blocks until the caller that threw has released the mutex.
      CheckableMutexLock lock(engineMutex);
      // Keys are taken and the flag cleared under the same lock, so a later detection starts a new
      // thread instead of relying on this one.
      std::vector<std::string> keys = std::exchange(pendingKeys_, {});
      stopPending_ = false;
      // Empty when the stop came from a detection that was already stored; the signal still fires.
      if (!keys.empty()) {
        // A storage failure is caught here, inside the outer handler, so that it does not prevent
        // the signal below.
        try {
          TransactionsOnThread transactions(database_);
          for (const std::string& key : keys) {
            database_.setPreference(key, true);
          }
          transactions.commit();
        } catch (...) {
          KIV_LOG_ERROR << "Failed to store the reuploader detection: "
                        << currentExceptionDiagnosticInformation();
        }
      }
    }
    // Placed after the inner scope, when the transaction has ended and the mutex is free for the
    // signal's slots to take.
    exitSignal_(kExitReason, reuploaderDetectedError());
  } catch (...) {
    KIV_LOG_ERROR << "Failed to stop the engine for the reuploader: "
                  << currentExceptionDiagnosticInformation();
  }
}

}  // namespace kiv
