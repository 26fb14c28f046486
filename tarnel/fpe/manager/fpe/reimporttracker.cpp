/*
 * Stores the start of a reimport once, and at its finish turns that time into a duration metric
 * and deletes it. Two in-memory flags steer this: one turns repeated starts into no-ops, the other
 * lets a finish count only after an identity change. The stored time and the flags change within
 * one unit of work, where FlagsTx undoes the flags on a rollback.
 */
#include "tarnel/fpe/manager/fpe/reimporttracker.h"

#include <cstdint>
#include <map>
#include <optional>

#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/systemclock.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

namespace {

void sendMetric(IpcSender& sender, const char* name, MetricType::type type, long long value) {
  sender.sendMetric(MetricData(ReimportTracker::moduleName, name, type, value, {}, {}));
}

}  // namespace

// Sets the two flags at once and puts their old values back unless the unit of work commits,
// so that they always tell what the database holds.
class ReimportTracker::FlagsTx : public Transaction {
 public:
  // The initialisers copy the old flags before the body overwrites them; the destructor depends on
  // that order.
  FlagsTx(ReimportTracker& tracker, bool reimportInProgress, bool backingStoreIdentityChanged)
      : tracker_(tracker),
        oldReimportInProgress_(tracker.reimportInProgress_),
        oldBackingStoreIdentityChanged_(tracker.backingStoreIdentityChanged_) {
    tracker_.reimportInProgress_ = reimportInProgress;
    tracker_.backingStoreIdentityChanged_ = backingStoreIdentityChanged;
  }
  ~FlagsTx() override {
    if (!committed_) {
      tracker_.reimportInProgress_ = oldReimportInProgress_;
      tracker_.backingStoreIdentityChanged_ = oldBackingStoreIdentityChanged_;
    }
  }
  void commit() noexcept override { committed_ = true; }

 private:
  ReimportTracker& tracker_;
  const bool oldReimportInProgress_;
  const bool oldBackingStoreIdentityChanged_;
  bool committed_ = false;
};

ReimportTracker::ReimportTracker(FpeDatabase& database, SystemClock& clock, IpcSender& ipcSender)
    : reimportInProgress_(database.getFpeReimportTime(reimportStartDBKey).has_value()),
      database_(database),
      clock_(clock),
      ipcSender_(ipcSender) {}

void ReimportTracker::startTrackingReimport() {
  KIV_ASSERT_ENGINE_LOCKED();
  const std::int64_t now = clock_.now();
  if (reimportInProgress_) {
    return;
  }
  KIV_LOG_INFO << "Reimport tracker started at " << now;
  {
    TransactionsOnThread transactions(database_);
    database_.updateFpeReimportTime(reimportStartDBKey, static_cast<std::uint64_t>(now));
    // The identity flag is passed on unchanged, so a change reported before the first item still
    // counts at the finish.
    TransactionsOnThread::add<FlagsTx>(*this, true, backingStoreIdentityChanged_);
    transactions.commit();
  }
  sendMetric(ipcSender_, "FPE_REIMPORT_START", MetricType::COUNT, 1);
}

void ReimportTracker::stopTrackingReimport() {
  KIV_ASSERT_ENGINE_LOCKED();
  if (!backingStoreIdentityChanged_) {
    KIV_LOG_INFO << "Did backing store identity change " << 0;
    return;
  }
  const std::optional<std::uint64_t> start = database_.getFpeReimportTime(reimportStartDBKey);
  const std::int64_t end = clock_.now();
  // The identity flag stays set on this path, so the next reimport can still be reported.
  if (!start) {
    KIV_LOG_INFO << "WARNING: importDidFinish was called outside of an active reimport session";
    sendMetric(ipcSender_, "FPE_REIMPORT_END_WITH_NO_REIMPORT_START", MetricType::COUNT, 1);
    return;
  }
  // Both times are made signed before subtracting, so a clock set back gives a negative number and
  // not a huge one: start 1000 and end 1100 give 100, start 1000 and end 990 give -10.
  const long long duration = static_cast<long long>(end) - static_cast<long long>(*start);
  KIV_LOG_INFO << "Reimport end time: " << end << ", reimport start time: " << *start;
  {
    TransactionsOnThread transactions(database_);
    database_.deleteFpeReimportTime(reimportStartDBKey);
    TransactionsOnThread::add<FlagsTx>(*this, false, false);
    transactions.commit();
  }
  sendMetric(ipcSender_, "FPE_REIMPORT_END", MetricType::TIME, duration);
  KIV_LOG_INFO << "Reimport end, duration: " << duration << " seconds";
}

}  // namespace kiv
