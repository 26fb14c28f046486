#include "tarnel/ipc/engineipcreceiverqueriesprocessor.h"

#include <sys/socket.h>
#include <thrift/TApplicationException.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/IPC/messagebuffer.h"
#include "shared/logging/log.h"
#include "shared/threads/mutex.h"
#include "tarnel/ipc/childlisting.h"
#include "tarnel/ipc/ipcexception.h"

namespace kiv {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TTransportException;

namespace {

using ChildListingArgs = SyncToTarnel_getAllSyncableChildItemMetadatasByParentInode_args;
using ChildListingResult = SyncToTarnel_getAllSyncableChildItemMetadatasByParentInode_result;

// Encoded records go out in pieces of this size while the rest are encoded.
constexpr std::size_t kSendPieceBytes = 256 * 1024;

// The socket's send buffer for a long listing.
constexpr std::size_t kSocketBufferBytes = 4 * 1024 * 1024;

// A listing of at least this many records is encoded and sent while it is built; a smaller one
// is not worth a thread.
constexpr std::uint32_t kStreamedRecords = 4096;

// The fewest bytes a record takes: the header and value of each required field, the stop byte.
constexpr std::uint64_t kRecordBytesAtLeast = 85;

void writeSmallReply(TProtocol& oprot, const std::string& name, TMessageType type, std::int32_t seqid,
                     const auto& body) {
  oprot.writeMessageBegin(name, type, seqid);
  body.write(&oprot);
  oprot.writeMessageEnd();
  oprot.getTransport()->writeEnd();
  oprot.getTransport()->flush();
}

void writeRefusal(TProtocol& oprot, std::int32_t seqid) {
  ChildListingResult refusal;
  refusal.error = util::ipc::IpcFSException(FSErrorCode::UNSPECIFIED_ERROR);
  refusal.__isset.error = true;
  writeSmallReply(oprot, SyncToTarnelQueriesProcessor::kChildListingCall, apache::thrift::protocol::T_REPLY,
                  seqid, refusal);
}

}  // namespace

// The successful answer's encoding: the generated result's, with the success field set. Batches
// are kept and encoded by finish() on the server thread, or, for a long listing, encoded and sent
// by a thread of the stream's own as they come. Nothing is written to the connection before
// begin(); what failed is known by started().
class SyncToTarnelQueriesProcessor::ReplyStream : public ChildListingSink {
 public:
  ReplyStream(std::int32_t seqid, std::int64_t folder, std::size_t maxReplyBytes, TProtocol& oprot)
      : seqid_(seqid),
        folder_(folder),
        maxReplyBytes_(maxReplyBytes),
        out_(*oprot.getTransport()),
        buffer_(std::make_shared<ipc::MessageBuffer>(kSendPieceBytes * 2)),
        encoder_(buffer_) {}
  ~ReplyStream() override { stopSending(); }
  ReplyStream(const ReplyStream&) = delete;
  ReplyStream& operator=(const ReplyStream&) = delete;

  void begin(std::uint32_t count) override {
    if (kRecordBytesAtLeast * count > maxReplyBytes_) {
      tooLarge_ = true;
      return;
    }
    encoder_.writeMessageBegin(kChildListingCall, apache::thrift::protocol::T_REPLY, seqid_);
    encoder_.writeStructBegin("result");
    encoder_.writeFieldBegin("success", apache::thrift::protocol::T_LIST, 0);
    encoder_.writeListBegin(apache::thrift::protocol::T_STRUCT, count);
    if (count >= kStreamedRecords) {
      widenSendBuffer();
      sender_ = std::thread([this] { sendAsBuilt(); });
    }
  }

  void add(std::vector<NodeMetadata>& batch) override {
    if (tooLarge_) {
      batch.clear();
      return;
    }
    std::vector<NodeMetadata> taken;
    taken.swap(batch);
    MutexLock lock(mutex_);  // free until the thread runs
    if (!sender_.joinable()) {
      batch.reserve(taken.size());
      batches_.push_back(std::move(taken));
      return;
    }
    if (sendError_) {
      // The connection failed: building the rest is of no use.
      std::rethrow_exception(sendError_);
    }
    batches_.push_back(std::move(taken));
    arrived_.notify_one();
    // A sent batch, if there is one, is built over again.
    if (!sentBatches_.empty()) {
      batch.swap(sentBatches_.back());
      sentBatches_.pop_back();
    } else {
      batch.reserve(batches_.back().size());
    }
  }

  bool started() const { return sender_.joinable() || sent_ > 0; }

  // After the handler returned: the rest of the answer, or the refusal of one too large.
  void finish(TProtocol& oprot) {
    if (tooLarge_) {
      refuse(oprot);
      return;
    }
    if (sender_.joinable()) {
      stopSending();
      MutexLock lock(mutex_);  // the thread has ended
      if (sendError_) {
        std::rethrow_exception(sendError_);
      }
    } else {
      MutexLock lock(mutex_);  // no thread ran
      for (const auto& batch : batches_) {
        encode(batch, false);
      }
      batches_.clear();
    }
    encoder_.writeListEnd();
    encoder_.writeFieldEnd();
    encoder_.writeFieldStop();
    encoder_.writeStructEnd();
    encoder_.writeMessageEnd();
    if (sent_ + buffer_->size() > maxReplyBytes_) {
      if (sent_ == 0) {
        refuse(oprot);
        return;
      }
      failMidway("passed the bound while it was sent");
    }
    out_.write(buffer_->data(), static_cast<std::uint32_t>(buffer_->size()));
    out_.writeEnd();
    out_.flush();
  }

  // The handler failed after begin(): what was sent cannot be taken back.
  [[noreturn]] void abandon(const std::string& why) {
    stopSending();
    failMidway(why);
  }

 private:
  void refuse(TProtocol& oprot) {
    KIV_LOG_ERROR << "The children of folder " << folder_ << " take more than the " << maxReplyBytes_
                  << " bytes a message may hold; answering an error";
    writeRefusal(oprot, seqid_);
  }

  [[noreturn]] void failMidway(const std::string& why) {
    KIV_LOG_ERROR << "The answer listing the children of folder " << folder_ << " " << why << " after "
                  << sent_ << " bytes had been sent; closing the connection";
    throw TTransportException(TTransportException::UNKNOWN, "the children listing could not be completed");
  }

  // Room in the socket for several pieces, so that the sender and the peer's reader seldom wait
  // for each other. The kernel caps the size; a refusal costs only speed.
  void widenSendBuffer() {
    auto* buffered = dynamic_cast<apache::thrift::transport::TBufferedTransport*>(&out_);
    const auto socket = buffered ? std::dynamic_pointer_cast<apache::thrift::transport::TSocket>(
                                       buffered->getUnderlyingTransport())
                                 : nullptr;
    if (socket) {
      const int bytes = static_cast<int>(kSocketBufferBytes);
      ::setsockopt(socket->getSocketFD(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
  }

  // Encodes the records; `send` sends the buffer in pieces as it fills.
  void encode(const std::vector<NodeMetadata>& batch, bool send) {
    for (const NodeMetadata& record : batch) {
      record.write(&encoder_);
      if (send && buffer_->size() >= kSendPieceBytes) {
        sent_ += buffer_->size();
        if (sent_ > maxReplyBytes_) {
          throw TTransportException(TTransportException::UNKNOWN, "the answer passed the bound");
        }
        out_.write(buffer_->data(), static_cast<std::uint32_t>(buffer_->size()));
        buffer_->clear();
      }
    }
  }

  // The sending thread: batches as they arrive, until the handler is done.
  void sendAsBuilt() {
    try {
      for (;;) {
        std::vector<NodeMetadata> batch;
        {
          MutexLock lock(mutex_);
          arrived_.wait(lock.native(), [&]() KIV_REQUIRES(mutex_) { return !batches_.empty() || done_; });
          if (batches_.empty()) {
            return;
          }
          batch = std::move(batches_.front());
          batches_.pop_front();
        }
        encode(batch, true);
        // Built over again by the server thread, which made them, or freed by it once the reply
        // is out: a record freed on another thread than its own would contend for the builder's
        // allocator meanwhile.
        MutexLock lock(mutex_);
        sentBatches_.push_back(std::move(batch));
      }
    } catch (...) {
      MutexLock lock(mutex_);
      sendError_ = std::current_exception();
      batches_.clear();
    }
  }

  void stopSending() {
    if (!sender_.joinable()) {
      return;
    }
    {
      MutexLock lock(mutex_);
      done_ = true;
    }
    arrived_.notify_one();
    sender_.join();
  }

  const std::int32_t seqid_;
  const std::int64_t folder_;
  const std::size_t maxReplyBytes_;
  apache::thrift::transport::TTransport& out_;
  std::shared_ptr<ipc::MessageBuffer> buffer_;
  ipc::MessageBufferProtocol encoder_;
  bool tooLarge_ = false;
  // Bytes written to the connection; the buffer holds the rest.
  std::uint64_t sent_ = 0;

  Mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::vector<NodeMetadata>> batches_ KIV_GUARDED_BY(mutex_);
  bool done_ KIV_GUARDED_BY(mutex_) = false;
  std::exception_ptr sendError_ KIV_GUARDED_BY(mutex_);
  // Batches the thread has sent, for the handler to build over again.
  std::vector<std::vector<NodeMetadata>> sentBatches_ KIV_GUARDED_BY(mutex_);
  // Started by begin() for a long listing; the only user of the buffer and the connection while
  // it runs.
  std::thread sender_;
};

const std::string SyncToTarnelQueriesProcessor::kChildListingCall =
    "getAllSyncableChildItemMetadatasByParentInode";

SyncToTarnelQueriesProcessor::SyncToTarnelQueriesProcessor(std::shared_ptr<SyncToTarnelIf> iface,
                                                           std::size_t maxReplyBytes)
    : SyncToTarnelProcessor(std::move(iface)),
      // A write takes at most 4 GiB, and no reader of ours accepts more than this.
      maxReplyBytes_(std::min<std::size_t>(maxReplyBytes, ipc::kMaxEngineMessageBytes)) {}

bool SyncToTarnelQueriesProcessor::dispatchCall(TProtocol* iprot, TProtocol* oprot, const std::string& fname,
                                                std::int32_t seqid, void* callContext) {
  if (fname != kChildListingCall) {
    return SyncToTarnelProcessor::dispatchCall(iprot, oprot, fname, seqid, callContext);
  }
  processChildListing(seqid, iprot, oprot);
  return true;
}

void SyncToTarnelQueriesProcessor::processChildListing(std::int32_t seqid, TProtocol* iprot,
                                                       TProtocol* oprot) {
  ChildListingArgs args;
  args.read(iprot);
  iprot->readMessageEnd();
  iprot->getTransport()->readEnd();

  ReplyStream stream(seqid, args.parentInodeId, maxReplyBytes_, *oprot);
  try {
    if (auto* source = dynamic_cast<ChildListingSource*>(iface_.get())) {
      source->listSyncableChildren(args.parentInodeId, stream);
    } else {
      std::vector<NodeMetadata> records;
      iface_->getAllSyncableChildItemMetadatasByParentInode(records, args.parentInodeId);
      stream.begin(static_cast<std::uint32_t>(records.size()));
      stream.add(records);
    }
  } catch (const TTransportException&) {
    throw;  // the connection failed while the answer was sent
  } catch (FSOperationException& error) {
    if (stream.started()) {
      stream.abandon("failed with error " + std::to_string(error.errorCode));
    }
    ChildListingResult result;
    result.error = std::move(error);
    result.__isset.error = true;
    writeSmallReply(*oprot, kChildListingCall, apache::thrift::protocol::T_REPLY, seqid, result);
    return;
  } catch (const std::exception& e) {
    if (stream.started()) {
      stream.abandon(std::string("failed: ") + e.what());
    }
    writeSmallReply(*oprot, kChildListingCall, apache::thrift::protocol::T_EXCEPTION, seqid,
                    TApplicationException(e.what()));
    return;
  }
  stream.finish(*oprot);
}

}  // namespace kiv
