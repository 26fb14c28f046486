// The JSON forms of the messages and values between kivfpd and kivfpext (the table in
// extensionlink.h). Whatever a peer sends is checked here, where it enters: types, sizes, item
// names as one path component, identifiers as bounded UTF-8, base64 as base64.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileprovider/extension.h"
#include "platform/fileprovider/item.h"
#include "platform/fileprovider/protocol.h"

namespace kiv::platform::fileprovider::host::link {

using wire::Json;

// A value that does not have the form the table gives it; the text names the value and why.
class CodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bounds of what a peer may send, beyond the frame's own.
inline constexpr std::size_t kMaxIdentifierBytes = 1024;
inline constexpr std::size_t kMaxVersionBytes = 4096;
inline constexpr std::size_t kMaxPageBytes = 4096;
inline constexpr std::size_t kMaxTextBytes = 4096;
inline constexpr std::size_t kMaxListEntries = 100'000;

// The operations of the table.
bool isOperation(std::string_view op);

std::string base64Encode(std::string_view bytes);
// Standard alphabet with padding; std::nullopt for anything else.
std::optional<std::string> base64Decode(std::string_view text);

// An item with every property as a plain field: what the link delivers on either side.
struct LinkItem final : Item {
  ItemIdentifier identifier;
  ItemIdentifier parent;
  std::string name;
  std::optional<std::string> type;
  std::optional<std::int64_t> size;
  std::optional<Date> created;
  std::optional<Date> modified;
  std::optional<Date> lastUsed;
  std::optional<ItemVersion> version;
  std::optional<ItemCapabilities> itemCapabilities;
  std::optional<FileSystemFlags> flags;
  std::optional<ContentPolicy> policy;
  std::optional<std::string> symlinkTarget;
  bool uploaded = true;
  bool shared = false;
  bool sharedByCurrentUser = false;
  std::optional<std::vector<std::string>> ownerName;
  std::vector<std::string> itemDecorations;
  std::map<std::string, bool> itemUserInfo;

  ItemIdentifier itemIdentifier() const override { return identifier; }
  ItemIdentifier parentItemIdentifier() const override { return parent; }
  std::string filename() const override { return name; }
  std::optional<std::string> contentType() const override { return type; }
  std::optional<std::int64_t> documentSize() const override { return size; }
  std::optional<Date> creationDate() const override { return created; }
  std::optional<Date> contentModificationDate() const override { return modified; }
  std::optional<Date> lastUsedDate() const override { return lastUsed; }
  std::optional<ItemVersion> itemVersion() const override { return version; }
  std::optional<ItemCapabilities> capabilities() const override { return itemCapabilities; }
  std::optional<FileSystemFlags> fileSystemFlags() const override { return flags; }
  std::optional<ContentPolicy> contentPolicy() const override { return policy; }
  std::optional<std::string> symlinkTargetPath() const override { return symlinkTarget; }
  bool isUploaded() const override { return uploaded; }
  bool isShared() const override { return shared; }
  bool isSharedByCurrentUser() const override { return sharedByCurrentUser; }
  std::optional<std::vector<std::string>> ownerNameComponents() const override { return ownerName; }
  std::vector<std::string> decorations() const override { return itemDecorations; }
  std::map<std::string, bool> userInfo() const override { return itemUserInfo; }
};

// Values. The readers throw CodecError.
Json toJson(const Item& item);
std::shared_ptr<const LinkItem> itemFromJson(const Json& json);
// The checks itemFromJson makes of an item's "userInfo" when it is there and not null, last of
// all, for a reader that takes an item's members as they come (host/reporteditem.h): an object,
// of at most kMaxUserInfoKeys entries, then each entry in the order of the keys (its value one
// of true and false, then its key bounded text). checkUserInfoEntry returns the value.
inline constexpr std::size_t kMaxUserInfoKeys = 256;
[[noreturn]] void refuseUserInfo();
void checkUserInfoCount(std::size_t keys);
bool checkUserInfoEntry(const std::string& key, const Json& value);
// A string as dump() writes it (error_handler_t::replace), appended to `out`.
void appendJsonString(std::string& out, std::string_view text);
Json toJson(const ItemVersion& version);
ItemVersion versionFromJson(const Json& json);
// Pages and anchors: base64 of their bytes.
Json bytesToJson(std::string_view bytes);
std::string bytesFromJson(const Json& json, std::size_t maxBytes, const char* what);
// Errors: {domain, code, description}, bounded.
Error errorFromJson(const Json& json);
// A non-empty identifier of bounded UTF-8 without NUL.
ItemIdentifier identifierFromJson(const Json& json, const char* what);
// A member of an object that must be there; CodecError naming it otherwise.
const Json& member(const Json& object, const char* name);
std::uint64_t unsignedFromJson(const Json& json, const char* what);
std::string textFromJson(const Json& json, std::size_t maxBytes, const char* what);
Json toJson(const fileprovider::Request& request);
fileprovider::Request requestFromJson(const Json& json);

// Results of the item and enumeration operations.
struct ItemResult {
  ItemPtr item;  // null when the extension gave none
  ItemFields stillPending = 0;
  bool shouldFetchContent = false;
};
Json toJson(const ItemResult& result);
ItemResult itemResultFromJson(const Json& json);
struct PageResult {
  std::vector<ItemPtr> items;
  std::optional<Page> nextPage;  // none: the listing is complete
};
Json toJson(const PageResult& result);
// The text of toJson(result), as dump() writes it (error_handler_t::replace), written straight
// from the items: a page is the largest message of the link, and building its JSON first cost
// more than the extension's own work for it.
std::string toJsonText(const PageResult& result);
void appendJsonText(std::string& out, const PageResult& result);
PageResult pageResultFromJson(const Json& json);
struct ChangesResult {
  std::vector<ItemPtr> updated;
  std::vector<ItemIdentifier> deleted;
  SyncAnchor anchor;
  bool moreComing = false;
};
Json toJson(const ChangesResult& result);
ChangesResult changesResultFromJson(const Json& json);

// Messages. A request: {"id", "op", "args", "request"?}; a reply: {"id", "result"} or
// {"id", "error"}; the extension's first message once it is ready: {"ready": true}.
Json request(std::uint64_t id, std::string_view op, Json args,
             const std::optional<fileprovider::Request>& who = std::nullopt);
Json resultMessage(std::uint64_t id, Json result);
// The text of resultMessage(id, toJson(page)), appended to `out`.
void appendResultMessageText(std::string& out, std::uint64_t id, const PageResult& page);
Json errorMessage(std::uint64_t id, const Error& error);
Json readyMessage();

struct ParsedRequest {
  std::uint64_t id = 0;
  std::string op;
  Json args;
  fileprovider::Request who;
};
// Throws CodecError for a message that is not a request of the table; `id` is set when the
// message had one, so that the refusal can be answered.
ParsedRequest parseRequest(const Json& message, std::optional<std::uint64_t>& id);

struct ParsedReply {
  bool ready = false;
  std::uint64_t id = 0;
  Json result;
  std::optional<Error> error;
};
// std::nullopt for a message that is neither a reply nor the ready message.
std::optional<ParsedReply> parseReply(Json message);

}  // namespace kiv::platform::fileprovider::host::link
