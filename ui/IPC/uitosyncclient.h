// The calling half of the menu-bar channels, made safe to share: one connection on our trusted
// transport, one generated client, and one lock held from a call's first written byte to the end
// of its reply. Replies carry no usable sequence id, so two calls that overlapped on the stream
// would take each other's replies; the lock keeps them apart whatever thread calls.
//
// A reply that does not come within the receive time-out fails the call, and so does any broken
// or garbled stream: the connection is then closed, because a late or half-read reply would be
// taken as the next call's. Every later call fails at once with TTransportException(NOT_OPEN);
// the owner makes a new connection. An exception reply (an unknown method, a failing handler) or
// a reply without its result (TApplicationException MISSING_RESULT, code 5) leaves the stream in
// step, and the connection stays usable.
#pragma once

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "SyncToUI.h"
#include "UIToSync.h"
#include "shared/IPC/ipctransport.h"

namespace kiv::ui {

// How long a call waits for its reply by default: long enough for a busy peer, short enough that a
// stalled one does not freeze the caller (often the main thread) for good.
inline constexpr int kReplyTimeoutMs = 10000;

// The parts of LockedClient that do not depend on the generated client.
class LockedChannel {
 public:
  // Connects to the server at `path` (our trusted socket: owner-only, the server's uid checked)
  // and reads replies with the peer's limits; throws TTransportException when it cannot.
  LockedChannel(const std::string& path, int replyTimeoutMs);
  // Uses a channel its owner has set up (and opened); sets its receive time-out.
  LockedChannel(ipc::ClientChannel channel, int replyTimeoutMs);
  ~LockedChannel();
  LockedChannel(const LockedChannel&) = delete;
  LockedChannel& operator=(const LockedChannel&) = delete;

  // False once a call broke the connection or close() ran.
  bool isOpen();

  // Whether the call that broke the connection found the stream already ended by the peer (a
  // peer that closes while a call is being written or awaited): that end is the peer's, not ours.
  bool closedByPeer();

  // Whether the peer has ended the connection (or it failed), looked at without taking any byte
  // off the stream and without waiting; waits for a call in progress. A closed channel counts as
  // ended.
  bool peerHasClosed();

  // Closes the connection; calls in progress elsewhere end with an error, later ones fail at once.
  void close();

  const std::shared_ptr<apache::thrift::protocol::TProtocol>& protocol() const { return channel_.protocol; }

 protected:
  template <class Block>
  auto locked(Block&& block) -> decltype(block()) {
    std::lock_guard<std::mutex> lock(callLock_);
    if (!open_) {
      throw apache::thrift::transport::TTransportException(
          apache::thrift::transport::TTransportException::NOT_OPEN,
          "the connection to the sync application is closed");
    }
    try {
      return block();
    } catch (const apache::thrift::TApplicationException&) {
      throw;  // a whole reply was read: the stream is in step
    } catch (...) {
      closedByPeer_ = streamEndedLocked(false);
      closeLocked();
      throw;
    }
  }

 private:
  void closeLocked();
  // The peer's orderly end of the stream is waiting to be read (or, with orFailed, the stream
  // failed); looked at without taking a byte and without waiting.
  bool streamEndedLocked(bool orFailed);

  ipc::ClientChannel channel_;
  std::mutex callLock_;        // held across send, flush and reply of every call
  bool open_ = true;           // guarded by callLock_
  bool closedByPeer_ = false;  // guarded by callLock_
  // Keeps an interruption of the connection apart from its closing; taken after callLock_.
  std::mutex closeLock_;
  bool closed_ = false;  // guarded by closeLock_
};

// Client: a generated client constructible from one protocol (UIToSyncClient, SyncToUIClient).
template <class Client>
class LockedClient : public LockedChannel {
 public:
  explicit LockedClient(const std::string& path, int replyTimeoutMs = kReplyTimeoutMs)
      : LockedChannel(path, replyTimeoutMs), client_(protocol()) {}
  explicit LockedClient(ipc::ClientChannel channel, int replyTimeoutMs = kReplyTimeoutMs)
      : LockedChannel(std::move(channel), replyTimeoutMs), client_(protocol()) {}

  // Runs block(client) as one call under the lock and returns what it returns:
  //   auto pid = sync.call([](auto& c) { return c.processId(); });
  // A block makes one call of the client; it must not call into this object again.
  template <class Block>
  auto call(Block&& block) -> std::invoke_result_t<Block, Client&> {
    return locked([&]() -> std::invoke_result_t<Block, Client&> { return block(client_); });
  }

 private:
  Client client_;
};

// The menu-bar application's client of the sync application (and, for the sync application's
// side and its stand-ins, the client of the menu-bar application).
using UIToSyncConnection = LockedClient<uiipc::UIToSyncClient>;
using SyncToUIConnection = LockedClient<uiipc::SyncToUIClient>;

}  // namespace kiv::ui
