/*
 * Carries JSON messages over a socket, each as a four-byte length followed by its text, and
 * converts the errors, domains and services that travel in them. Outgoing messages pass through
 * encodeFrame and sealFrame to writeFrame; incoming ones pass from readFrameText to parseMessage,
 * which limits the nesting before the parser runs. A frame that cannot be read or parsed gives an
 * empty optional, while an oversized outgoing message or a malformed domain or service list
 * throws.
 */
#include "platform/fileprovider/protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "platform/foundation/bundle.h"
#include "platform/foundation/executable.h"
#include "platform/foundation/text.h"

namespace fs = std::filesystem;

namespace kiv::platform::fileprovider::wire {

namespace {

// Moves all `size` bytes with `step` (a send or a recv); false on an error or a closed peer.
template <class Byte, class Step>
bool transferAll(Byte* data, std::size_t size, Step step) {
  // A call may move fewer bytes than asked, hence the loop; one interrupted by a signal is
  // repeated. A size of zero succeeds without a call. After a failure the stream may stand in the
  // middle of a frame and cannot carry another.
  while (size > 0) {
    const ssize_t n = step(data, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool sendAll(int fd, const char* data, std::size_t size) {
  // With MSG_NOSIGNAL a peer that has closed gives an error here instead of a SIGPIPE, which would
  // end the process by default.
  return transferAll(data, size,
                     [fd](const char* p, std::size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); });
}

bool recvAll(int fd, char* data, std::size_t size) {
  return transferAll(data, size, [fd](char* p, std::size_t n) { return ::recv(fd, p, n, 0); });
}

}  // namespace

fs::path socketPath() {
  // An empty variable counts as unset, as it would otherwise give a path relative to the working
  // directory. The fallback keeps users apart: for user 1000 it is /tmp/kiv-1000/kivfpd.sock.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    return fs::path(runtime) / "kivfpd.sock";
  }
  return fs::path("/tmp") / ("kiv-" + std::to_string(::geteuid())) / "kivfpd.sock";
}

std::string callerApplication() {
  if (const auto bundle = Bundle::main()) {
    if (std::string id = bundle->identifier(); !id.empty()) {
      return id;
    }
  }
  return executablePath().filename().string();
}

std::string encodeFrame(const Json& message) {
  // Four bytes are held free in front for the length, which sealFrame fills in once the text's
  // size is known.
  std::string frame(4, '\0');
  // Bytes that are not UTF-8 are replaced in the output; by default dump would throw on them.
  frame += message.dump(-1, ' ', false, Json::error_handler_t::replace);
  sealFrame(frame);
  return frame;
}

void sealFrame(std::string& frame) {
  // The frame must already begin with its four reserved bytes, which do not count towards the
  // size.
  const std::size_t size = frame.size() - 4;
  if (size > kMaxFrameBytes) {
    throw std::length_error("a message of " + std::to_string(size) + " bytes exceeds the limit of " +
                            std::to_string(kMaxFrameBytes));
  }
  const auto n = static_cast<std::uint32_t>(size);
  // Highest byte first, whatever the machine's own order: a size of 300 is written as 0, 0, 1, 44,
  // and readFrameText computes 1 * 256 + 44 from it.
  frame[0] = static_cast<char>((n >> 24) & 0xff);
  frame[1] = static_cast<char>((n >> 16) & 0xff);
  frame[2] = static_cast<char>((n >> 8) & 0xff);
  frame[3] = static_cast<char>(n & 0xff);
}

bool writeFrame(int fd, const Json& message) {
  const std::string frame = encodeFrame(message);
  return sendAll(fd, frame.data(), frame.size());
}

std::optional<Json> parseMessage(std::string_view text) {
  // Brackets inside strings do not count; outside them, a nesting level opens with each '[' or
  // '{'. Malformed text that passes is left to the parser.
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skips the escaped character too, so that \" does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Exactly kMaxNestingDepth levels pass and one more is refused. As this comes before
      // parsing, later recursive walks over the value, such as dump, stay within that depth.
      if (++depth > kMaxNestingDepth) {
        return std::nullopt;
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded()) {
    return std::nullopt;
  }
  return message;
}

std::optional<std::string> readFrameText(int fd) {
  unsigned char header[4];
  if (!recvAll(fd, reinterpret_cast<char*>(header), sizeof header)) {
    return std::nullopt;
  }
  // Each byte is widened before the shift; as a plain int, a first byte of 128 or more would be
  // shifted into the sign bit.
  const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                          (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // Checked before the text is allocated, so a huge length in the header costs no memory.
  if (n > kMaxFrameBytes) {
    return std::nullopt;
  }
  std::string text(n, '\0');
  if (!recvAll(fd, text.data(), n)) {
    return std::nullopt;
  }
  return text;
}

// A closed connection and a malformed message look the same here. A caller that must tell them
// apart can use readFrameText and parseMessage itself.
std::optional<Json> readFrame(int fd) {
  const auto text = readFrameText(fd);
  return text ? parseMessage(*text) : std::nullopt;
}

Json request(std::string_view op, Json args) {
  return Json{{"op", op}, {"app", callerApplication()}, {"args", std::move(args)}};
}

Json okReply(Json result) {
  return Json{{"result", std::move(result)}};
}

Json errorReply(const Error& error) {
  return Json{{"error", toJson(error)}};
}

Json toJson(const Error& error) {
  return Json{{"domain", error.domain}, {"code", error.code}, {"description", error.description}};
}

// Fields that are absent take empty or zero values, but one of the wrong type throws.
Error errorFromJson(const Json& json) {
  Error error;
  error.domain = json.value("domain", std::string());
  error.code = json.value("code", std::int64_t{0});
  error.description = json.value("description", std::string());
  return error;
}

Json toJson(const Domain& domain) {
  Json json{{"identifier", domain.identifier},
            {"displayName", domain.displayName},
            {"userInfo", domain.userInfo},
            {"supportedKnownFolders", domain.supportedKnownFolders},
            {"replicatedKnownFolders", domain.replicatedKnownFolders},
            {"supportsSyncingTrash", domain.supportsSyncingTrash},
            {"supportsStringSearchRequest", domain.supportsStringSearchRequest},
            {"userEnabled", domain.userEnabled},
            {"isDisconnected", domain.isDisconnected},
            {"isHidden", domain.isHidden}};
  // Left out when absent rather than written as null, because domainFromJson takes a key that is
  // present to hold a string.
  if (domain.volumeURL) {
    json["volumeURL"] = domain.volumeURL->string();
  }
  if (domain.volumeUUID) {
    json["volumeUUID"] = *domain.volumeUUID;
  }
  return json;
}

Domain domainFromJson(const Json& json) {
  Domain domain;
  // These two are required, and at() throws without them. Other absent fields take defaults:
  // syncing the trash and being enabled by the user count as true, the remaining flags as false.
  domain.identifier = json.at("identifier").get<std::string>();
  domain.displayName = json.at("displayName").get<std::string>();
  domain.userInfo = json.value("userInfo", std::map<std::string, std::string>());
  if (json.contains("volumeURL")) {
    domain.volumeURL = fs::path(json.at("volumeURL").get<std::string>());
  }
  if (json.contains("volumeUUID")) {
    domain.volumeUUID = json.at("volumeUUID").get<std::string>();
  }
  domain.supportedKnownFolders = json.value("supportedKnownFolders", 0u);
  domain.replicatedKnownFolders = json.value("replicatedKnownFolders", 0u);
  domain.supportsSyncingTrash = json.value("supportsSyncingTrash", true);
  domain.supportsStringSearchRequest = json.value("supportsStringSearchRequest", false);
  domain.userEnabled = json.value("userEnabled", true);
  domain.isDisconnected = json.value("isDisconnected", false);
  domain.isHidden = json.value("isHidden", false);
  return domain;
}

Json toJson(const ItemService& service) {
  Json json{{"name", service.name}};
  if (service.endpoint) {
    json["endpoint"] = *service.endpoint;
  } else {
    // A service with neither endpoint nor error gets a general error, since itemServicesFromJson
    // refuses an entry that has neither.
    json["error"] =
        toJson(service.error.value_or(Error{kCocoaErrorDomain, code::kFileWriteUnknown, "no endpoint"}));
  }
  return json;
}

// All or nothing: a single bad entry throws, and no part of the list is returned.
std::vector<ItemService> itemServicesFromJson(const Json& json) {
  if (!json.is_array() || json.size() > kMaxItemServices) {
    throw std::invalid_argument("the services must be a list of at most " + std::to_string(kMaxItemServices));
  }
  std::vector<ItemService> services;
  for (const auto& entry : json) {
    if (!entry.is_object()) {
      throw std::invalid_argument("a service that is no object");
    }
    const auto name = entry.find("name");
    if (name == entry.end() || !name->is_string() || name->get<std::string>().empty() ||
        name->get<std::string>().size() > 255) {
      throw std::invalid_argument("a service without a name");
    }
    ItemService service{name->get<std::string>(), std::nullopt, std::nullopt};
    if (const auto endpoint = entry.find("endpoint"); endpoint != entry.end()) {
      const std::string text = endpoint->is_string() ? endpoint->get<std::string>() : std::string();
      // An endpoint that is no string was turned into empty text above and fails here too. The
      // path must be absolute, since a relative one would depend on each process's working
      // directory, and a null byte would cut it short as a C string.
      if (text.empty() || text.front() != '/' || text.size() > 107 || text.find('\0') != std::string::npos) {
        throw std::invalid_argument("the endpoint of " + service.name + " is no socket path");
      }
      service.endpoint = text;
    } else if (const auto error = entry.find("error"); error != entry.end() && error->is_object()) {
      service.error = errorFromJson(*error);
    } else {
      throw std::invalid_argument("the service " + service.name + " has neither an endpoint nor an error");
    }
    services.push_back(std::move(service));
  }
  return services;
}

namespace {

bool isUtf8Throughout(const Json& value, int depth) {
  if (value.is_string()) {
    return platform::text::isValidUtf8(value.get_ref<const std::string&>());
  }
  if (!value.is_structured()) {
    return true;
  }
  // The outermost value has depth 0, so kMaxNestingDepth nested levels pass, the same number
  // parseMessage lets through. Deeper ones count as invalid, which bounds the recursion.
  if (depth >= kMaxNestingDepth) {
    return false;
  }
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (!platform::text::isValidUtf8(key) || !isUtf8Throughout(member, depth + 1)) {
        return false;
      }
    }
    return true;
  }
  for (const auto& element : value) {
    if (!isUtf8Throughout(element, depth + 1)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool isUtf8Throughout(const Json& message) {
  return isUtf8Throughout(message, 0);
}

bool isPathComponent(std::string_view name) {
  // The length of 2 is given because the null byte would otherwise end the literal, and only the
  // slash would be searched for. The limit of 255 counts bytes, not characters.
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Error makeError(const char* domain, std::int64_t code, std::string description) {
  return Error{domain, code, std::move(description)};
}

}  // namespace kiv::platform::fileprovider::wire
