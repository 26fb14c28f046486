// The processor of the engine's SyncToTarnel server: the queries processor, with the chunks of
// file data read into buffers that are kept from one chunk to the next, and a one-way chunk's
// bytes written while the next call arrives.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "SyncToTarnel.h"
#include "shared/threads/mutex.h"
#include "tarnel/ipc/connectionend.h"
#include "tarnel/ipc/engineipcreceiverqueriesprocessor.h"
#include "tarnel/ports/ipcsender.h"

namespace kiv {

// The generated processor makes a new argument record for every call. For `sendFileData` and
// `sendFileDataAsync` the record's string of a chunk's size is then allocated and zero-filled
// before the chunk is read into it, which costs about as much as reading the chunk. This one
// reads each chunk into a buffer of an earlier one instead; everything else, the records' other
// fields, the replies and the errors, is the generated processor's, and every other call is
// SyncToTarnelQueriesProcessor's. A processor serves one call at a time (one server thread), as
// the engine's servers do. With an event handler set, the chunks take the generated road too.
//
// A one-way chunk (`sendFileDataAsync`) has no answer to wait for: its handler runs on a thread of
// the processor's own while the server thread reads the next call, so that a download's bytes are
// taken from the connection and written to the cache at once rather than by turns. The handlers
// still run one at a time and in the order of their calls: every call waits for the chunk before
// it to be handled first, and so does the end of a connection (connectionEnded, which the
// engine's server calls) and the processor's destruction. While the handler is quicker than
// waking that thread (kQuickHandler, as a receiver that refuses or drops chunks is), the chunks
// are handled on the server thread, still after the one before; a slower chunk sends the next to
// the processor's thread again.
//
// A thread of the two that waits for the other (the server thread for the chunk before to be
// handled, the processor's thread for the next chunk) spins for a while, up to kSpinWait, as long as
// the other runs on another CPU, and only then sleeps. Put to sleep and woken by the other for
// every chunk, it would be woken on the other's CPU while an idle CPU was not taken (a virtual
// machine's idle CPUs are halted), and the two would take turns on one CPU instead of running side
// by side.
//
// With `statusSender` (the IpcSender through which the handler acknowledges one-way chunks), the
// acknowledgements of one-way chunks that arrive back to back go out in groups: one by one, each
// would wake the sender's thread and the sync application once per chunk, which on a busy machine
// costs a large share of a quickly handled chunk. For chunks handled on the server thread, the
// sender holds them while the next call has begun to arrive, up to kMaxHeldFileDataStatuses
// chunks, and releases them once the chunk after which the input waits for the peer is handled,
// before a chunk goes to the processor's thread or any other call is handled (its effects come
// after the earlier chunks' statuses), and when the connection ends. A sync application that keeps
// more chunks than that in flight never waits for a held status; one that keeps fewer stops
// sending, which releases them.
class SyncToTarnelChunkProcessor : public SyncToTarnelQueriesProcessor, public ConnectionEnd {
 public:
  explicit SyncToTarnelChunkProcessor(std::shared_ptr<SyncToTarnelIf> handler,
                                      IpcSender* statusSender = nullptr);

  // Half the chunks our sync application keeps in flight.
  static constexpr int kMaxHeldFileDataStatuses = 4;
  // A handler that took less than this for the last chunk handles the next on the server thread.
  static constexpr std::chrono::microseconds kQuickHandler{20};
  // The longest a thread spins for the other before it sleeps: about a chunk's handling.
  static constexpr std::chrono::microseconds kSpinWait{2000};
  ~SyncToTarnelChunkProcessor() override;
  SyncToTarnelChunkProcessor(const SyncToTarnelChunkProcessor&) = delete;
  SyncToTarnelChunkProcessor& operator=(const SyncToTarnelChunkProcessor&) = delete;

  // Returns once the chunk handed to the processor's thread, if any, is handled.
  void connectionEnded() override;

 protected:
  bool dispatchCall(apache::thrift::protocol::TProtocol* in, apache::thrift::protocol::TProtocol* out,
                    const std::string& name, std::int32_t seqid, void* callContext) override;

 private:
  void sendFileData(apache::thrift::protocol::TProtocol* in, apache::thrift::protocol::TProtocol* out,
                    std::int32_t seqid);
  void sendFileDataAsync(apache::thrift::protocol::TProtocol* in);
  // The processor's thread: the handed chunks' handlers, one after the other.
  void handleChunks();
  // Runs the chunk's handler; whether it was quick.
  bool handleChunk(const SyncToTarnel_sendFileDataAsync_args& chunk);
  // Has the sender queue the statuses it holds.
  void releaseStatuses() KIV_REQUIRES(mutex_);

  std::shared_ptr<SyncToTarnelIf> handler_;
  IpcSender* statusSender_;
  // The last chunk's bytes, or nothing; what it holds is never handed to a handler again. Only the
  // server thread reads into it; it comes back from the processor's thread once a handed chunk is
  // handled.
  std::string chunkBuffer_;

  Mutex mutex_;
  std::condition_variable changed_;
  // The chunk being handled.
  std::unique_ptr<SyncToTarnel_sendFileDataAsync_args> handed_ KIV_GUARDED_BY(mutex_);
  std::string spare_ KIV_GUARDED_BY(mutex_);  // a handled chunk's buffer
  bool stopping_ KIV_GUARDED_BY(mutex_) = false;
  // Whether a chunk is handed, also read without the lock: the calls that only wait for the
  // chunk before them, most of them small, then take no lock while none is.
  std::atomic<bool> handing_{false};
  // Chunks handed since the sender began to hold their statuses.
  int heldStatuses_ KIV_GUARDED_BY(mutex_) = 0;
  // heldStatuses_ > 0, also read without the lock, by the server thread.
  std::atomic<bool> statusesHeld_{false};
  // The CPU each thread of the hand-over runs on, -1 while it is not to be waited for: the other
  // spins for it only while it runs on another CPU. The server thread's from the arrival of a
  // one-way chunk until it is handed or the thread sleeps; the processor's thread's but while it
  // sleeps.
  std::atomic<int> readerCpu_{-1};
  std::atomic<int> handlerCpu_{-1};
  bool quickHandler_ = false;  // the last chunk's handler was quick
  std::thread worker_;         // started with the first one-way chunk
};

}  // namespace kiv
