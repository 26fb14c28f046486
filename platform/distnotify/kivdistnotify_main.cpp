// kiv-distnotify: posts a distributed notification or waits for one, as an outside test client does.
//   kiv-distnotify post NAME [JSON] [--all-sessions]   the JSON object becomes the user info
//   kiv-distnotify wait NAME... [--timeout S]    prints "listening", then the first notification
// In JSON, {"$data": "<base64>"} stands for bytes. wait prints {"name", "userInfo", "senderUid"}
// and exits 0, or exits 1 when nothing came in time (30 s unless told).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/distnotify/distnotify.h"

namespace dn = kiv::platform::distnotify;
using Json = nlohmann::json;

namespace {

// A character's position is its 6-bit value, so the encoder indexes this string and the decoder
// searches it.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes at a time into 24 bits and cuts them into four 6-bit digits; missing bytes
// count as zero and their digits become '='. The single byte 0x4D gives n = 0x4D0000, digits 19
// and 16, hence "TQ==".
std::string encodeBase64(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                            (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

std::vector<std::uint8_t> decodeBase64(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Only the low `count` bits are still waiting for output; older ones may shift off the top. For
  // "TQ==", 19 and 16 make 1232 with count 12, so 1232 >> 4 yields 0x4D and the four bits left
  // over are dropped.
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') {
      break;
    }
    const auto index = kAlphabet.find(c);
    if (index == std::string_view::npos) {
      throw std::invalid_argument("not base64: " + std::string(text));
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(index);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>((bits >> count) & 0xff));
    }
  }
  return out;
}

// Recurses through arrays and objects. A null at any depth reaches the default case and throws,
// which main turns into exit status 1.
kp::Value fromJson(const Json& json) {
  switch (json.type()) {
    case Json::value_t::boolean:
      return kp::Value(json.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return kp::Value(json.get<std::int64_t>());
    case Json::value_t::number_float:
      return kp::Value(json.get<double>());
    case Json::value_t::string:
      return kp::Value(json.get<std::string>());
    case Json::value_t::array: {
      kp::Array array;
      for (const auto& item : json) {
        array.push_back(fromJson(item));
      }
      return kp::Value(std::move(array));
    }
    case Json::value_t::object: {
      // Bytes are meant only when "$data" is the sole key and holds a string; {"$data": 5}, or an
      // object with a second key, stays a dictionary.
      if (json.size() == 1 && json.contains("$data") && json["$data"].is_string()) {
        return kp::Value(kp::Data{decodeBase64(json["$data"].get<std::string>())});
      }
      kp::Dict dict;
      for (const auto& [key, item] : json.items()) {
        dict.emplace(key, fromJson(item));
      }
      return kp::Value(std::move(dict));
    }
    default:
      throw std::invalid_argument("no property-list form for " + json.dump());
  }
}

// The reverse of fromJson: each get<T>() yields a pointer that is null unless the value holds that
// type, so the first match decides.
Json toJson(const kp::Value& value) {
  if (const auto* b = value.get<bool>()) {
    return *b;
  }
  if (const auto* i = value.get<std::int64_t>()) {
    return *i;
  }
  if (const auto* d = value.get<double>()) {
    return *d;
  }
  if (const auto* s = value.get<std::string>()) {
    return *s;
  }
  if (const auto* data = value.get<kp::Data>()) {
    return Json{{"$data", encodeBase64(data->bytes)}};
  }
  if (const auto* array = value.get<kp::Array>()) {
    Json out = Json::array();
    for (const auto& item : *array) {
      out.push_back(toJson(item));
    }
    return out;
  }
  if (const auto* dict = value.get<kp::Dict>()) {
    Json out = Json::object();
    for (const auto& [key, item] : *dict) {
      out[key] = toJson(item);
    }
    return out;
  }
  // A date is printed as a bare number of seconds, so the output does not tell it from a real.
  if (const auto* date = value.get<kp::Date>()) {
    return date->secondsSinceReferenceDate;
  }
  return nullptr;
}

int usage() {
  std::cerr << "usage: kiv-distnotify post NAME [JSON] [--all-sessions]\n"
               "       kiv-distnotify wait NAME... [--timeout SECONDS]\n";
  return 2;
}

int post(std::vector<std::string> args) {
  unsigned options = dn::kDeliverImmediately;
  // The flag counts only as the last argument, and is removed here so that what remains is NAME
  // and perhaps JSON.
  if (!args.empty() && args.back() == "--all-sessions") {
    options |= dn::kPostToAllSessions;
    args.pop_back();
  }
  if (args.empty() || args.size() > 2) {
    return usage();
  }
  std::optional<kp::Dict> userInfo;
  if (args.size() == 2) {
    const Json json = Json::parse(args[1]);
    if (!json.is_object()) {
      std::cerr << "kiv-distnotify: the user info must be a JSON object\n";
      return 2;
    }
    userInfo = *fromJson(json).get<kp::Dict>();
  }
  auto& center = dn::Center::defaultCenter();
  center.post(args[0], std::move(userInfo), options);
  center.flush();
  return 0;
}

int wait(const std::vector<std::string>& args) {
  std::vector<std::string> names;
  double timeout = 30;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A "--timeout" with nothing after it is taken as a notification name.
    if (args[i] == "--timeout" && i + 1 < args.size()) {
      timeout = std::stod(args[++i]);
    } else {
      names.push_back(args[i]);
    }
  }
  // Written as a negation so that NaN, which std::stod accepts, is refused along with zero and
  // negatives.
  if (names.empty() || !(timeout > 0)) {
    return usage();
  }
  std::promise<std::string> arrived;
  // Several names, or repeated posts of one, can call the observers again, and a second set_value
  // on the promise would throw; only the first notification gets through.
  std::once_flag once;
  auto& center = dn::Center::defaultCenter();
  for (const auto& name : names) {
    center.addObserver(name, nullptr, [&](const dn::Notification& n) {
      std::call_once(once, [&] {
        Json out{{"name", n.name}, {"senderUid", n.senderUid}};
        out["userInfo"] = n.userInfo ? toJson(kp::Value(*n.userInfo)) : Json(nullptr);
        arrived.set_value(out.dump());
      });
    });
  }
  // Printed after every observer is added, and flushed by endl, so a script can wait for this line
  // before it posts.
  std::cout << "listening" << std::endl;
  // A notification may already have arrived by now; the promise keeps its value until the future
  // is taken.
  auto result = arrived.get_future();
  if (result.wait_for(std::chrono::duration<double>(timeout)) != std::future_status::ready) {
    std::cerr << "kiv-distnotify: nothing arrived within " << timeout << " s\n";
    std::cout.flush();
    // The observers hold references to this function's locals, so the process ends without
    // returning and destroying them. _Exit need not flush streams, hence the flush beforehand.
    std::_Exit(1);
  }
  std::cout << result.get() << std::endl;
  std::_Exit(0);
}

}  // namespace

// Exit status 2 means wrong usage, an unknown command included; 1 covers any exception, such as
// malformed JSON or a timeout that is not a number, as well as a wait that ran out.
int main(int argc, char** argv) {
  if (argc < 2) {
    return usage();
  }
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (command == "post") {
      return post(args);
    }
    if (command == "wait") {
      return wait(args);
    }
  } catch (const std::exception& e) {
    std::cerr << "kiv-distnotify: " << e.what() << "\n";
    return 1;
  }
  return usage();
}
