// The engine's only way to call the File Provider extension: the one-way operations of
// TarnelToFileProviderExtension, queued so that no caller ever waits for the extension, plus the
// connection operations that its holders need.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "TarnelToFileProviderExtension.h"

namespace apache::thrift::transport {
class TTransport;
}

namespace kiv {

// What one connection attempt reported. Both fields empty: success, or no attempt was made.
struct FpeConnectResult {
  // Present when opening failed with a Thrift transport exception: its type code.
  std::optional<std::uint64_t> transportErrorType;
  // Opening failed with any other exception.
  bool otherError = false;
};

// Every operation of the service returns once its arguments are copied into a queued task; the
// calls reach the extension in the order they were made, and a failed call is logged and dropped.
class FpeSender : public TarnelToFileProviderExtensionIf {
 public:
  // A known-folder claim waiting to be delivered, and the parent folder inode of the latest one.
  // Shared with the holders: fpeReady re-sends a pending claim to a new extension instance, and
  // the release paths clear both (flag first, then parent) right before releaseKnownFolders.
  std::atomic<bool> pendingKnownFolderClaim{false};
  std::atomic<std::int64_t> pendingKnownFolderClaimParentInodeId{0};

  // Whether the engine believes the connection is open; a peer that went away is noticed only
  // when a call fails.
  virtual bool getIsConnected() = 0;
  // Closes the connection and opens it again (no open after the exit signal).
  virtual FpeConnectResult reset() = 0;
  // Stores the client and the transport under it; neither opens nor closes anything.
  virtual void addClientAndThriftSender(std::shared_ptr<TarnelToFileProviderExtensionIf> client,
                                        std::shared_ptr<apache::thrift::transport::TTransport> transport) = 0;
};

}  // namespace kiv
