/*
 * Compares a random sample of items with the file system in two phases: under the engine mutex it
 * copies ids and kinds out of the model, then without it asks the system for each path and tests
 * what lies there. The mismatch count goes out as a metric; with detection on, a non-zero count is
 * also stored as a preference, signalled and thrown. The stored preference links runs:
 * enableDBMismatchDetection() reads it and either clears it or stops the engine again.
 */
#include "tarnel/fpe/drive/dbmismatchchecker.h"

#include <boost/exception_ptr.hpp>
#include <boost/filesystem/path.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/domain/fpecommon.h"
#include "tarnel/fpe/domain/fpedomainbase.h"
#include "tarnel/fpe/drive/dbmismatchcheckerutil.h"
#include "tarnel/fpe/drive/fpeoperationtimeoutexception.h"
#include "tarnel/fpe/drive/fpeutils.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/fsnode/macfsnode.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/exception/exceptionreporting.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/package.h"
#include "tarnel/runtime/periodictaskthread.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

namespace {

constexpr std::chrono::milliseconds kPathLookupTimeout{90000};
constexpr std::chrono::seconds kCacheReadyTimeout{30};
constexpr const char* kModule = "DBMismatchChecker";

MetricData consistencyMetric(const std::string& name, std::size_t mismatches) {
  return MetricData(kModule, name, MetricType::COUNT, 1, {},
                    {{MetricField::NUMERIC_VALUE, std::to_string(mismatches)}});
}

// Throws and catches at once, because boost::current_exception() needs an exception being handled;
// the pointer lets the exit signal carry the same type that the callers throw.
boost::exception_ptr mismatchStateDetected() {
  try {
    KIV_THROW(FpeDBMismatchStateDetectedException());
  } catch (...) {
    return boost::current_exception();
  }
}

}  // namespace

DBMismatchChecker::DBMismatchChecker(FpeCache& cache, FileTreeManager& fileTreeManager, IpcSender& ipcSender,
                                     CheckableMutex& engineMutex, ExitSignal& exitSignal, FpeUtils& fpeUtils,
                                     FpeDatabase& database, DBMismatchCheckerUtil& util)
    : cache_(cache),
      fileTreeManager_(fileTreeManager),
      ipcSender_(ipcSender),
      engineMutex_(engineMutex),
      exitSignal_(exitSignal),
      fpeUtils_(fpeUtils),
      database_(database),
      util_(util) {}

// Defined here, where PeriodicTaskThread is a complete type, as the unique_ptr needs that to
// delete it. thread_ is the last member, so it is destroyed before the others.
DBMismatchChecker::~DBMismatchChecker() = default;

void DBMismatchChecker::startDBMismatchChecking(const boost::chrono::seconds& interval) {
  // Destroys the old thread object before the new one is built; a bare assignment would construct
  // the new one first and both would exist for a while.
  thread_.reset();
  thread_ = std::make_unique<PeriodicTaskThread>([this] { checkForDBMismatch(); }, interval,
                                                 "db mismatch checker", exitSignal_);
}

void DBMismatchChecker::enableDBMismatchDetection(bool enable, CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  detectionEnabled_ = enable;
  const bool recorded = database_.getPreference(kMismatchDetectedPreference, false);
  if (!enable && recorded) {
    KIV_LOG_INFO << "Previously detected db mismatch but disabling FF, so resetting dbMismatchDetected value "
                    "to false";
    setAndPersistDBMismatchDetected(false);
  }
  if (enable && recorded) {
    KIV_LOG_INFO << "Shutting down Tarnel on start up due to previous detection of db mismatch";
    // The signal must not fire with the mutex held, so the caller gets its lock back released when
    // the exception arrives.
    lock.unlock();
    exitSignal_("fpe db mismatch state detected", mismatchStateDetected());
    KIV_THROW(FpeDBMismatchStateDetectedException());
  }
}

void DBMismatchChecker::checkForDBMismatch() {
  KIV_LOG_INFO << "Checking for db mismatch";
  std::vector<std::pair<InodeId, ItemType::type>> candidates;
  {
    CheckableMutexLock lock(engineMutex_);
    cache_.checkCacheReady(lock, kCacheReadyTimeout);
    for (const InodeId inodeId : cache_.getRandomSampleFromMaterializedSet(kSampleSize, kSampleWindow)) {
      FSNodePtr node;
      try {
        node = fileTreeManager_.getNode(inodeId);
      } catch (const NodeNotFoundException&) {
        KIV_LOG_WARNING << "Non-existent node in materialized set with inodeId: " << inodeId << ". "
                        << currentExceptionDiagnosticInformation();
        continue;
      }
      const ItemType::type type = node->getItemType();
      // The later comparison yields only FILE or FOLDER, which a package kind can never equal, so
      // packages are left out here.
      if (type == ItemType::LEGACY_FUSE_PACKAGE || type == ItemType::MAC_PACKAGE) {
        KIV_LOG_INFO << "Skipping package file, inodeId: " << inodeId;
        continue;
      }
      candidates.emplace_back(inodeId, type);
    }
  }

  std::size_t mismatches = 0;
  // Runs without the mutex because each item may wait for two look-ups of 90 s: ten items could
  // take 10 x 2 x 90 s, or 30 minutes.
  for (const auto& [inodeId, type] : candidates) {
    mismatches += isNodeMismatched(inodeId, type) ? 1 : 0;
  }
  // An empty candidate list also ends here and is reported as consistent.
  if (mismatches == 0) {
    KIV_LOG_INFO << "no db mismatch detected";
    ipcSender_.sendMetric(consistencyMetric("FPE_CONSISTENCY_DB_OK", 0));
    return;
  }
  KIV_LOG_ERROR << "DB Mismatch Detected: " << mismatches << " nodes did not match.";
  ipcSender_.sendMetric(consistencyMetric("FPE_CONSISTENCY_DB_MISMATCH", mismatches));
  if (!detectionEnabled_) {
    return;
  }
  {
    // Stored before the signal, so the next switch-on finds the record; the block ends first so
    // that the mutex is free when the signal fires.
    CheckableMutexLock lock(engineMutex_);
    setAndPersistDBMismatchDetected(true);
  }
  exitSignal_("DB mismatch detected", mismatchStateDetected());
  KIV_THROW(FpeDBMismatchStateDetectedException());
}

bool DBMismatchChecker::isNodeMismatched(InodeId inodeId, ItemType::type expected) {
  try {
    const std::string path = fpeUtils_.getPathForInode(inodeId.get(), kPathLookupTimeout);
    bool isDirectory = false;
    try {
      isDirectory = util_.isDirectory(path);
    } catch (const std::exception&) {
      KIV_LOG_WARNING << "is_directory failed for " << boost::filesystem::path(path) << " :"
                      << currentExceptionDiagnosticInformation();
      return false;
    }
    // A package is a directory on disk that the model may hold as a file, so a package name proves
    // nothing.
    if (util::package::folderNameIsPackage(boost::filesystem::path(path).filename())) {
      return false;
    }
    const ItemType::type actual = isDirectory ? ItemType::FOLDER : ItemType::FILE;
    if (actual == expected) {
      return false;
    }
    KIV_LOG_INFO << "Detected mismatched node with system path: " << boost::filesystem::path(path)
                 << " inodeId: " << inodeId << " actualItemType: " << to_string(actual)
                 << " expectedItemType: " << to_string(expected);
    // The item may have moved between the look-up and the directory test, so the mismatch stands
    // only if a second look-up gives the same path. With /d/a first and /d/b second the result is
    // false.
    return fpeUtils_.getPathForInode(inodeId.get(), kPathLookupTimeout) == path;
  } catch (const FpeOperationTimeoutException&) {
    KIV_LOG_WARNING << "Timeout exception occurred, failed to get path from the System.";
  } catch (const FpeOperationFailedException&) {
    KIV_LOG_WARNING << "Operation failed exception occurred, failed to get path from the System.";
  } catch (const FpeConnectionInvalidatedException&) {
    // A broken connection to the daemon is a failed look-up like the others: it proves nothing
    // about the item and must not end the engine.
    KIV_LOG_WARNING << "Connection to the System was lost, failed to get path from the System.";
  } catch (const FpeOperationManagerFailedException&) {
    KIV_LOG_WARNING << "No File Provider domain, failed to get path from the System.";
  }
  // Reached after each of the four failures above; other exceptions leave the method and end the
  // check.
  return false;
}

void DBMismatchChecker::setAndPersistDBMismatchDetected(bool detected) {
  KIV_ASSERT_MUTEX_HELD(engineMutex_);
  TransactionsOnThread transactions(database_);
  database_.setPreference(kMismatchDetectedPreference, detected);
  transactions.commit();
}

}  // namespace kiv
