// The download scheduler's interface: the engine's one point that asks the sync application
// for a file's contents, with at most one outstanding request per inode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "shared_enums.h"
#include "tarnel/runtime/exception/baseexception.h"
#include "tarnel/runtime/inodeid.h"

namespace kiv {

// Refusals of scheduleDownload carry the inode id; RequestIdNotFoundException carries the
// unknown request id in the same detail.
KIV_DECLARE_EXCEPTION(MFOUpdateDownloadRequestNotValidException, BaseException);
KIV_DECLARE_EXCEPTION(NonMFOUpdateDownloadRequestNotValidException, BaseException);
KIV_DECLARE_EXCEPTION(EagerDownloadRequestNotValidException, BaseException);
KIV_DECLARE_EXCEPTION(RequestIdNotFoundException, BaseException);

struct ScheduleDownloadParams {
  InodeId inodeId;
  std::uint64_t size = 0;
  ItemType::type itemType = ItemType::FILE;
  DownloadReason::type reason = DownloadReason::ON_DEMAND;
  std::string processName;            // empty when the download is for no process
  std::optional<std::string> cookie;  // passed through to the sync application
};

// A download for a reader that waits for it: reason ON_DEMAND, no cookie.
struct OnDemandScheduleDownloadParams : ScheduleDownloadParams {
  OnDemandScheduleDownloadParams(InodeId inode, std::uint64_t fileSize, ItemType::type type,
                                 std::string process)
      : ScheduleDownloadParams{inode,       fileSize, type, DownloadReason::ON_DEMAND, std::move(process),
                               std::nullopt} {}
};

// Callers hold the engine-wide mutex; implementations have no lock of their own.
class Downloader {
 public:
  virtual ~Downloader() = default;

  // Returns the inode's request id, new or existing.
  virtual std::uint64_t scheduleDownload(const ScheduleDownloadParams& params) = 0;
  // With `cancelMFODownloadsOnly` only the mark-for-offline reasons go; returns whether
  // anything was cancelled.
  virtual bool cancelDownload(InodeId inodeId, bool cancelMFODownloadsOnly) = 0;
  virtual InodeId getInodeIdFromRequestId(std::uint64_t requestId) const = 0;
  virtual std::size_t removeRequest(std::uint64_t requestId) = 0;
  virtual bool clearOnDemandDownload(std::uint64_t requestId) = 0;
  // A request holding MFO_INITIAL, ON_DEMAND or EAGER.
  virtual bool isNonMfoUpdateDownloadInProgress(InodeId inodeId) const = 0;
  // A request holding MFO_UPDATE.
  virtual bool isMfoUpdateDownloadInProgress(InodeId inodeId) const = 0;
  virtual std::unordered_set<DownloadReason::type> getDownloadType(std::uint64_t requestId) const = 0;
};

}  // namespace kiv
