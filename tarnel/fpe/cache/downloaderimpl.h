// The download scheduler: keeps one request per inode with the reasons it is wanted for,
// enforces which reasons may be combined, and asks the sync application for each accepted one.
#pragma once

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>
#include <cstdint>
#include <initializer_list>
#include <unordered_set>

#include "tarnel/cache/downloader.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

class IpcSender;
class ProcessAggregator;

struct DownloadRequest {
  std::uint64_t requestId = 0;
  InodeId inodeId;
  std::unordered_set<DownloadReason::type> reasons;  // never empty while stored
};

// No lock of its own: every caller holds the engine-wide mutex. Request ids start at 0 and are
// never reused while the engine runs. Messages are only queued on the sender, so no operation
// waits for the sync application. `ipcSender` and `processAggregator` must outlive it.
class DownloaderImpl : public Downloader, private NonCopyable {
 public:
  DownloaderImpl(IpcSender& ipcSender, ProcessAggregator& processAggregator);

  // MFO_UPDATE runs only alone; EAGER only as the first reason of a request; ON_DEMAND and
  // MFO_INITIAL join each other and an EAGER request, each join sending one more request under
  // the same id. A reason the request already holds sends nothing. Refusals
  // (MFOUpdateDownloadRequestNotValidException, NonMFOUpdateDownloadRequestNotValidException,
  // EagerDownloadRequestNotValidException) change, send and count nothing.
  std::uint64_t scheduleDownload(const ScheduleDownloadParams& params) override;
  bool cancelDownload(InodeId inodeId, bool cancelMFODownloadsOnly) override;
  InodeId getInodeIdFromRequestId(std::uint64_t requestId) const override;
  std::size_t removeRequest(std::uint64_t requestId) override;
  // Drops the ON_DEMAND and EAGER reasons; sends nothing.
  bool clearOnDemandDownload(std::uint64_t requestId) override;
  bool isNonMfoUpdateDownloadInProgress(InodeId inodeId) const override;
  bool isMfoUpdateDownloadInProgress(InodeId inodeId) const override;
  std::unordered_set<DownloadReason::type> getDownloadType(std::uint64_t requestId) const override;

 private:
  struct requestIdTag {};
  struct inodeIdTag {};
  using Requests = boost::multi_index_container<
      DownloadRequest,
      boost::multi_index::indexed_by<
          boost::multi_index::ordered_unique<
              boost::multi_index::tag<requestIdTag>,
              boost::multi_index::member<DownloadRequest, std::uint64_t, &DownloadRequest::requestId>>,
          boost::multi_index::ordered_unique<
              boost::multi_index::tag<inodeIdTag>,
              boost::multi_index::member<DownloadRequest, InodeId, &DownloadRequest::inodeId>>>>;

  const DownloadRequest& requireRequest(std::uint64_t requestId) const;
  using ById = Requests::index<requestIdTag>::type;
  // Removes `reasons` from the request; erases it when none remain.
  void removeReasons(ById::iterator request, std::initializer_list<DownloadReason::type> reasons);

  Requests requests_;
  IpcSender& ipcSender_;
  ProcessAggregator& processAggregator_;
  std::uint64_t nextRequestId_ = 0;
};

}  // namespace kiv
