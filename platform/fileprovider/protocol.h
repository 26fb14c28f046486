// The wire between the File Provider library and the kivfpd daemon: where the daemon listens, the
// frames (a big-endian u32 length, then that many bytes of JSON) and the JSON forms of our types.
// One connection carries one request and its reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/fileprovider/fileprovider.h"

namespace kiv::platform::fileprovider::wire {

using Json = nlohmann::json;

// Neither side reads a frame longer than this; a longer length ends the connection.
inline constexpr std::uint32_t kMaxFrameBytes = 1u << 20;

// The deepest nesting of objects and arrays a message may have; ours nest four deep. Deeper text
// is refused before it is parsed, so that nothing that walks a message recurses as deep as a
// peer likes.
inline constexpr int kMaxNestingDepth = 32;

// $XDG_RUNTIME_DIR/kivfpd.sock, or /tmp/kiv-<uid>/kivfpd.sock without XDG_RUNTIME_DIR.
std::filesystem::path socketPath();

// The bundle identifier of the calling program's main bundle, or its executable's name when the
// bundle has none: the application a domain belongs to.
std::string callerApplication();

// The four length bytes followed by the JSON text. Throws std::length_error when the text is
// longer than kMaxFrameBytes.
std::string encodeFrame(const Json& message);
// A frame made in place: `frame` holds four bytes for the length, then the message's JSON text,
// whose length they get. Throws std::length_error as encodeFrame does.
void sealFrame(std::string& frame);

// The message in a frame's text, or std::nullopt when the text is not JSON or nests deeper than
// kMaxNestingDepth.
std::optional<Json> parseMessage(std::string_view text);

// Blocking frame I/O on a connected socket. writeFrame returns false when the peer is gone;
// readFrameText returns std::nullopt at end of file, on a read error and on a frame above the
// limit; readFrame also on text that parseMessage refuses.
bool writeFrame(int fd, const Json& message);
std::optional<std::string> readFrameText(int fd);
std::optional<Json> readFrame(int fd);

// A request: {"op", "app", "args"}. A reply: {"result"} or {"error": Error}.
Json request(std::string_view op, Json args = Json::object());
Json okReply(Json result = nullptr);
Json errorReply(const Error& error);

Json toJson(const Error& error);
Error errorFromJson(const Json& json);
Json toJson(const Domain& domain);
// Throws nlohmann::json::exception on a malformed domain.
Domain domainFromJson(const Json& json);

// An item's services as the daemon passes them on: [{"name", "endpoint"} or {"name", "error"}].
// Reading throws std::invalid_argument, naming the fault, for a list longer than kMaxItemServices,
// a name that is empty or longer than 255 bytes, or an endpoint that is no absolute socket path.
inline constexpr std::size_t kMaxItemServices = 16;
Json toJson(const ItemService& service);
std::vector<ItemService> itemServicesFromJson(const Json& json);

// Whether every key and every string value of the message is well-formed UTF-8. The frames carry
// JSON text, which has no room for other bytes: a sender checks first instead of having them
// replaced. False also for a message nested deeper than kMaxNestingDepth.
bool isUtf8Throughout(const Json& message);

// A single path component: not empty, not "." or "..", no '/' or NUL, at most 255 bytes.
bool isPathComponent(std::string_view name);

Error makeError(const char* domain, std::int64_t code, std::string description);

}  // namespace kiv::platform::fileprovider::wire
