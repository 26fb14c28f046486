/*
 * Turns engine events into metric records and hands them to the sender that the caller passes in.
 * A builder first maps its enumeration or optional arguments to texts, collects them as fields or
 * tags, and then picks the sender operation: for an inode, for an item type, or with neither.
 * Counting records mostly go through countMetric, while fetch times and file-system flags build
 * MetricData directly because their value is not 1. Nothing is kept between calls, so the order of
 * records is simply the order of the calls.
 */
#include "tarnel/wire/metrics.h"

#include <array>
#include <string_view>

#include "shared/logging/log.h"
#include "tarnel/runtime/exception/baseexception.h"
#include "tarnel/runtime/exception/enumexception.h"
#include "tarnel_constants.h"
#include "tarnel_types.h"

namespace kiv::metrics {
namespace {

// The enumerations here have int as underlying type, so a cast can put a number without a text in
// them. Such an index gives an empty string instead of a read past the array: with six texts, 5 is
// the last valid index and 9 gives "".
template <std::size_t N>
std::string textAt(const std::array<const char*, N>& texts, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= N) {
    return std::string();
  }
  return texts[static_cast<std::size_t>(index)];
}

// The exact difference of two time stamps in decimal. They may come from the sync application's
// records, so their difference can exceed 64 bits and is taken in 128.
std::string signedDifference(long long first, long long second) {
  // Both operands are widened before the subtraction; widening only the result would let the
  // 64-bit subtraction overflow first. The negation below cannot overflow either, since the
  // difference needs at most 65 bits.
  __int128 difference = static_cast<__int128>(first) - static_cast<__int128>(second);
  const bool negative = difference < 0;
  unsigned __int128 magnitude =
      negative ? static_cast<unsigned __int128>(-difference) : static_cast<unsigned __int128>(difference);
  // std::to_string has no overload for 128-bit integers, so the digits are made by hand. They come
  // out lowest first and are therefore put in front: 100 grows as "0", "00", "100".
  std::string digits;
  // The body runs once even for a magnitude of 0, so that equal times give "0" and not an empty
  // text.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  return negative ? "-" + digits : digits;
}

// A record that stands for one occurrence, hence the value 1. The parameters take fields before
// tags, while MetricData takes tags before fields; both are maps, so keep the swap below in mind
// when changing either order.
MetricData countMetric(const std::string& moduleName, const std::string& metricName,
                       const std::map<MetricField, std::string>& fields = {},
                       const std::map<std::string, std::string>& tags = {}) {
  return MetricData(moduleName, metricName, MetricType::COUNT, 1, tags, fields);
}

}  // namespace

std::string toString(CacheEvictionReason reason) {
  // The position in the array is the enumerator's number. A new reason needs its text at the
  // matching place, and the array size must grow with it.
  static constexpr std::array<const char*, 6> kTexts = {
      "LRU",
      "Age",
      "PermissionDenied",
      "PermissionDeniedForbiddenByShieldClassificationPolicy",
      "PermissionDeniedForbiddenByShieldMaliciousContentPolicy",
      "PermissionDeniedForbiddenByUnknownPolicy"};
  return textAt(kTexts, static_cast<int>(reason));
}

std::string toString(FolderFetchResult result) {
  static constexpr std::array<const char*, 5> kTexts = {"Successful", "PreFetched", "FailedNetworkError",
                                                        "FailedKivError", "FailedOffline"};
  return textAt(kTexts, static_cast<int>(result));
}

std::string toString(SyncFailureReason reason) {
  static constexpr std::array<const char*, 4> kTexts = {"VERSION_MISMATCH", "ITEM_NAME_IN_USE",
                                                        "BEFORE_FIRST_SYNC_CONTENT_DIFF",
                                                        "BEFORE_FIRST_SYNC_METADATA_DIFF"};
  return textAt(kTexts, static_cast<int>(reason));
}

std::string FpeEvictionType::toString() const {
  // Indexed by Kind. These texts become module names of sent metrics, so changing one also changes
  // where its records are counted.
  static constexpr std::array<const char*, 6> kTexts = {"gsuite_rename",          "permissions_error",
                                                        "lru_eviction",           "remote_edit_non_mfo",
                                                        "shield_remote_edit_mfo", "coauthoring_enhancement"};
  return textAt(kTexts, index_);
}

void sendCacheEvictionMetrics(MetricSender& sender, InodeId inodeId, CacheEvictionReason reason) {
  // Built before the switch so that both ways of sending carry the same record; an unknown reason
  // leaves the field present with an empty text.
  const MetricData data =
      countMetric("cache", CacheEviction, {{MetricField::SYNCABILITY_REASON, toString(reason)}});
  switch (reason) {
    // Permission evictions are reported for the file concerned. For the other reasons, unknown
    // numbers included, the inode id is dropped.
    case CacheEvictionReason::PermissionDenied:
    case CacheEvictionReason::PermissionDeniedForbiddenByShieldClassificationPolicy:
    case CacheEvictionReason::PermissionDeniedForbiddenByShieldMaliciousContentPolicy:
    case CacheEvictionReason::PermissionDeniedForbiddenByUnknownPolicy:
      sender.sendMetricForInode(inodeId, ItemType::FILE, data);
      break;
    default:
      sender.sendMetric(data);
      break;
  }
}

void sendFolderFetchMetrics(MetricSender& sender, const std::chrono::milliseconds& duration,
                            FolderFetchResult result, bool isRoot) {
  // The value is the duration in milliseconds, so 1.5 seconds is sent as 1500. A non-root folder
  // still gets the FOLDER_GROUP field, with an empty text.
  const MetricData data("folderfetch", FolderFetchTime, MetricType::TIME, duration.count(), {},
                        {{MetricField::SYNCABILITY_REASON, toString(result)},
                         {MetricField::FOLDER_GROUP, isRoot ? "root" : ""}});
  // The caller passes no folder id, so a default InodeId is used and only the item type and the
  // folder group describe the folder.
  sender.sendMetricForInode(InodeId(), ItemType::FOLDER, data);
}

void sendSystemCacheEvictionFailureMetric(const boost::exception& failure, MetricSender& sender,
                                          const FpeEvictionType& evictionType) {
  // The lookup goes by the tag type and gives null when the exception does not carry it. The
  // pointer refers to data held by the exception and must not outlive it.
  const std::uint64_t* inodeId = boost::get_error_info<exceptionInodeIdObject>(failure);
  if (inodeId == nullptr) {
    KIV_LOG_ERROR << "Cannot send metrics for failed system eviction since inodeId is missing";
    return;
  }
  // A failure without errno counts as a timeout and gets no error code. With errno 5 the reason
  // becomes "SystemError" and the code "5".
  std::optional<std::string> failureReason = "Timeout";
  std::optional<std::string> errorCode;
  if (const int* error = boost::get_error_info<errinfo_errno>(failure)) {
    failureReason = "SystemError";
    errorCode = std::to_string(*error);
  }
  // The InodeId as first argument selects the overload below, so this is no recursion.
  sendSystemCacheEvictionFailureMetric(InodeId(*inodeId), failureReason, errorCode, sender, evictionType);
}

void sendSystemCacheEvictionFailureMetric(InodeId inodeId, const std::optional<std::string>& failureReason,
                                          const std::optional<std::string>& errorCode, MetricSender& sender,
                                          const FpeEvictionType& evictionType) {
  std::map<MetricField, std::string> fields;
  // An absent optional leaves its field out altogether, which differs from sending an empty text.
  // The metric is sent even when both are absent.
  if (failureReason) {
    fields[MetricField::FAILURE_REASON] = *failureReason;
  }
  if (errorCode) {
    fields[MetricField::ERROR_CODE] = *errorCode;
  }
  sender.sendMetricForInode(inodeId, ItemType::FILE,
                            countMetric(evictionType.toString(), "FPE_SYSTEM_FILE_EVICTION_ERROR", fields));
}

void sendSystemCacheEvictionSuccessMetric(InodeId inodeId, MetricSender& sender,
                                          const FpeEvictionType& evictionType) {
  sender.sendMetricForInode(inodeId, ItemType::FILE,
                            countMetric(evictionType.toString(), "FPE_SYSTEM_FILE_EVICTION_SUCCESS"));
}

void sendFpeIpcResetMetrics(boost::optional<unsigned long long> transportErrorType, bool unknownException,
                            MetricSender& sender) {
  // Tests whether a type is present, not its value, so a type of 0 is an error too. It goes before
  // unknownException: with 7 and true, only the transport error is reported.
  if (transportErrorType) {
    sender.sendMetric(countMetric("fpe_ipc", "ERROR_RESETTING_FPE_IPC",
                                  {{MetricField::FAILURE_REASON, "transport_exception"},
                                   {MetricField::ERROR_CODE, std::to_string(*transportErrorType)}}));
  } else if (unknownException) {
    sender.sendMetric(countMetric("fpe_ipc", "ERROR_RESETTING_FPE_IPC",
                                  {{MetricField::FAILURE_REASON, "unknown_exception"}}));
  } else {
    sender.sendMetric(countMetric("fpe_ipc", "SUCCESSFULLY_RESET_FPE_IPC"));
  }
}

void sendConflictMetrics(MetricSender& sender, SyncFailureReason reason, InodeId inodeId,
                         ItemType::type itemType, const boost::optional<unsigned long long>& number,
                         const boost::optional<ConflictTimePoint>& first,
                         const boost::optional<ConflictTimePoint>& second) {
  std::map<std::string, std::string> tags;
  const std::string reasonText = toString(reason);
  // An unknown reason costs only the "type" tag and a warning; the conflict itself is still
  // counted.
  if (reasonText.empty()) {
    KIV_LOG_WARNING << "Unexpected SyncFailureReason value: " << static_cast<int>(reason);
  } else {
    tags["type"] = reasonText;
  }
  std::map<MetricField, std::string> fields;
  // The difference is first minus second in seconds, negative when first is the earlier one:
  // 1700000100 and 1700000000 give "100", swapped "-100". With one time missing there is nothing
  // to subtract and the field is left out.
  if (first && second) {
    fields[MetricField::TIME_SINCE_LAST] =
        signedDifference(first->time_since_epoch().count(), second->time_since_epoch().count());
  }
  if (number) {
    fields[MetricField::NUMERIC_VALUE] = std::to_string(*number);
  }
  // Sent as the enumeration's number, not as the text of itemTypeToString.
  fields[MetricField::ITEM_TYPE] = std::to_string(static_cast<int>(itemType));
  sender.sendMetricForInode(inodeId, itemType,
                            countMetric("tarnel_conflict", "TARNEL_CONFLICT", fields, tags));
}

// The conflict is named by an error code in the "type" tag. Unlike the overload above it adds no
// ITEM_TYPE field; the item type only goes to the sender.
void sendConflictMetrics(MetricSender& sender, FSErrorCode::type errorCode, InodeId inodeId,
                         ItemType::type itemType, const boost::optional<unsigned long long>& number) {
  std::map<MetricField, std::string> fields;
  if (number) {
    fields[MetricField::NUMERIC_VALUE] = std::to_string(*number);
  }
  sender.sendMetricForInode(
      inodeId, itemType,
      countMetric("tarnel_conflict", "TARNEL_CONFLICT", fields, {{"type", to_string(errorCode)}}));
}

void sendMfoMaxReadAttemptsReachedMetrics(InodeId inodeId, MetricSender& sender) {
  sender.sendMetricForInode(inodeId, ItemType::FILE,
                            countMetric("mfo_trigger_read", "FPE_MFO_MAX_READ_ATTEMPTS"));
}

void sendPageMarkerExpiredMetrics(const std::string& moduleName, MetricSender& sender) {
  sender.sendMetric(countMetric(moduleName, "FPE_PAGE_MARKER_EXPIRED"));
}

void sendCheckCacheReadyTimeoutMetrics(MetricSender& sender) {
  sender.sendMetric(countMetric("fpecache", "FPE_CHECK_CACHE_READY_TIMEOUT"));
}

void sendFpeDomainStatusMetrics(bool enabled, MetricSender& sender) {
  // The state is in the field; the metric's own value stays 1 for either state.
  sender.sendMetric(countMetric("user_enabled_fpedomain", "FPE_DOMAIN_IS_ENABLED",
                                {{MetricField::NUMERIC_VALUE, enabled ? "1" : "0"}}));
}

void sendFpeWSMetrics(unsigned long long wsSize, unsigned long long wsChangesSize,
                      unsigned long long wsChangesTableRows, MetricSender& sender) {
  // Three separate records with the number in NUMERIC_VALUE. As text, the full unsigned 64-bit
  // range is kept.
  sender.sendMetric(
      countMetric("fpe_ws_size", "FPE_WS_SIZE", {{MetricField::NUMERIC_VALUE, std::to_string(wsSize)}}));
  sender.sendMetric(countMetric("fpe_ws_changes_size", "FPE_WS_CHANGES_SIZE",
                                {{MetricField::NUMERIC_VALUE, std::to_string(wsChangesSize)}}));
  sender.sendMetric(countMetric("fpe_ws_changes_db_table_rows", "FPE_WS_CHANGES_DB_TABLE_ROWS",
                                {{MetricField::NUMERIC_VALUE, std::to_string(wsChangesTableRows)}}));
}

void sendFpeMetricWithFolderGroupKeyValue(const std::string& moduleName, const std::string& metricName,
                                          InodeId inodeId, MetricSender& sender) {
  // The inode id only serves to choose the group and is not sent itself.
  std::string folderGroup = "non-root";
  if (inodeId == InodeId(g_tarnel_constants.UNSPECIFIED_INODE)) {
    folderGroup = "working_set";
  } else if (inodeId == InodeId(g_tarnel_constants.ROOT_FOLDER_INODE_ID)) {
    folderGroup = "root";
  }
  sender.sendMetricForItemType(
      ItemType::FOLDER, countMetric(moduleName, metricName, {{MetricField::FOLDER_GROUP, folderGroup}}));
}

std::string itemTypeToString(ItemType::type itemType) {
  // There is no default, so a compiler can warn about an enumerator without a case. Numbers
  // outside the enumeration leave the switch and reach the throw.
  switch (itemType) {
    case ItemType::FILE:
      return "FILE";
    case ItemType::FOLDER:
      return "FOLDER";
    case ItemType::LEGACY_FUSE_PACKAGE:
      return "LEGACY_FUSE_PACKAGE";
    case ItemType::MAC_PACKAGE:
      return "MAC_PACKAGE";
  }
  KIV_THROW(EnumException() << exceptionExceptionMessage("Invalid ItemType value " +
                                                         std::to_string(static_cast<int>(itemType))));
}

namespace detail {
// The part of the header template that does not depend on the node class. Here the metric's value
// is the flag sum itself, for example 19 for readable, mutable and extension hidden (1 + 2 + 16).
void sendFileSystemFlagsMetric(MetricSender& sender, InodeId inodeId, ItemType::type itemType,
                               const std::string& name, long long flags) {
  sender.sendMetricForInode(inodeId, itemType,
                            MetricData("fpe_fs_permissions", "FPE_FS_PERMISSIONS", MetricType::COUNT, flags,
                                       {}, {{MetricField::ITEM_NAME, name}}));
}
}  // namespace detail

}  // namespace kiv::metrics
