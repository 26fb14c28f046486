/*
 * Folds the reasons for downloading an inode into one stored request and tells the sync
 * application about each accepted reason and each cancellation. Requests are found by inode when
 * scheduling and cancelling, and by request id when an answer refers back to one. Both indexes
 * view the same elements, so a change through one shows in the other. The public methods assert
 * the engine mutex; the private helpers rely on that.
 */
#include "tarnel/fpe/cache/downloaderimpl.h"

#include <string>
#include <utility>

#include "shared/logging/log.h"
#include "tarnel/fpe/process/processaggregator.h"
#include "tarnel/ports/ipcsender.h"
#include "tarnel/runtime/checkablemutexlock.h"

namespace kiv {

namespace {

// Attaches the inode id before throwing. Being noreturn, it ends the branch that calls it.
template <class E>
[[noreturn]] void refuse(E&& exception, InodeId inodeId) {
  KIV_THROW(std::forward<E>(exception) << exceptionInodeIdObject(inodeId.get()));
}

}  // namespace

DownloaderImpl::DownloaderImpl(IpcSender& ipcSender, ProcessAggregator& processAggregator)
    : ipcSender_(ipcSender), processAggregator_(processAggregator) {}

// Tests for refusal come before any change. For example, ON_DEMAND on a new inode gets id 0,
// MFO_INITIAL then joins and is sent under id 0 as well, and a following MFO_UPDATE throws with
// both reasons still stored.
std::uint64_t DownloaderImpl::scheduleDownload(const ScheduleDownloadParams& params) {
  KIV_ASSERT_ENGINE_LOCKED();
  const InodeId inodeId = params.inodeId;
  const DownloadReason::type reason = params.reason;
  auto& byInode = requests_.get<inodeIdTag>();
  auto request = byInode.find(inodeId);

  std::uint64_t requestId = 0;
  if (request == byInode.end()) {
    requestId = nextRequestId_++;
    requests_.insert(DownloadRequest{requestId, inodeId, {reason}});
  } else {
    requestId = request->requestId;
    const auto& reasons = request->reasons;
    // Has to be the first test: a repeated MFO_UPDATE or EAGER gets its existing id back here,
    // where the tests below would refuse it.
    if (reasons.contains(reason)) {
      KIV_LOG_DEBUG << "Download for inodeId: " << inodeId << " for type: " << reason
                    << " is already in progress, doing nothing.";
      return requestId;
    }
    // The request is known to hold some other reason by now, and an update never shares one.
    if (reason == DownloadReason::MFO_UPDATE) {
      KIV_LOG_ERROR << "Download for inodeId: " << inodeId << " for type: " << reason
                    << " cannot be done when other type(s) of download is in progress.";
      refuse(MFOUpdateDownloadRequestNotValidException(), inodeId);
    }
    if (reasons.contains(DownloadReason::MFO_UPDATE)) {
      KIV_LOG_ERROR << "Download for inodeId: " << inodeId << " for type: " << reason
                    << " cannot be done when MFO Update type of download is in progress.";
      refuse(NonMFOUpdateDownloadRequestNotValidException(), inodeId);
    }
    // Comes after the update test, so EAGER on top of a running MFO_UPDATE is reported as the
    // non-update refusal.
    if (reason == DownloadReason::EAGER) {
      KIV_LOG_ERROR << "Download for inodeId: " << inodeId << " for type: " << reason
                    << " cannot be done when other type(s) of download is in progress.";
      refuse(EagerDownloadRequestNotValidException(), inodeId);
    }
    // Elements of a multi-index container are const through their iterators, so changes go through
    // modify. The reasons are no key, so both indexes keep their order.
    byInode.modify(request, [reason](DownloadRequest& stored) { stored.reasons.insert(reason); });
  }

  KIV_LOG_INFO << "Downloading file for inodeId: " << inodeId << ", type: " << reason
               << ", process: " << params.processName
               << ", cookie: " << (params.cookie ? " " + *params.cookie : std::string("--"));
  processAggregator_.postProcessHydration(params.processName);
  // Carries only the reason just added, not the whole set, under the id that joined reasons share.
  ipcSender_.requestFileDownload(static_cast<std::int64_t>(requestId), inodeId.toIpc(),
                                 static_cast<std::int64_t>(params.size), params.itemType, reason,
                                 params.processName, false, params.cookie);
  return requestId;
}

// Answers false and sends nothing when there is no request or, for an MFO-only cancel, no MFO
// reason. With {ON_DEMAND, MFO_INITIAL}, an MFO-only cancel leaves {ON_DEMAND} under the same id;
// a full cancel erases the request.
bool DownloaderImpl::cancelDownload(InodeId inodeId, bool cancelMFODownloadsOnly) {
  KIV_ASSERT_ENGINE_LOCKED();
  auto& byInode = requests_.get<inodeIdTag>();
  const auto request = byInode.find(inodeId);
  if (request == byInode.end()) {
    return false;
  }
  // Copied first, because either branch below may erase the element and leave the iterator
  // invalid.
  const std::uint64_t requestId = request->requestId;
  if (cancelMFODownloadsOnly) {
    if (!request->reasons.contains(DownloadReason::MFO_INITIAL) &&
        !request->reasons.contains(DownloadReason::MFO_UPDATE)) {
      return false;
    }
    // project turns the inode index's iterator into the id index's iterator for the same element,
    // the kind removeReasons takes.
    removeReasons(requests_.project<requestIdTag>(request),
                  {DownloadReason::MFO_INITIAL, DownloadReason::MFO_UPDATE});
  } else {
    byInode.erase(request);
  }
  ipcSender_.cancelFileDownload(static_cast<std::int64_t>(requestId), cancelMFODownloadsOnly);
  return true;
}

InodeId DownloaderImpl::getInodeIdFromRequestId(std::uint64_t requestId) const {
  KIV_ASSERT_ENGINE_LOCKED();
  return requireRequest(requestId).inodeId;
}

std::size_t DownloaderImpl::removeRequest(std::uint64_t requestId) {
  KIV_ASSERT_ENGINE_LOCKED();
  // Ids are unique, so this is 1 or, for an unknown id, 0; unlike the lookups by id, it does not
  // throw.
  return requests_.get<requestIdTag>().erase(requestId);
}

// True means that a reason was dropped, not that the request is gone: {ON_DEMAND, MFO_INITIAL}
// stays stored with MFO_INITIAL.
bool DownloaderImpl::clearOnDemandDownload(std::uint64_t requestId) {
  KIV_ASSERT_ENGINE_LOCKED();
  auto& byId = requests_.get<requestIdTag>();
  const auto request = byId.find(requestId);
  if (request == byId.end() || (!request->reasons.contains(DownloadReason::ON_DEMAND) &&
                                !request->reasons.contains(DownloadReason::EAGER))) {
    return false;
  }
  removeReasons(request, {DownloadReason::ON_DEMAND, DownloadReason::EAGER});
  return true;
}

// Since scheduling keeps MFO_UPDATE alone in its request, this and isMfoUpdateDownloadInProgress
// are never both true for an inode.
bool DownloaderImpl::isNonMfoUpdateDownloadInProgress(InodeId inodeId) const {
  KIV_ASSERT_ENGINE_LOCKED();
  const auto& byInode = requests_.get<inodeIdTag>();
  const auto request = byInode.find(inodeId);
  return request != byInode.end() && (request->reasons.contains(DownloadReason::MFO_INITIAL) ||
                                      request->reasons.contains(DownloadReason::ON_DEMAND) ||
                                      request->reasons.contains(DownloadReason::EAGER));
}

bool DownloaderImpl::isMfoUpdateDownloadInProgress(InodeId inodeId) const {
  KIV_ASSERT_ENGINE_LOCKED();
  const auto& byInode = requests_.get<inodeIdTag>();
  const auto request = byInode.find(inodeId);
  return request != byInode.end() && request->reasons.contains(DownloadReason::MFO_UPDATE);
}

std::unordered_set<DownloadReason::type> DownloaderImpl::getDownloadType(std::uint64_t requestId) const {
  KIV_ASSERT_ENGINE_LOCKED();
  // Returned as a copy, which stays valid when the request later changes or is erased.
  return requireRequest(requestId).reasons;
}

// The reference points into the container and dies with the request, so callers copy what they
// need before returning.
const DownloadRequest& DownloaderImpl::requireRequest(std::uint64_t requestId) const {
  const auto& byId = requests_.get<requestIdTag>();
  const auto request = byId.find(requestId);
  if (request == byId.end()) {
    KIV_THROW(RequestIdNotFoundException() << exceptionInodeIdObject(requestId));
  }
  return *request;
}

void DownloaderImpl::removeReasons(ById::iterator request,
                                   std::initializer_list<DownloadReason::type> reasons) {
  auto& byId = requests_.get<requestIdTag>();
  byId.modify(request, [reasons](DownloadRequest& stored) {
    for (const auto reason : reasons) {
      stored.reasons.erase(reason);
    }
  });
  // Keeps the rule that a stored request has a reason; an empty one would still be found by inode
  // and treated as running. The caller's iterator must not be used after this.
  if (request->reasons.empty()) {
    byId.erase(request);
  }
}

}  // namespace kiv
