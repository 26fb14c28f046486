// Downloads served to the engine: a cloud file's bytes in one-way chunks, a few ahead of the
// engine's acknowledgements, and the faults `ctl` asks for.
#include "testing/syncpeer/cloudpackages.h"
#include "testing/syncpeer/cloudserver.h"
#include "testing/syncpeer/uitransfers.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TTransportException.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace kiv::peers::cloud {

using apache::thrift::protocol::T_I64;
using apache::thrift::protocol::T_ONEWAY;
using apache::thrift::protocol::T_STRING;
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

// Why a download the engine refused ended, as the sync application tells it: a disk the engine
// finds too full is the one refusal it names.
kiv::DownloadErrorReason::type refusalReason(int code) {
  return code == kiv::FSErrorCode::HD_CAP_REACHED ? kiv::DownloadErrorReason::HD_CAP_REACHED
                                                  : kiv::DownloadErrorReason::UNKNOWN;
}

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
    const auto* refused = dynamic_cast<const kiv::FSOperationException*>(&e);
    const auto what = refused ? describe(*refused) : std::string(e.what());
    record({{"op", "download"},
            {"requestId", requestId},
            {"inode", inode},
            {"result", "failed"},
            {"error", what}});
    kiv::DownloadError error;
    error.requestId = requestId;
    error.reason = refused ? refusalReason(refused->errorCode) : kiv::DownloadErrorReason::UNKNOWN;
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
    if (const auto* cancelled = index_.byInode(inode)) {
      rec["path"] = cancelled->path;
    }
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
  // A package goes out as its archive, made afresh.
  int in = -1;
  std::optional<PackageArchive> archive;
  if (entry.package) {
    try {
      archive.emplace(archiveOfPackage(onDisk(cloudRoot_, entry.path)));
      in = ::fcntl(archive->fd, F_DUPFD_CLOEXEC, 0);
    } catch (const std::runtime_error& x) {
      fail(kiv::DownloadErrorReason::UNKNOWN, x.what());
      return;
    }
  } else {
    in = ::open(onDisk(cloudRoot_, entry.path).c_str(), O_RDONLY | O_CLOEXEC);
  }
  struct stat st {};
  if (in < 0 || ::fstat(in, &st) != 0) {
    if (in >= 0) {
      ::close(in);
    }
    fail(kiv::DownloadErrorReason::UNKNOWN, "cannot read the cloud's file");
    return;
  }
  const std::unique_ptr<const int, void (*)(const int*)> closeIn(&in, [](const int* fd) { ::close(*fd); });
  const auto onDiskSize = static_cast<int64_t>(st.st_size);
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
        fail(refusalReason(code),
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
  const auto shrank = [&] {
    fail(kiv::DownloadErrorReason::UNEXPECTED_SIZE, "the cloud's file shrank while it was read");
  };
  int64_t sent = 0;
  bool overran = false;
  for (int64_t at = begin; at < end;) {
    if (ended(awaitChunks(requestId, sent, kChunksInFlight - 1))) {
      return;
    }
    // Held after the first chunk: the download runs, and only a cancellation or the release ends
    // the wait. The record tells a test that the download is held, so that what it does to the
    // download from then on meets it there, however slowly each side runs.
    if (sent > 0 && holdDownloads_ && !isCancelled(requestId)) {
      record({{"op", "downloadHeld"}, {"requestId", requestId}, {"inode", inode}, {"path", entry.path}});
      while (holdDownloads_ && !isCancelled(requestId)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (isCancelled(requestId)) {
      rec["result"] = "cancelled";
      record(rec);
      return;
    }
    const int64_t chunkAt = at;
    const int64_t length = std::min<int64_t>(static_cast<int64_t>(kChunkBytes), end - at);
    at += length;
    if (overrun && at == size) {
      // The faulty last chunk, its bytes past the end added to the file's.
      std::string chunk(static_cast<size_t>(length), '\0');
      if (::pread(in, chunk.data(), chunk.size(), chunkAt) != static_cast<ssize_t>(chunk.size())) {
        shrank();
        return;
      }
      chunk.append(kOverrunBytes, '!');
      overran = true;
      engine().sendFileDataAsync(requestId, chunk, chunkAt);
    } else if (!sendChunk(requestId, in, chunkAt, length)) {
      shrank();
      return;
    }
    ++sent;
    listed.progress(at - begin);
    if (options_.downloadRate > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(length * 1000000 / options_.downloadRate));
    }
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

bool CloudPeer::sendChunk(int64_t requestId, int fd, int64_t at, int64_t length) {
  auto& out = *engine().getOutputProtocol();
  const int socket = engineChannel_.socket->getSocketFD();
  // What the generated client writes, the chunk's bytes sent from the file in their place.
  out.writeMessageBegin("sendFileDataAsync", T_ONEWAY, 0);
  out.writeStructBegin("SyncToTarnel_sendFileDataAsync_pargs");
  out.writeFieldBegin("requestId", T_I64, 1);
  out.writeI64(requestId);
  out.writeFieldEnd();
  out.writeFieldBegin("data", T_STRING, 2);
  out.writeI32(static_cast<int32_t>(length));
  out.getTransport()->flush();
  off_t from = static_cast<off_t>(at);
  int64_t left = length;
  bool whole = true;
  while (left > 0) {
    const ssize_t n = whole ? ::sendfile(socket, fd, &from, static_cast<size_t>(left)) : 0;
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const int error = errno;
      throw TTransportException(
          error == EAGAIN ? TTransportException::TIMED_OUT : TTransportException::UNKNOWN,
          std::string("sendfile: ") + std::strerror(error));
    }
    if (n == 0) {
      // The file ended early: the message is completed with zeros, so that the connection stays
      // whole, and the download fails.
      whole = false;
      static const std::string zeros(64 * 1024, '\0');
      const auto pad = static_cast<uint32_t>(std::min<int64_t>(left, static_cast<int64_t>(zeros.size())));
      out.getTransport()->write(reinterpret_cast<const uint8_t*>(zeros.data()), pad);
      out.getTransport()->flush();
      left -= pad;
      continue;
    }
    left -= n;
  }
  out.writeFieldEnd();
  out.writeFieldBegin("offset", T_I64, 3);
  out.writeI64(at);
  out.writeFieldEnd();
  out.writeFieldStop();
  out.writeStructEnd();
  out.writeMessageEnd();
  out.getTransport()->writeEnd();
  out.getTransport()->flush();
  return whole;
}

}  // namespace kiv::peers::cloud
