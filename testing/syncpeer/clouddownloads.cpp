// Downloads served to the engine: a cloud file's bytes in one-way chunks, a few ahead of the
// engine's acknowledgements, and the faults `ctl` asks for.
#include "testing/syncpeer/cloudserver.h"
#include "testing/syncpeer/uitransfers.h"

#include <thrift/transport/TTransportException.h>

#include <algorithm>
#include <chrono>
#include <fstream>

namespace kiv::peers::cloud {

using apache::thrift::transport::TTransportException;
using nlohmann::json;

namespace {

// Chunks go one-way, at most this many ahead of the engine's acknowledgements: the next chunk is
// read while the previous ones travel and are written, and a refused chunk ends the download
// within one window.
constexpr int64_t kChunksInFlight = 8;
// A download whose chunks the engine stops acknowledging for this long is given up, so that a lost
// acknowledgement cannot hold the task queue for good.
constexpr auto kChunkAckTimeout = std::chrono::seconds(60);
// How far the faulty delivery of `ctl overrun-next-download` runs past a file's end.
constexpr size_t kOverrunBytes = 16;

}  // namespace

// Counts the engine's acknowledgements of one download's chunks while it is served.
class CloudPeer::AckTracking {
 public:
  AckTracking(CloudPeer& peer, int64_t requestId) : peer_(peer), requestId_(requestId) {
    std::lock_guard<std::mutex> lock(peer_.mutex_);
    peer_.chunkAcks_[requestId_] = {};
  }
  ~AckTracking() {
    std::lock_guard<std::mutex> lock(peer_.mutex_);
    peer_.chunkAcks_.erase(requestId_);
  }
  AckTracking(const AckTracking&) = delete;
  AckTracking& operator=(const AckTracking&) = delete;

  std::pair<int64_t, int> state() const {
    std::lock_guard<std::mutex> lock(peer_.mutex_);
    const auto& acks = peer_.chunkAcks_.at(requestId_);
    return {acks.acknowledged, acks.refused.value_or(0)};
  }

 private:
  CloudPeer& peer_;
  const int64_t requestId_;
};

void CloudPeer::cancel(int64_t requestId) {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_.insert(requestId);
  chunksAcknowledged_.notify_all();
}

void CloudPeer::chunkStatus(int64_t requestId, const kiv::SendFileDataAsyncStatus& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = chunkAcks_.find(requestId);
  if (it == chunkAcks_.end() || it->second.refused) {
    return;
  }
  if (status.statusCode == kiv::SendFileDataAsyncStatusCode::CHUNK_ACK) {
    ++it->second.acknowledged;
  } else {
    it->second.refused = status.__isset.errorCode ? static_cast<int>(status.errorCode) : -1;
  }
  chunksAcknowledged_.notify_all();
}

CloudPeer::ChunkWait CloudPeer::awaitChunks(int64_t requestId, int64_t sent, int64_t outstanding) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto& acks = chunkAcks_.at(requestId);
  for (;;) {
    if (stopping_) {
      throw TTransportException(TTransportException::INTERRUPTED, "stopping");
    }
    if (cancelled_.count(requestId) != 0) {
      return ChunkWait::Cancelled;
    }
    if (acks.refused) {
      return ChunkWait::Refused;
    }
    if (sent - acks.acknowledged <= outstanding) {
      return ChunkWait::Ready;
    }
    const int64_t before = acks.acknowledged;
    if (chunksAcknowledged_.wait_for(lock, kChunkAckTimeout) == std::cv_status::timeout &&
        acks.acknowledged == before && !acks.refused) {
      return ChunkWait::TimedOut;
    }
  }
}

template <typename Ended>
void CloudPeer::serveOverrun(int64_t requestId, int64_t sent, const std::string& checksum,
                             const AckTracking& tracking, json& rec, Ended& ended) {
  const ChunkWait wait = awaitChunks(requestId, sent, 0);
  if (wait != ChunkWait::Refused && ended(wait)) {
    return;
  }
  const auto [acknowledged, code] = tracking.state();
  engine().reportDownloadComplete(requestId, checksum);
  rec["result"] = "complete";
  rec["overrun"] = kOverrunBytes;
  rec["chunkRefused"] = wait == ChunkWait::Refused;
  if (wait == ChunkWait::Refused) {
    rec["errorCode"] = code;
  }
  rec["acknowledged"] = acknowledged;
  record(rec);
}

bool CloudPeer::isCancelled(int64_t requestId) {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_.count(requestId) != 0;
}

void CloudPeer::download(int64_t requestId, int64_t inode, int64_t size, int64_t offset,
                         std::optional<int64_t> length) {
  try {
    serveDownload(requestId, inode, size, offset, length);
  } catch (const TTransportException&) {
    throw;
  } catch (const std::exception& e) {
    const auto what = dynamic_cast<const kiv::FSOperationException*>(&e)
                          ? describe(static_cast<const kiv::FSOperationException&>(e))
                          : std::string(e.what());
    record({{"op", "download"},
            {"requestId", requestId},
            {"inode", inode},
            {"result", "failed"},
            {"error", what}});
    kiv::DownloadError error;
    error.requestId = requestId;
    error.reason = kiv::DownloadErrorReason::UNKNOWN;
    error.shouldRemoveRequestId = true;
    try {
      engine().reportDownloadError(error);
    } catch (const kiv::FSOperationException&) {
      // The engine no longer knows the request.
    }
  }
}

void CloudPeer::serveDownload(int64_t requestId, int64_t inode, int64_t size, int64_t offset,
                              std::optional<int64_t> length) {
  json rec = {{"op", "download"}, {"requestId", requestId}, {"inode", inode}};
  const auto fail = [&](kiv::DownloadErrorReason::type reason, const std::string& why) {
    kiv::DownloadError error;
    error.requestId = requestId;
    error.reason = reason;
    error.shouldRemoveRequestId = true;
    engine().reportDownloadError(error);
    rec["result"] = "failed";
    rec["error"] = why;
    record(rec);
  };
  if (isCancelled(requestId)) {
    rec["result"] = "cancelled";
    record(rec);
    return;
  }
  if (failNextDownload_.exchange(false)) {
    fail(kiv::DownloadErrorReason::CONNECTION_ERROR, "failed on request");
    return;
  }
  const bool overrun = overrunNextDownload_.exchange(false);
  const auto* e = index_.byInode(inode);
  if (!e || e->folder) {
    fail(kiv::DownloadErrorReason::UNKNOWN, "no such file in the cloud");
    return;
  }
  const auto entry = *e;
  rec["path"] = entry.path;
  std::ifstream in(onDisk(cloudRoot_, entry.path), std::ios::binary);
  if (!in) {
    fail(kiv::DownloadErrorReason::UNKNOWN, "cannot read the cloud's file");
    return;
  }
  in.seekg(0, std::ios::end);
  const auto onDiskSize = static_cast<int64_t>(in.tellg());
  if (onDiskSize != size || onDiskSize != entry.size) {
    // The cloud holds other content than the engine was told of: rescan first.
    fail(kiv::DownloadErrorReason::VERSION_MISMATCH,
         "the cloud's file has " + std::to_string(onDiskSize) + " bytes, not " + std::to_string(size));
    return;
  }
  const int64_t begin = std::clamp<int64_t>(offset, 0, size);
  const int64_t end = length ? begin + std::clamp<int64_t>(*length, 0, size - begin) : size;
  engine().reportDownloadStarting(requestId);
  ListedTransfer listed(false, fs::path(entry.path).filename().string(), end - begin);
  in.seekg(begin);
  AckTracking tracking(*this, requestId);
  // Whatever stopped the wait for acknowledgements, as the download's end; false to go on.
  const auto ended = [&](ChunkWait wait) {
    switch (wait) {
      case ChunkWait::Ready:
        return false;
      case ChunkWait::Cancelled:
        rec["result"] = "cancelled";
        record(rec);
        return true;
      case ChunkWait::Refused: {
        const auto [acknowledged, code] = tracking.state();
        fail(kiv::DownloadErrorReason::UNKNOWN,
             "the engine refused the chunk at " +
                 std::to_string(begin + acknowledged * static_cast<int64_t>(kChunkBytes)) + " (error code " +
                 std::to_string(code) + ")");
        return true;
      }
      case ChunkWait::TimedOut:
        fail(kiv::DownloadErrorReason::TIMEOUT, "the engine stopped acknowledging chunks");
        return true;
    }
    return true;
  };
  // One buffer for every chunk: a one-way call has written it out by the time it returns.
  std::string chunk;
  int64_t sent = 0;
  bool overran = false;
  for (int64_t at = begin; at < end;) {
    if (ended(awaitChunks(requestId, sent, kChunksInFlight - 1))) {
      return;
    }
    chunk.resize(static_cast<size_t>(std::min<int64_t>(kChunkBytes, end - at)));
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (in.gcount() != static_cast<std::streamsize>(chunk.size())) {
      fail(kiv::DownloadErrorReason::UNEXPECTED_SIZE, "the cloud's file shrank while it was read");
      return;
    }
    const int64_t chunkAt = at;
    at += static_cast<int64_t>(chunk.size());
    if (overrun && at == size) {
      chunk.append(kOverrunBytes, '!');
      overran = true;
    }
    engine().sendFileDataAsync(requestId, chunk, chunkAt);
    ++sent;
    listed.progress(at - begin);
  }
  if (overrun) {
    if (!overran) {
      engine().sendFileDataAsync(requestId, std::string(kOverrunBytes, '!'), size);
      ++sent;
    }
    serveOverrun(requestId, sent, entry.checksum, tracking, rec, ended);
    return;
  }
  // Complete only once the engine holds every chunk.
  if (ended(awaitChunks(requestId, sent, 0))) {
    return;
  }
  engine().reportDownloadComplete(requestId, entry.checksum);
  rec["result"] = "complete";
  rec["bytes"] = end - begin;
  record(rec);
}

}  // namespace kiv::peers::cloud
