#include "tarnel/ipc/synctotarnelprocessor.h"

#include <sched.h>

#include <chrono>
#include <string_view>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TTransport.h>

#include "shared/IPC/messageboundedtransport.h"

namespace kiv {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::T_EXCEPTION;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::TProtocol;

namespace {

// Reads a call's arguments with the kept buffer as the chunk's string, and gives the buffer back
// once the call is done, whichever way it ends.
template <typename Args>
class ChunkArgs {
 public:
  ChunkArgs(std::string& buffer, TProtocol* in) : buffer_(buffer) {
    args.data.swap(buffer_);
    args.read(in);
    // A call without the field must not see the bytes of an earlier one.
    if (!args.__isset.data) {
      args.data.clear();
    }
    in->readMessageEnd();
    in->getTransport()->readEnd();
  }
  ~ChunkArgs() { buffer_.swap(args.data); }
  ChunkArgs(const ChunkArgs&) = delete;
  ChunkArgs& operator=(const ChunkArgs&) = delete;

  Args args;

 private:
  std::string& buffer_;
};

// The CPU the calling thread runs on, -1 when that is not known.
int currentCpu() {
  return ::sched_getcpu();
}

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until `done`, or until the thread whose CPU `other` holds no longer runs on another CPU
// than the caller's, or kSpinWait has passed.
template <typename Done>
void spinWhileOtherRuns(const std::atomic<int>& other, std::chrono::microseconds limit, Done done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (unsigned turn = 0; !done(); ++turn) {
    if (turn % 64 == 0) {
      const int cpu = other.load(std::memory_order_relaxed);
      if (cpu < 0 || cpu == currentCpu() || std::chrono::steady_clock::now() >= until) {
        return;
      }
    }
    relax();
  }
}

}  // namespace

SyncToTarnelChunkProcessor::SyncToTarnelChunkProcessor(std::shared_ptr<SyncToTarnelIf> handler,
                                                       IpcSender* statusSender)
    : SyncToTarnelQueriesProcessor(handler), handler_(std::move(handler)), statusSender_(statusSender) {}

SyncToTarnelChunkProcessor::~SyncToTarnelChunkProcessor() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;  // after the chunk handed last, if any
  }
  changed_.notify_all();
  if (worker_.joinable()) {
    worker_.join();
  }
  MutexLock lock(mutex_);
  releaseStatuses();
}

void SyncToTarnelChunkProcessor::connectionEnded() {
  // Only this thread begins to hold statuses, so it sees when it did.
  if (!handing_.load(std::memory_order_acquire) && !statusesHeld_.load(std::memory_order_relaxed)) {
    return;  // the chunk handed last is handled, and its handler's work is seen here
  }
  MutexLock lock(mutex_);
  changed_.wait(lock.native(), [this]() KIV_REQUIRES(mutex_) { return !handed_; });
  releaseStatuses();
}

void SyncToTarnelChunkProcessor::releaseStatuses() {
  if (heldStatuses_ > 0) {
    heldStatuses_ = 0;
    statusesHeld_.store(false, std::memory_order_relaxed);
    statusSender_->releaseFileDataStatuses();
  }
}

bool SyncToTarnelChunkProcessor::dispatchCall(TProtocol* in, TProtocol* out, const std::string& name,
                                              std::int32_t seqid, void* callContext) {
  // Views compare their lengths first; every other call passes here too.
  using namespace std::string_view_literals;
  if (!eventHandler_ && name == "sendFileDataAsync"sv) {
    sendFileDataAsync(in);
    return true;
  }
  // Every other call comes after the chunks before it, as they came.
  connectionEnded();
  if (!eventHandler_ && name == "sendFileData"sv) {
    sendFileData(in, out, seqid);
    return true;
  }
  return SyncToTarnelQueriesProcessor::dispatchCall(in, out, name, seqid, callContext);
}

void SyncToTarnelChunkProcessor::sendFileDataAsync(TProtocol* in) {
  readerCpu_.store(currentCpu(), std::memory_order_relaxed);
  struct Away {
    std::atomic<int>& cpu;
    ~Away() { cpu.store(-1, std::memory_order_relaxed); }
  } away{readerCpu_};
  auto args = std::make_unique<SyncToTarnel_sendFileDataAsync_args>();
  args->data.swap(chunkBuffer_);
  args->read(in);
  // A call without the field must not see the bytes of an earlier one.
  if (!args->__isset.data) {
    args->data.clear();
  }
  in->readMessageEnd();
  in->getTransport()->readEnd();
  // Bytes already buffered after a message belong to the next one: the peer is still sending.
  const auto* input = dynamic_cast<const ipc::MessageBoundedTransport*>(in->getTransport().get());
  const bool moreComing = input != nullptr && input->bufferedBytes() > 0;
  if (handing_.load(std::memory_order_acquire)) {
    readerCpu_.store(currentCpu(), std::memory_order_relaxed);
    spinWhileOtherRuns(handlerCpu_, kSpinWait, [this] { return !handing_.load(std::memory_order_acquire); });
  }
  MutexLock lock(mutex_);
  if (handed_) {
    readerCpu_.store(-1, std::memory_order_relaxed);
    changed_.wait(lock.native(), [this]() KIV_REQUIRES(mutex_) { return !handed_; });
  }
  if (quickHandler_) {
    // Waking the processor's thread would cost more than the handler takes, and so would the
    // sender's and the peer's wake-ups for each status.
    bool releaseAfter = true;
    if (statusSender_ != nullptr) {
      if (heldStatuses_ == 0) {
        statusSender_->holdFileDataStatuses();
        statusesHeld_.store(true, std::memory_order_relaxed);
      }
      ++heldStatuses_;
      releaseAfter = !moreComing || heldStatuses_ >= kMaxHeldFileDataStatuses;
    }
    lock.unlock();
    const bool quick = handleChunk(*args);
    lock.lock();
    quickHandler_ = quick;
    if (releaseAfter) {
      releaseStatuses();
    }
    chunkBuffer_.swap(args->data);
    return;
  }
  // A slow handler's status is worth its wake-ups; those held before it go first.
  releaseStatuses();
  chunkBuffer_.swap(spare_);
  handed_ = std::move(args);
  handing_.store(true, std::memory_order_relaxed);
  if (!worker_.joinable()) {
    worker_ = std::thread([this] { handleChunks(); });
  }
  lock.unlock();
  changed_.notify_all();
}

bool SyncToTarnelChunkProcessor::handleChunk(const SyncToTarnel_sendFileDataAsync_args& chunk) {
  const auto start = std::chrono::steady_clock::now();
  try {
    handler_->sendFileDataAsync(chunk.requestId, chunk.data, chunk.offset);
  } catch (...) {
    // A one-way call has nobody to tell, as in the generated processor.
  }
  return std::chrono::steady_clock::now() - start < kQuickHandler;
}

void SyncToTarnelChunkProcessor::handleChunks() {
  MutexLock lock(mutex_);
  for (;;) {
    if (!handed_ && !stopping_) {
      lock.unlock();
      handlerCpu_.store(currentCpu(), std::memory_order_relaxed);
      spinWhileOtherRuns(readerCpu_, kSpinWait, [this] { return handing_.load(std::memory_order_acquire); });
      lock.lock();
    }
    if (!handed_ && !stopping_) {
      handlerCpu_.store(-1, std::memory_order_relaxed);
      changed_.wait(lock.native(), [this]() KIV_REQUIRES(mutex_) { return stopping_ || handed_; });
    }
    if (!handed_) {
      return;
    }
    handlerCpu_.store(currentCpu(), std::memory_order_relaxed);
    // The server thread leaves the handed chunk alone until it is taken back here.
    auto& chunk = *handed_;
    lock.unlock();
    const bool quick = handleChunk(chunk);
    lock.lock();
    quickHandler_ = quick;
    spare_.swap(chunk.data);
    handed_.reset();
    handing_.store(false, std::memory_order_release);
    changed_.notify_all();
  }
}

void SyncToTarnelChunkProcessor::sendFileData(TProtocol* in, TProtocol* out, std::int32_t seqid) {
  ChunkArgs<SyncToTarnel_sendFileData_args> call(chunkBuffer_, in);
  SyncToTarnel_sendFileData_result result;
  try {
    handler_->sendFileData(call.args.requestId, call.args.data, call.args.offset);
  } catch (FSOperationException& error) {
    result.error = std::move(error);
    result.__isset.error = true;
  } catch (const std::exception& e) {
    TApplicationException failure(e.what());
    out->writeMessageBegin("sendFileData", T_EXCEPTION, seqid);
    failure.write(out);
    out->writeMessageEnd();
    out->getTransport()->writeEnd();
    out->getTransport()->flush();
    return;
  }
  out->writeMessageBegin("sendFileData", T_REPLY, seqid);
  result.write(out);
  out->writeMessageEnd();
  out->getTransport()->writeEnd();
  out->getTransport()->flush();
}

}  // namespace kiv
