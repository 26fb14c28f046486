// The frames of this layer's connections: a big-endian u32 length, then a binary property list
// {type, id, sel, args} (or {type, id, error} for a failed call, {type} for the listener's hello).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/xpc/xpc.h"

namespace kiv::platform::xpc::detail {

inline constexpr char kHello[] = "hello";
inline constexpr char kCall[] = "call";
inline constexpr char kReply[] = "reply";
inline constexpr char kFailure[] = "error";

struct Message {
  std::string type;
  std::uint64_t id = 0;  // 0: a call that wants no reply
  std::string selector;
  Arguments args;
  std::optional<Error> error;
};

// The frame of a message; std::length_error when it would exceed kMaxMessageBytes.
std::string encodeFrame(const Message& message);
// The message in a frame's payload; none when it is not one of ours.
std::optional<Message> decodeMessage(const std::string& payload);

// Sends the whole frame on a blocking socket; false when the peer is gone.
bool sendFrame(int fd, const std::string& frame);

// The owner-only folder of the endpoints, made when missing. Throws std::system_error when it
// cannot be made or is not ours alone.
std::string endpointFolder();
// Whether `folder` is a folder of ours that no one else may enter.
bool isPrivateFolder(const std::string& folder);

// The socket of the privileged service `name`: sysPath(kPrivilegedServiceFolder + "/" + name).
// Throws std::invalid_argument for a name that is not one plain path component, and
// std::length_error when the path does not fit a socket address.
std::string privilegedServicePath(const std::string& name);
// Whether `folder` is a folder only root may change: root's, and no one else may write to it.
bool isRootOnlyFolder(const std::string& folder);

}  // namespace kiv::platform::xpc::detail
