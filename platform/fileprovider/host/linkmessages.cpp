// The messages between kivfpd and kivfpext: requests of the operations of the table in
// extensionlink.h, their replies and the extension's ready message, in JSON.
#include <algorithm>
#include <array>

#include "platform/fileprovider/host/linkcodec.h"
#include "platform/fileprovider/host/linkcodecshared.h"

namespace kiv::platform::fileprovider::host::link {

namespace {

// The size must match the names: with fewer than 20, the rest would be empty views and
// isOperation("") would hold. The order carries no meaning, as the search is linear.
constexpr std::array<std::string_view, 20> kOperations = {
    "item",
    "createItem",
    "modifyItem",
    "deleteItem",
    "enumerator",
    "enumerateItems",
    "enumerateChanges",
    "currentSyncAnchor",
    "invalidateEnumerator",
    "performAction",
    "isInteractionSuppressed",
    "setInteractionSuppressed",
    "serviceSources",
    "importDidFinish",
    "materializedItemsDidChange",
    "invalidate",
    "fetchContents",
    "cancelFetch",
    "search",
    "fetchThumbnails",
};

}  // namespace

bool isOperation(std::string_view op) {
  return std::find(kOperations.begin(), kOperations.end(), op) != kOperations.end();
}

// Without `who` the message has no "request" member, and parseRequest then falls back to what
// requestFromJson makes of null.
Json request(std::uint64_t id, std::string_view op, Json args,
             const std::optional<fileprovider::Request>& who) {
  Json message{{"id", id}, {"op", op}, {"args", std::move(args)}};
  if (who) {
    message["request"] = toJson(*who);
  }
  return message;
}

Json resultMessage(std::uint64_t id, Json result) {
  return Json{{"id", id}, {"result", std::move(result)}};
}

// Writes the page straight into `out`, without building a Json tree of its items first. The text
// must equal the dump of resultMessage for the same page, so the order of the members and the
// absence of spaces are part of the contract.
void appendResultMessageText(std::string& out, std::uint64_t id, const PageResult& page) {
  out += "{\"id\":";
  appendNumber(out, id);
  out += ",\"result\":";
  appendJsonText(out, page);
  out += '}';
}

Json errorMessage(std::uint64_t id, const Error& error) {
  return Json{{"id", id}, {"error", wire::toJson(error)}};
}

Json readyMessage() {
  return Json{{"ready", true}};
}

ParsedRequest parseRequest(const Json& message, std::optional<std::uint64_t>& id) {
  // Cleared first, so that a message refused before its id is read cannot be answered under the id
  // of an earlier one.
  id.reset();
  if (!message.is_object()) {
    refuse("a request must be an object");
  }
  ParsedRequest parsed;
  parsed.id = unsignedFromJson(member(message, "id"), "the request's id");
  // Handed out before the other checks: when one of them throws, the caller has no ParsedRequest
  // but still knows which request to answer.
  id = parsed.id;
  parsed.op = textFromJson(member(message, "op"), 64, "the operation");
  if (!isOperation(parsed.op)) {
    refuse("no operation \"" + parsed.op + "\"");
  }
  if (const auto it = message.find("args"); it != message.end()) {
    if (!it->is_object()) {
      refuse("the arguments must be an object");
    }
    parsed.args = *it;
  } else {
    parsed.args = Json::object();
  }
  // Who asked may come beside the arguments or among them.
  if (const auto who = message.find("request"); who != message.end()) {
    // The one beside the arguments wins; a "request" among them is then left where it is.
    parsed.who = requestFromJson(*who);
  } else if (const auto inArgs = parsed.args.find("request"); inArgs != parsed.args.end()) {
    parsed.who = requestFromJson(*inArgs);
    // Erased only after it was read, as erasing invalidates the iterator.
    parsed.args.erase("request");
  } else {
    parsed.who = requestFromJson(Json());
  }
  return parsed;
}

// Takes the message by value so that its result can be moved out; a caller that is done with it
// should move it in.
std::optional<ParsedReply> parseReply(Json message) {
  if (!message.is_object()) {
    return std::nullopt;
  }
  ParsedReply reply;
  if (const auto it = message.find("ready"); it != message.end()) {
    // The type is tested first because get<bool> throws on another type, and this branch lies
    // outside the try below.
    if (it->is_boolean() && it->get<bool>()) {
      reply.ready = true;
      return reply;
    }
    return std::nullopt;
  }
  try {
    reply.id = unsignedFromJson(member(message, "id"), "the reply's id");
    // An error takes precedence: a reply with both members is a failure, and its result is
    // ignored.
    if (const auto it = message.find("error"); it != message.end()) {
      reply.error = errorFromJson(*it);
    } else {
      // A page of items is large: taken out of the message, not copied.
      const auto result = message.find("result");
      if (result == message.end()) {
        refuse("\"result\" is missing");
      }
      reply.result = std::move(*result);
    }
  } catch (const CodecError&) {
    // Only the codec's own refusals become an empty reply; other exceptions, such as a failed
    // allocation, pass to the caller.
    return std::nullopt;
  }
  return reply;
}

}  // namespace kiv::platform::fileprovider::host::link
