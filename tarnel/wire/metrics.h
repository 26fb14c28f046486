// Builders of the engine's recurring metrics, so that every caller sends them with the same
// module name, metric name and fields. Stateless; any thread may call them.
#pragma once

#include <boost/optional.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "tarnel/runtime/inodeid.h"
#include "tarnel/wire/metricsender.h"
#include "tarnel_enums.h"

namespace boost {
class exception;
}

namespace kiv::metrics {

inline constexpr char CacheEviction[] = "CACHE_EVICTION";
inline constexpr char FolderFetchTime[] = "FOLDER_FETCH_TIME";
inline constexpr char InvisibleItem[] = "INVISIBLE_ITEM";

enum class CacheEvictionReason : int {
  LRU = 0,
  Age = 1,
  PermissionDenied = 2,
  PermissionDeniedForbiddenByShieldClassificationPolicy = 3,
  PermissionDeniedForbiddenByShieldMaliciousContentPolicy = 4,
  PermissionDeniedForbiddenByUnknownPolicy = 5,
};

enum class FolderFetchResult : int {
  Successful = 0,
  PreFetched = 1,
  FailedNetworkError = 2,
  FailedKivError = 3,
  FailedOffline = 4,
};

enum class SyncFailureReason : int {
  VERSION_MISMATCH = 0,
  ITEM_NAME_IN_USE = 1,
  BEFORE_FIRST_SYNC_CONTENT_DIFF = 2,
  BEFORE_FIRST_SYNC_METADATA_DIFF = 3,
};

// The texts of the enumerations above ("LRU", "Successful", "VERSION_MISMATCH", ...); empty
// for a value outside its enumeration.
std::string toString(CacheEvictionReason reason);
std::string toString(FolderFetchResult result);
std::string toString(SyncFailureReason reason);

// Why the engine evicted a file from the system's File Provider cache; its text is the module
// name of the system-eviction metrics.
class FpeEvictionType {
 public:
  enum Kind : int {
    GSuiteRename = 0,
    PermissionsError = 1,
    LruEviction = 2,
    RemoteEditNonMfo = 3,
    ShieldRemoteEditMfo = 4,
    CoauthoringEnhancement = 5,
  };

  constexpr FpeEvictionType(Kind kind) : index_(kind) {}

  constexpr int index() const { return index_; }
  // "gsuite_rename", "permissions_error", "lru_eviction", "remote_edit_non_mfo",
  // "shield_remote_edit_mfo" or "coauthoring_enhancement".
  std::string toString() const;

  constexpr bool operator==(const FpeEvictionType&) const = default;

 private:
  int index_;
};

// System-clock time in whole seconds, as node and conflict times are kept.
using ConflictTimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

void sendCacheEvictionMetrics(MetricSender& sender, InodeId inodeId, CacheEvictionReason reason);

void sendFolderFetchMetrics(MetricSender& sender, const std::chrono::milliseconds& duration,
                            FolderFetchResult result, bool isRoot);

// Reads the inode id and errno that the eviction failure (an FpeFailedToEvictFileException)
// carries; without an inode id nothing is sent and an error is logged.
void sendSystemCacheEvictionFailureMetric(const boost::exception& failure, MetricSender& sender,
                                          const FpeEvictionType& evictionType);
void sendSystemCacheEvictionFailureMetric(InodeId inodeId, const std::optional<std::string>& failureReason,
                                          const std::optional<std::string>& errorCode, MetricSender& sender,
                                          const FpeEvictionType& evictionType);
void sendSystemCacheEvictionSuccessMetric(InodeId inodeId, MetricSender& sender,
                                          const FpeEvictionType& evictionType);

// Success when neither a transport error type nor an unknown exception is given.
void sendFpeIpcResetMetrics(boost::optional<unsigned long long> transportErrorType, bool unknownException,
                            MetricSender& sender);

void sendConflictMetrics(MetricSender& sender, SyncFailureReason reason, InodeId inodeId,
                         ItemType::type itemType, const boost::optional<unsigned long long>& number,
                         const boost::optional<ConflictTimePoint>& first,
                         const boost::optional<ConflictTimePoint>& second);
void sendConflictMetrics(MetricSender& sender, FSErrorCode::type errorCode, InodeId inodeId,
                         ItemType::type itemType, const boost::optional<unsigned long long>& number);

void sendMfoMaxReadAttemptsReachedMetrics(InodeId inodeId, MetricSender& sender);
void sendPageMarkerExpiredMetrics(const std::string& moduleName, MetricSender& sender);
void sendCheckCacheReadyTimeoutMetrics(MetricSender& sender);
void sendFpeDomainStatusMetrics(bool enabled, MetricSender& sender);
void sendFpeWSMetrics(unsigned long long wsSize, unsigned long long wsChangesSize,
                      unsigned long long wsChangesTableRows, MetricSender& sender);

// folder_group is "working_set" for the working-set id, "root" for the root folder, else
// "non-root"; sent for item type FOLDER.
void sendFpeMetricWithFolderGroupKeyValue(const std::string& moduleName, const std::string& metricName,
                                          InodeId inodeId, MetricSender& sender);

// "FILE", "FOLDER", "LEGACY_FUSE_PACKAGE" or "MAC_PACKAGE"; throws EnumException otherwise.
std::string itemTypeToString(ItemType::type itemType);

// The node helpers are templates over the node class (MacFSNode), so that this runtime
// library does not depend on the file tree's.

// A file is MAC_PACKAGE when it is a package node, a folder LEGACY_FUSE_PACKAGE when it is the
// root of a legacy package.
template <class Node>
ItemType::type getItemTypeFromFSNode(const Node& node) {
  if (node.isFile()) {
    return node.getIsPackageNode() ? ItemType::MAC_PACKAGE : ItemType::FILE;
  }
  return node.getIsLegacyPackageRoot() ? ItemType::LEGACY_FUSE_PACKAGE : ItemType::FOLDER;
}

namespace detail {
void sendFileSystemFlagsMetric(MetricSender& sender, InodeId inodeId, ItemType::type itemType,
                               const std::string& name, long long flags);
}

// Value: 1 readable + 2 mutable + 4 executable + 8 hidden in the file system + 16 extension hidden.
template <class Node>
void sendFileSystemFlagsMetric(MetricSender& sender, const Node& node) {
  const long long flags = (node.getReadability() ? 1 : 0) + (node.getMutability() ? 2 : 0) +
                          (node.getExecutability() ? 4 : 0) + (node.getFSHidden() ? 8 : 0) +
                          (node.getIsExtensionHidden() ? 16 : 0);
  detail::sendFileSystemFlagsMetric(sender, node.getInodeId(), getItemTypeFromFSNode(node),
                                    std::string(node.getName().string()), flags);
}

}  // namespace kiv::metrics
