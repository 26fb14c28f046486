// The message a post writes to an observer's socket, and the names of those sockets: the wire of
// the distributed notification center, apart from its threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/plist.h"

namespace kiv::platform::distnotify::wire {

// A frame is a big-endian u32 length followed by that many bytes of a binary property list
// {"name": text, "userInfo": dictionary (left out when there is none)}.
struct Message {
  std::string name;
  std::optional<Dict> userInfo;
};

// The frame of a message. Throws std::invalid_argument for a name that isValidName refuses and for
// a frame above kMaxMessageBytes.
std::string encodeFrame(const Message& message);

// The length a frame's first four bytes announce.
std::uint32_t frameLength(std::string_view header);

// The message in a frame's body, or none when the body is not a binary property list of the form
// above: another top level, a name that isValidName refuses, a userInfo that is not a dictionary.
std::optional<Message> decodeBody(std::string_view body);

// Not empty, at most kMaxNameBytes, valid UTF-8 without NUL.
bool isValidName(std::string_view name);

// Observer sockets are named "<uid>.<pid>.<random>"; the owner's uid is read back from a name,
// none for a name of another form.
std::string socketName(uid_t uid, pid_t pid, std::uint64_t random);
std::optional<uid_t> socketOwner(std::string_view fileName);

}  // namespace kiv::platform::distnotify::wire
