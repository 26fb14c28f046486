/*
 * Turns a notification into the length-prefixed frame that is sent, and a received body back into
 * a Message. Both directions apply the same name rule and body limit, but the encoder throws where
 * the decoder returns nothing. A reader gets the length from the first four bytes, then hands over
 * the bytes that follow them. Socket names carry their owner's uid in front, so it can be
 * recovered from the file name alone.
 */
#include "platform/distnotify/message.h"

#include <charconv>
#include <stdexcept>

#include "platform/distnotify/distnotify.h"
#include "platform/foundation/text.h"

namespace kiv::platform::distnotify::wire {

namespace {

constexpr std::string_view kBinaryPlistMagic = "bplist00";

}  // namespace

bool isValidName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameBytes && name.find('\0') == std::string_view::npos &&
         text::isValidUtf8(name);
}

std::string encodeFrame(const Message& message) {
  if (!isValidName(message.name)) {
    throw std::invalid_argument("not a notification name: \"" + message.name + "\"");
  }
  Dict dict{{"name", Value(message.name)}};
  if (message.userInfo) {
    dict.emplace("userInfo", Value(*message.userInfo));
  }
  const std::string body = binaryPlist(dict);
  // The limit counts the body without its four length bytes, just as decodeBody measures it.
  if (body.size() > kMaxMessageBytes) {
    throw std::invalid_argument("notification " + message.name + " is " + std::to_string(body.size()) +
                                " bytes long; at most " + std::to_string(kMaxMessageBytes) + " are sent");
  }
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  frame.push_back(static_cast<char>(n >> 24));
  frame.push_back(static_cast<char>(n >> 16));
  frame.push_back(static_cast<char>(n >> 8));
  frame.push_back(static_cast<char>(n));
  frame += body;
  return frame;
}

std::uint32_t frameLength(std::string_view header) {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < 4 && i < header.size(); ++i) {
    // The unsigned cast keeps bytes from 0x80 up from being sign-extended over the others. Bytes
    // 00 00 01 2C give 300.
    n = (n << 8) | static_cast<unsigned char>(header[i]);
  }
  return n;
}

std::optional<Message> decodeBody(std::string_view body) {
  // Only the binary form: a peer's bytes never reach the XML parser.
  if (body.size() > kMaxMessageBytes || body.substr(0, kBinaryPlistMagic.size()) != kBinaryPlistMagic) {
    return std::nullopt;
  }
  auto dict = parsePlist(std::string(body));
  if (!dict) {
    return std::nullopt;
  }
  const auto name = dict->find("name");
  if (name == dict->end() || !name->second.get<std::string>() ||
      !isValidName(*name->second.get<std::string>())) {
    return std::nullopt;
  }
  Message message{*name->second.get<std::string>(), std::nullopt};
  if (const auto info = dict->find("userInfo"); info != dict->end()) {
    const Dict* userInfo = info->second.get<Dict>();
    // A userInfo of another type rejects the whole message, whereas a missing one is fine.
    if (!userInfo) {
      return std::nullopt;
    }
    message.userInfo = *userInfo;
  }
  return message;
}

std::string socketName(uid_t uid, pid_t pid, std::uint64_t random) {
  return std::to_string(uid) + "." + std::to_string(pid) + "." + std::to_string(random);
}

std::optional<uid_t> socketOwner(std::string_view fileName) {
  const auto dot = fileName.find('.');
  if (dot == 0 || dot == std::string_view::npos) {
    return std::nullopt;
  }
  unsigned long long uid = 0;
  const auto [end, error] = std::from_chars(fileName.data(), fileName.data() + dot, uid);
  // The digits must fill everything before the first dot, so "12a.3.4" is refused. The highest
  // uid_t value is refused too, since (uid_t)-1 stands for no user.
  if (error != std::errc() || end != fileName.data() + dot || uid > static_cast<uid_t>(-1) - 1) {
    return std::nullopt;
  }
  return static_cast<uid_t>(uid);
}

}  // namespace kiv::platform::distnotify::wire
