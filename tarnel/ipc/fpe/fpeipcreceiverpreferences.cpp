// Preferences, metrics and thumbnail-error sets for the extension, which keeps no database.
#include <map>
#include <optional>
#include <string>

#include "fpe_tarnel_types.h"
#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/ipc/enginepreferences.h"
#include "tarnel/ipc/fpe/fpeipcreceiver.h"
#include "tarnel/ipc/fpe/fpeipcutils.h"
#include "tarnel/ipc/ipcexception.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/serialization.h"
#include "tarnel/wire/metricsender.h"
#include "tarnel/wire/serializationthumbnailerrors.h"

namespace kiv {
namespace {

constexpr char kEnumerationModule[] = "fpe_enumeration";
constexpr char kNoSuchItemMetric[] = "FPE_NO_SUCH_ITEM";
constexpr char kFolderEnumerationPageCountMetric[] = "FPE_FOLDER_ENUMERATION_PAGE_COUNT";

MetricData countOfOne(const std::string& moduleName, const std::string& metricName,
                      std::map<MetricField, std::string> fields) {
  return MetricData(moduleName, metricName, MetricType::COUNT, 1, {}, fields);
}

}  // namespace

// The ownership check runs before the lock, so a refused key touches neither the mutex nor the
// database.
void FpeIpcReceiver::setPreference(const std::string& preferenceKey, bool preferenceValue) {
  try {
    // The engine's switches and claim state change only through its own handlers, which apply
    // the side effects that go with them; the extension writes only keys of its own.
    if (enginepreferences::isEngineOwnedKey(preferenceKey)) {
      KIV_LOG_WARNING << "Refusing to let the extension write the engine's preference " << preferenceKey;
      // Thrown inside the try, so it passes through the translator like a database error; the
      // caller receives an FpeOperationException that carries this code.
      throw util::ipc::IpcFpeException(FSErrorCode::ITEM_NAME_NOT_VALID);
    }
    CheckableMutexLock lock(engineMutex_);
    database_.setPreference(preferenceKey, preferenceValue);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "setPreference");
  }
}

// Does no ownership check: the extension may read the engine's keys, and a key with no stored
// value yields the caller's default.
bool FpeIpcReceiver::getPreference(const std::string& preferenceKey, bool defaultValueIfNotSet) {
  try {
    CheckableMutexLock lock(engineMutex_);
    return database_.getPreference(preferenceKey, defaultValueIfNotSet);
  } catch (...) {
    // Nothing is returned after this call, so the translator has to leave by throwing.
    translateCurrentExceptionToIPCException(__LINE__, "getPreference");
  }
}

// Takes no engine mutex: processBackingStoreIdentity calls this with the mutex already held, so a
// lock here would be a second one on the same thread.
void FpeIpcReceiver::sendMetric(const MetricInfo& metricInfo) {
  // The extension's own value is not passed on: each call counts once.
  ipcSender_.sendMetricForInode(InodeId(metricInfo.inodeId), metricInfo.itemType,
                                countOfOne(metricInfo.moduleName, metricInfo.metricName,
                                           {{MetricField::ITEM_NAME, metricInfo.itemPath}}));
}

// The inode goes out twice, as the metric's inode and as text in NUMERIC_VALUE: 123 becomes
// InodeId(123) and "123". The caller gives no item type, so FILE is fixed.
void FpeIpcReceiver::sendMetricForNoSuchItem(std::int64_t inodeId, const std::string& moduleName) {
  ipcSender_.sendMetricForInode(
      InodeId(inodeId), ItemType::FILE,
      countOfOne(moduleName, kNoSuchItemMetric, {{MetricField::NUMERIC_VALUE, std::to_string(inodeId)}}));
}

// The caller has no inode to give, so the metric goes through sendMetric, without inode or item
// type.
void FpeIpcReceiver::sendMetricForNoSuchItemWithFailureReason(const std::string& failureReason,
                                                              const std::string& moduleName) {
  ipcSender_.sendMetric(
      countOfOne(moduleName, kNoSuchItemMetric, {{MetricField::FAILURE_REASON, failureReason}}));
}

void FpeIpcReceiver::sendTimeMetric(std::int64_t inodeId, std::int64_t duration,
                                    const std::string& metricName) {
  ipcSender_.sendMetricForInode(
      InodeId(inodeId), ItemType::FOLDER,
      MetricData(kEnumerationModule, metricName, MetricType::TIME, duration, {}, {}));
}

// Unlike the counts of one above, the value is the caller's: four pages go out as one metric of
// value 4.
void FpeIpcReceiver::sendEnumerationPageCountMetric(std::int64_t inodeId, std::int64_t count) {
  ipcSender_.sendMetricForInode(
      InodeId(inodeId), ItemType::FOLDER,
      MetricData(kEnumerationModule, kFolderEnumerationPageCountMetric, MetricType::COUNT, count, {}, {}));
}

void FpeIpcReceiver::setFpeInodeIDsForThumbnailError(ThumbnailStatusCode::type status,
                                                     const InodeIDsForErroredThumbnails& inodeIDs) {
  try {
    // Serializing before the lock keeps the mutex held for the write alone, and a failure here
    // leaves the stored set as it was.
    const std::string blob = util::serialization::serialize(inodeIDs);
    CheckableMutexLock lock(engineMutex_);
    database_.updateFpeInodeIDsForThumbnailError(status, blob);
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "setFpeInodeIDsForThumbnailError");
  }
}

void FpeIpcReceiver::getFpeInodeIDsForThumbnailError(InodeIDsForErroredThumbnails& _return,
                                                     ThumbnailStatusCode::type status) {
  try {
    // Declared outside the locked block so that the copy outlives the lock and decoding runs after
    // the lock is released.
    std::optional<std::string> blob;
    {
      CheckableMutexLock lock(engineMutex_);
      blob = database_.getFpeInodeIDsForThumbnailError(status);
    }
    // Clears whatever the caller passed in. With no stored blob the result stays like this, with
    // inodeIDs unset, which differs from a stored empty list, where it is set.
    _return = InodeIDsForErroredThumbnails();
    if (blob) {
      util::serialization::deserialize(*blob, _return);
    }
  } catch (...) {
    translateCurrentExceptionToIPCException(__LINE__, "getFpeInodeIDsForThumbnailError");
  }
}

}  // namespace kiv
