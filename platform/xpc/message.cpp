/*
 * Turns messages into length-prefixed frames and back, and settles where the sockets that carry
 * them live. encodeFrame writes a message as a property list behind its length; decodeMessage
 * takes the payload without that length and yields nothing as soon as a required field is missing
 * or has the wrong type. Errors travel as nested dictionaries through toValue and errorFromValue.
 * The path functions serve the listeners: endpointFolder makes the folder for anonymous endpoints,
 * while privilegedServicePath and isRootOnlyFolder are used by Listener::machService before it
 * binds.
 */
#include "platform/xpc/message.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/foundation/paths.h"

namespace kiv::platform::xpc {

namespace {

// The most arguments a message carries; ours carry two at most.
constexpr std::int64_t kMaxArguments = 64;

// Null covers both a missing key and a value of another type, so callers need one check. The
// pointer refers into `dict` and must not outlive it.
const std::string* stringAt(const Dict& dict, const char* key) {
  const auto it = dict.find(key);
  return it == dict.end() ? nullptr : it->second.get<std::string>();
}

const std::int64_t* integerAt(const Dict& dict, const char* key) {
  const auto it = dict.find(key);
  return it == dict.end() ? nullptr : it->second.get<std::int64_t>();
}

}  // namespace

Value toValue(const Error& error) {
  Dict info;
  for (const auto& [key, text] : error.userInfo) {
    info[key] = text;
  }
  return Dict{{"domain", error.domain}, {"code", error.code}, {"userInfo", std::move(info)}};
}

std::optional<Error> errorFromValue(const Value& value) {
  const Dict* dict = value.get<Dict>();
  if (!dict) {
    return std::nullopt;
  }
  const std::string* domain = stringAt(*dict, "domain");
  const std::int64_t* code = integerAt(*dict, "code");
  if (!domain || !code) {
    return std::nullopt;
  }
  Error error{*domain, *code, {}};
  if (const auto it = dict->find("userInfo"); it != dict->end()) {
    const Dict* info = it->second.get<Dict>();
    if (!info) {
      return std::nullopt;
    }
    for (const auto& [key, text] : *info) {
      // An entry that is not a string is dropped and the error kept, whereas a userInfo that is no
      // dictionary at all rejects the whole error.
      if (const std::string* s = text.get<std::string>()) {
        error.userInfo[key] = *s;
      }
    }
  }
  return error;
}

std::optional<Endpoint> Endpoint::fromText(std::string_view text) {
  const std::filesystem::path path(text);
  const std::string name = path.filename().string();
  constexpr std::string_view kPrefix = "anon.";
  // The shape randomName() gives: "anon." and 16 bytes as two lowercase hex digits each, so 5 + 32
  // = 37 characters.
  if (!path.is_absolute() || name.size() != kPrefix.size() + 32 ||
      name.compare(0, kPrefix.size(), kPrefix) != 0 ||
      name.find_first_not_of("0123456789abcdef", kPrefix.size()) != std::string::npos) {
    return std::nullopt;
  }
  try {
    checkSocketPath(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return Endpoint(std::string(text));
}

namespace detail {

std::string encodeFrame(const Message& message) {
  Dict dict{{"type", message.type}};
  // Zero is expressed by leaving the key out; decodeMessage refuses an explicit id of 0 or less.
  if (message.id != 0) {
    dict["id"] = static_cast<std::int64_t>(message.id);
  }
  if (!message.selector.empty()) {
    dict["sel"] = message.selector;
  }
  if (message.type == kCall || message.type == kReply) {
    Dict args{{"n", static_cast<std::int64_t>(message.args.size())}};
    for (std::size_t i = 0; i < message.args.size(); ++i) {
      // Empty arguments are left out, and "n" keeps their places: an empty argument followed by
      // "a" becomes {n: 2, "1": "a"}, and the decoder leaves slot 0 at its default.
      if (!std::holds_alternative<std::monostate>(message.args[i])) {
        args[std::to_string(i)] = message.args[i];
      }
    }
    dict["args"] = std::move(args);
  }
  if (message.error) {
    dict["error"] = toValue(*message.error);
  }
  const std::string payload = binaryPlist(dict);
  if (payload.size() > kMaxMessageBytes) {
    throw std::length_error("an xpc message of " + std::to_string(payload.size()) +
                            " bytes exceeds the limit of " + std::to_string(kMaxMessageBytes));
  }
  const auto n = static_cast<std::uint32_t>(payload.size());
  // Most significant byte first: a payload of 300 bytes (0x12C) gets the prefix 00 00 01 2C.
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
  return frame + payload;
}

std::optional<Message> decodeMessage(const std::string& payload) {
  const std::optional<Dict> dict = parsePlist(payload);
  if (!dict) {
    return std::nullopt;
  }
  Message message;
  const std::string* type = stringAt(*dict, "type");
  if (!type) {
    return std::nullopt;
  }
  message.type = *type;
  if (const auto it = dict->find("id"); it != dict->end()) {
    const std::int64_t* id = it->second.get<std::int64_t>();
    if (!id || *id <= 0) {
      return std::nullopt;
    }
    message.id = static_cast<std::uint64_t>(*id);
  }
  if (message.type == kCall) {
    const std::string* selector = stringAt(*dict, "sel");
    if (!selector || selector->empty()) {
      return std::nullopt;
    }
    message.selector = *selector;
  }
  if (message.type == kCall || message.type == kReply) {
    const auto it = dict->find("args");
    const Dict* args = it == dict->end() ? nullptr : it->second.get<Dict>();
    const std::int64_t* n = args ? integerAt(*args, "n") : nullptr;
    // The count comes from the peer, so it is bounded before it sizes the vector below. With n = 2
    // the dictionary may hold three keys at most: "n", "0" and "1".
    if (!n || *n < 0 || *n > kMaxArguments || static_cast<std::int64_t>(args->size()) > *n + 1) {
      return std::nullopt;
    }
    message.args.resize(static_cast<std::size_t>(*n));
    for (const auto& [key, value] : *args) {
      if (key == "n") {
        continue;
      }
      std::size_t used = 0;
      std::int64_t index = -1;
      try {
        index = std::stoll(key, &used);
      } catch (const std::exception&) {
      }
      // Only the spelling encodeFrame produces is accepted, so no two keys can name the same slot:
      // "1x" fails on `used`, "01" and "+1" on the comparison, and text that stoll rejects leaves
      // the index at -1.
      if (used != key.size() || index < 0 || index >= *n || key != std::to_string(index)) {
        return std::nullopt;
      }
      message.args[static_cast<std::size_t>(index)] = value;
    }
  }
  if (message.type == kFailure) {
    const auto it = dict->find("error");
    message.error = it == dict->end() ? std::nullopt : errorFromValue(it->second);
    if (!message.error) {
      return std::nullopt;
    }
  }
  return message;
}

// send() may take only part of the data, hence the loop. After false, part of the frame may
// already be out, so another frame on this socket would be misread. MSG_NOSIGNAL turns a closed
// peer into an error return instead of SIGPIPE.
bool sendFrame(int fd, const std::string& frame) {
  const char* data = frame.data();
  std::size_t left = frame.size();
  while (left > 0) {
    const ssize_t n = ::send(fd, data, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// lstat does not follow a symbolic link, so a link to a suitable folder fails too. Mode 0700
// passes, 0750 does not.
bool isPrivateFolder(const std::string& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

std::string privilegedServicePath(const std::string& name) {
  // The slash is not among the permitted characters, and "." and ".." are refused by name, so the
  // result stays directly inside the service folder.
  if (name.empty() || name.size() > 96 || name == "." || name == ".." ||
      name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") !=
          std::string::npos) {
    throw std::invalid_argument("not a service name: " + name);
  }
  const std::string path = sysPath(std::string(kPrivilegedServiceFolder) + "/" + name).string();
  checkSocketPath(path);
  return path;
}

bool isRootOnlyFolder(const std::string& folder) {
  struct stat st {};
  // Others may read and enter, but not write: 0755 passes, 0775 does not.
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
         (st.st_mode & 022) == 0;
}

namespace {

// Makes `folder` (its parent exists) owner-only, or checks that it is ours and makes it so.
void makePrivateFolder(const std::string& folder) {
  // An existing entry is no failure yet; the checks below decide whether it can be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "cannot make the folder " + folder);
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    throw std::system_error(EPERM, std::generic_category(), folder + " is not a folder of ours");
  }
  // Must follow the lstat check, since chmod follows links. It tightens a folder that already
  // existed with, say, 0755.
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot make " + folder + " owner-only");
  }
}

}  // namespace

std::string endpointFolder() {
  std::string base;
  // An unset, empty or relative value falls back to a per-user folder in /tmp, which is made
  // owner-only before anything is created inside it.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    base = runtime;
  } else {
    base = "/tmp/kiv-" + std::to_string(::geteuid());
    makePrivateFolder(base);
  }
  const std::string folder = base + "/kiv-xpc";
  makePrivateFolder(folder);
  return folder;
}

}  // namespace detail
}  // namespace kiv::platform::xpc
