// The JSON forms of the values between kivfpd and kivfpext: items, pages, versions, errors and
// the checked scalars they are made of; each read checks what a peer sent.
#include "platform/fileprovider/host/linkcodec.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "platform/fileprovider/host/linkcodecshared.h"
#include "platform/foundation/text.h"

namespace kiv::platform::fileprovider::host::link {

namespace {

// Turns item, page, change, version, error and request values into Json and back, and can also
// write a page of items directly as text. The readers pull members out with member() or
// ItemMembers, hand them to small checked readers for scalars, and call refuse() at the first
// value that does not fit; the code after a refuse() relies on it not returning. The direct
// writers must give the same text as dump() of the matching toJson, so a change to an item's
// members has to be made in toJson, appendItem and itemFromJson together. Apart from fixed lookup
// tables no state is shared, and every writer appends to the string its caller owns.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Dates further than this from 1970 are no dates of files (and no double rounding games).
constexpr double kMaxDateSeconds = 1e11;

Json dateToJson(const Date& date) {
  return secondsSince1970(date);
}

Date dateFromJson(const Json& json, const char* what) {
  if (!json.is_number()) {
    refuse(std::string(what) + " must be a number");
  }
  const double seconds = json.get<double>();
  // A NaN compares false with any bound, so the isfinite test is what refuses it. Exactly 1e11
  // seconds either side of 1970 still passes.
  if (!std::isfinite(seconds) || std::fabs(seconds) > kMaxDateSeconds) {
    refuse(std::string(what) + " is out of range");
  }
  // secondsSince1970(Date{0}) is the distance from 1970 to Date's own zero; subtracting it undoes
  // what dateToJson added.
  return Date{seconds - secondsSince1970(Date{0})};
}

bool boolFromJson(const Json& json, const char* what) {
  if (!json.is_boolean()) {
    refuse(std::string(what) + " must be true or false");
  }
  return json.get<bool>();
}

template <class T>
std::optional<T> optionalMember(const Json& object, const char* name, T (*read)(const Json&, const char*)) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) {
    return std::nullopt;
  }
  return read(*it, name);
}

std::uint64_t unsignedMember(const Json& json, const char* what) {
  return unsignedFromJson(json, what);
}

std::int64_t sizeFromJson(const Json& json, const char* what) {
  // The library counts unsigned numbers as integers too. The signed read is made only for numbers
  // not stored as unsigned, because a huge unsigned value read as int64 would turn negative.
  if (!json.is_number_integer() ||
      (json.is_number_integer() && !json.is_number_unsigned() && json.get<std::int64_t>() < 0)) {
    refuse(std::string(what) + " must be a size of zero or more");
  }
  const std::uint64_t value = json.get<std::uint64_t>();
  // 2^63 - 1 passes and 2^63 is refused here; without this the cast below could hand out a
  // negative size.
  if (value > static_cast<std::uint64_t>(INT64_MAX)) {
    refuse(std::string(what) + " is out of range");
  }
  return static_cast<std::int64_t>(value);
}

// Gives back the same array it was passed, so callers can loop over it in place; the reference
// lasts only as long as that Json. The count is checked before the caller reads a single entry.
const Json& arrayFromJson(const Json& json, const char* what) {
  if (!json.is_array()) {
    refuse(std::string(what) + " must be an array");
  }
  if (json.size() > kMaxListEntries) {
    refuse(std::string(what) + " has too many entries");
  }
  return json;
}

std::vector<ItemPtr> itemsFromJson(const Json& json, const char* what) {
  std::vector<ItemPtr> items;
  // One bad entry refuses the whole list: the exception leaves here and the items read so far are
  // dropped.
  for (const auto& entry : arrayFromJson(json, what)) {
    items.push_back(itemFromJson(entry));
  }
  return items;
}

void appendText(std::string& out, std::string_view text) {
  appendJsonString(out, text);
}

void appendDate(std::string& out, const Date& date) {
  // Goes through the library's own number formatting, so that a date reads the same here as in a
  // dump of toJson(item).
  out += dateToJson(date).dump();
}

void appendBool(std::string& out, bool value) {
  out += value ? "true" : "false";
}

// The members of one object, in the order written.
class ObjectText {
 public:
  // Holds a reference to the output, which must outlive this object. Nothing is written until the
  // first key or end().
  explicit ObjectText(std::string& out) : out_(out) {}
  // Writes the separator and the key and returns the output, so the value must be appended before
  // the next key is asked for. This is no look-up: asking for the same key twice writes it twice.
  std::string& operator[](std::string_view key) {
    out_ += first_ ? '{' : ',';
    first_ = false;
    appendText(out_, key);
    out_ += ':';
    return out_;
  }
  // Must be called once, after the last value, since no destructor closes the object. With no
  // member written the opening brace is still missing, hence the "{}".
  void end() { out_ += first_ ? "{}" : "}"; }

 private:
  std::string& out_;
  bool first_ = true;
};

void appendTexts(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    appendText(out, texts[i]);
  }
  out += ']';
}

// toJson(item)'s members, in the order of their names.
void appendItem(std::string& out, const Item& item) {
  // The order matters because the library keeps an object's keys sorted by bytes: "contentType"
  // comes before "created", and "isShared" before "isUploaded". A member added out of place would
  // make this text differ from the dump.
  ObjectText json(out);
  if (const auto v = item.capabilities()) {
    appendNumber(json["capabilities"], *v);
  }
  if (const auto v = item.contentPolicy()) {
    appendNumber(json["contentPolicy"], static_cast<int>(*v));
  }
  if (const auto v = item.contentType()) {
    appendText(json["contentType"], *v);
  }
  if (const auto v = item.creationDate()) {
    appendDate(json["created"], *v);
  }
  appendTexts(json["decorations"], item.decorations());
  if (const auto v = item.documentSize()) {
    appendNumber(json["documentSize"], *v);
  }
  appendText(json["filename"], item.filename());
  if (const auto v = item.fileSystemFlags()) {
    appendNumber(json["flags"], *v);
  }
  appendText(json["identifier"], item.itemIdentifier());
  appendBool(json["isShared"], item.isShared());
  appendBool(json["isSharedByCurrentUser"], item.isSharedByCurrentUser());
  appendBool(json["isUploaded"], item.isUploaded());
  if (const auto v = item.lastUsedDate()) {
    appendDate(json["lastUsed"], *v);
  }
  if (const auto v = item.contentModificationDate()) {
    appendDate(json["modified"], *v);
  }
  if (const auto v = item.ownerNameComponents()) {
    appendTexts(json["ownerName"], *v);
  }
  appendText(json["parent"], item.parentItemIdentifier());
  if (const auto v = item.symlinkTargetPath()) {
    appendText(json["symlinkTarget"], *v);
  }
  {
    // A nested object writes into the same string, and has to be ended before the outer one takes
    // its next key. The map hands out its keys sorted, which is the order the dump has as well.
    ObjectText info(json["userInfo"]);
    for (const auto& [key, value] : item.userInfo()) {
      appendBool(info[key], value);
    }
    info.end();
  }
  if (const auto v = item.itemVersion()) {
    ObjectText version(json["version"]);
    appendText(version["content"], base64Encode(v->contentVersion));
    appendText(version["metadata"], base64Encode(v->metadataVersion));
    version.end();
  }
  json.end();
}

Json itemsToJson(const std::vector<ItemPtr>& items) {
  Json list = Json::array();
  for (const auto& item : items) {
    // Null pointers are left out instead of written as null, so the list can be shorter than the
    // vector. appendJsonText skips them in the same way.
    if (item) {
      list.push_back(toJson(*item));
    }
  }
  return list;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  // What each byte takes: 0 as it is, 1 an escape, 2 the library (it is not ASCII).
  static constexpr std::array<std::uint8_t, 256> kWritten = [] {
    std::array<std::uint8_t, 256> written{};
    for (std::size_t c = 0; c < 0x20; ++c) {
      written[c] = 1;
    }
    written['"'] = 1;
    written['\\'] = 1;
    // 0x7F stays at 0: it is neither a control character below 0x20 nor outside ASCII, so it is
    // copied unescaped.
    for (std::size_t c = 0x80; c < 0x100; ++c) {
      written[c] = 2;
    }
    return written;
  }();
  // Remembered so that everything written for this string can be taken back if a byte outside
  // ASCII turns up later.
  const std::size_t start = out.size();
  out += '"';
  // Plain characters are copied in runs, not one by one. For a"b the quote at index 1 first
  // flushes the run "a", then writes its escape and sets plain to 2; the append after the loop
  // adds "b".
  std::size_t plain = 0;  // where the characters written as they are begin
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The cast is needed where char is signed: a byte of 0x80 or more would otherwise be a
    // negative number and index outside the table.
    const std::uint8_t written = kWritten[static_cast<unsigned char>(c)];
    if (written == 0) {
      continue;
    }
    if (written == 2) {
      // Other than ASCII: the library's own check of UTF-8, and its replacement of what is not.
      out.resize(start);
      // The whole text is written anew, including its quotes, because the resize dropped what was
      // there. The replace handler puts U+FFFD in place of malformed UTF-8, where the library's
      // default would throw.
      out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
    }
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        static const char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[(c >> 4) & 0xf];
        out += kHex[c & 0xf];
      }
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Three bytes make four characters, rounded up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8
  // characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs of 0 or 1 byte.
  for (; i + 2 < bytes.size(); i += 3) {
    // Packs three bytes into 24 bits and cuts them into four numbers of six bits. "Man" is
    // 0x4D616E, which splits into 19, 22, 5 and 46 and so gives "TWFu". The casts keep bytes from
    // 0x80 up from spreading their sign bit over the others.
    const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                            std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes may be left over; the missing ones count as zero bits and '=' fills the
  // group. "M" gives "TQ==" and "Ma" gives "TWE=".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) {
      n |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    }
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  // Empty text passes and decodes to an empty string, which is not the same as the std::nullopt
  // given for malformed text.
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  const auto value = [](char c) -> int {
    // Searches just the 64 letters, leaving out the array's closing NUL, so that a NUL in the text
    // is not taken for a digit. '=' is not found either and gives -1.
    const char* p = std::find(kAlphabet, kAlphabet + 64, c);
    return p == kAlphabet + 64 ? -1 : static_cast<int>(p - kAlphabet);
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding counts in the last group alone. Anywhere else '=' goes to value() and is refused, as
    // in "AA=A", where the last character is not '=' and pad is therefore 0.
    const int pad = last ? (text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0) : 0;
    int v[4];
    for (int k = 0; k < 4 - pad; ++k) {
      v[k] = value(text[i + k]);
      if (v[k] < 0) {
        return std::nullopt;
      }
    }
    for (int k = 4 - pad; k < 4; ++k) {
      v[k] = 0;
    }
    const std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                            (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    // Bits below the last byte must be zero, so that every byte string has one text.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) {
      // "TQ==" passes, since Q is 16 and 16 << 12 leaves the low 16 bits clear. "TR==" would give
      // the same byte, but R is 17 and leaves 0x1000 there, so it is refused.
      return std::nullopt;
    }
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) {
      out += static_cast<char>((n >> 8) & 0xff);
    }
    if (pad < 1) {
      out += static_cast<char>(n & 0xff);
    }
  }
  return out;
}

const Json& member(const Json& object, const char* name) {
  // Tested apart from the look-up so that a value of the wrong type gets its own message.
  if (!object.is_object()) {
    refuse(std::string("an object with \"") + name + "\" was expected");
  }
  const auto it = object.find(name);
  if (it == object.end()) {
    refuse(std::string("\"") + name + "\" is missing");
  }
  // The reference points into the object and must not outlive it. A member that is null counts as
  // there; callers that allow null test for it themselves.
  return *it;
}

std::uint64_t unsignedFromJson(const Json& json, const char* what) {
  // Parsed numbers of zero or more are stored as unsigned, but a Json built from a signed int is
  // not, so both kinds are accepted. A floating-point value such as 5.0 is refused even though it
  // is whole.
  if (!json.is_number_unsigned() && !(json.is_number_integer() && json.get<std::int64_t>() >= 0)) {
    refuse(std::string(what) + " must be an integer of zero or more");
  }
  return json.get<std::uint64_t>();
}

namespace {

// What textFromJson checks of a string it was given.
const std::string& checkedText(const std::string& text, std::size_t maxBytes, const char* what) {
  // The length comes first, so the scans below run over at most maxBytes bytes.
  if (text.size() > maxBytes) {
    refuse(std::string(what) + " is longer than " + std::to_string(maxBytes) + " bytes");
  }
  // NUL is valid UTF-8 and needs its own test. The namespace text is still found although a
  // parameter has the same name, because a name before :: is not looked up among variables.
  if (!text::isValidUtf8(text) || text.find('\0') != std::string::npos) {
    refuse(std::string(what) + " is not text");
  }
  return text;
}

}  // namespace

std::string textFromJson(const Json& json, std::size_t maxBytes, const char* what) {
  if (!json.is_string()) {
    refuse(std::string(what) + " must be a string");
  }
  // get_ref avoids a copy, so the string is copied only once it has passed the checks.
  return checkedText(json.get_ref<const std::string&>(), maxBytes, what);
}

ItemIdentifier identifierFromJson(const Json& json, const char* what) {
  std::string identifier = textFromJson(json, kMaxIdentifierBytes, what);
  if (identifier.empty()) {
    refuse(std::string(what) + " is empty");
  }
  return identifier;
}

Json bytesToJson(std::string_view bytes) {
  return base64Encode(bytes);
}

std::string bytesFromJson(const Json& json, std::size_t maxBytes, const char* what) {
  if (!json.is_string()) {
    refuse(std::string(what) + " must be a base64 string");
  }
  const auto& text = json.get_ref<const std::string&>();
  // The bound is applied to the encoded length, before any decoding: for a maxBytes of 4096 it is
  // 4098 / 3 * 4 = 5464 characters.
  if (text.size() > (maxBytes + 2) / 3 * 4) {
    refuse(std::string(what) + " is longer than " + std::to_string(maxBytes) + " bytes");
  }
  auto bytes = base64Decode(text);
  if (!bytes) {
    refuse(std::string(what) + " is not base64");
  }
  // The move is explicit because *bytes is not a plain local name, and returning it without the
  // move would copy the string.
  return std::move(*bytes);
}

Json toJson(const ItemVersion& version) {
  return Json{{"content", bytesToJson(version.contentVersion)},
              {"metadata", bytesToJson(version.metadataVersion)}};
}

ItemVersion versionFromJson(const Json& json) {
  // Braces evaluate their parts from left to right, so when both versions are bad the content
  // version is the one reported.
  return ItemVersion{bytesFromJson(member(json, "content"), kMaxVersionBytes, "the content version"),
                     bytesFromJson(member(json, "metadata"), kMaxVersionBytes, "the metadata version")};
}

Error errorFromJson(const Json& json) {
  Error error;
  error.domain = textFromJson(member(json, "domain"), 256, "the error's domain");
  const Json& code = member(json, "code");
  // Unlike a size, an error code may be negative, so being an integer is enough.
  if (!code.is_number_integer()) {
    refuse("the error's code must be an integer");
  }
  error.code = code.get<std::int64_t>();
  // A direct find is fine here because the member() calls above have already refused anything but
  // an object. A missing or null description leaves the field as Error sets it up.
  if (const auto it = json.find("description"); it != json.end() && !it->is_null()) {
    error.description = textFromJson(*it, kMaxTextBytes, "the error's description");
  }
  return error;
}

Json toJson(const Item& item) {
  // These members are written for every item, with empty lists and maps as [] and {}. The optional
  // ones below are left out when they have no value, which itemFromJson reads the same as null.
  Json json{{"identifier", item.itemIdentifier()}, {"parent", item.parentItemIdentifier()},
            {"filename", item.filename()},         {"isUploaded", item.isUploaded()},
            {"isShared", item.isShared()},         {"isSharedByCurrentUser", item.isSharedByCurrentUser()},
            {"decorations", item.decorations()},   {"userInfo", item.userInfo()}};
  if (const auto v = item.contentType()) {
    json["contentType"] = *v;
  }
  if (const auto v = item.documentSize()) {
    json["documentSize"] = *v;
  }
  if (const auto v = item.creationDate()) {
    json["created"] = dateToJson(*v);
  }
  if (const auto v = item.contentModificationDate()) {
    json["modified"] = dateToJson(*v);
  }
  if (const auto v = item.lastUsedDate()) {
    json["lastUsed"] = dateToJson(*v);
  }
  if (const auto v = item.itemVersion()) {
    json["version"] = toJson(*v);
  }
  if (const auto v = item.capabilities()) {
    json["capabilities"] = *v;
  }
  if (const auto v = item.fileSystemFlags()) {
    json["flags"] = *v;
  }
  if (const auto v = item.contentPolicy()) {
    json["contentPolicy"] = static_cast<int>(*v);
  }
  if (const auto v = item.symlinkTargetPath()) {
    json["symlinkTarget"] = *v;
  }
  if (const auto v = item.ownerNameComponents()) {
    json["ownerName"] = *v;
  }
  return json;
}

void refuseUserInfo() {
  refuse("the item's user info must be an object of at most " + std::to_string(kMaxUserInfoKeys) + " keys");
}

void checkUserInfoCount(std::size_t keys) {
  // Exactly kMaxUserInfoKeys keys are still allowed; 257 is the first count refused.
  if (keys > kMaxUserInfoKeys) {
    refuseUserInfo();
  }
}

bool checkUserInfoEntry(const std::string& key, const Json& value) {
  // The value is judged before the key, so an entry that is wrong in both is reported for its
  // value.
  const bool set = boolFromJson(value, "a user-info value");
  checkedText(key, 256, "a user-info key");
  return set;
}

namespace {

// The members of an item that itemFromJson reads, found in one pass over the object (rather than
// by a look-up each); null for those that are not there.
struct ItemMembers {
  // Each pointer leads into the Json given to the constructor, so that Json must stay alive and
  // unchanged while these are in use.
  const Json* identifier = nullptr;
  const Json* parent = nullptr;
  const Json* filename = nullptr;
  const Json* contentType = nullptr;
  const Json* documentSize = nullptr;
  const Json* created = nullptr;
  const Json* modified = nullptr;
  const Json* lastUsed = nullptr;
  const Json* version = nullptr;
  const Json* capabilities = nullptr;
  const Json* flags = nullptr;
  const Json* contentPolicy = nullptr;
  const Json* symlinkTarget = nullptr;
  const Json* isUploaded = nullptr;
  const Json* isShared = nullptr;
  const Json* isSharedByCurrentUser = nullptr;
  const Json* ownerName = nullptr;
  const Json* decorations = nullptr;
  const Json* userInfo = nullptr;

  explicit ItemMembers(const Json& object) {
    // Built once, on first use. Its keys are views of string literals, which live as long as the
    // program. A new member needs both a field and an entry here; without the entry it would look
    // missing in every item.
    static const std::unordered_map<std::string_view, const Json* ItemMembers::*> kMembers = {
        {"identifier", &ItemMembers::identifier},
        {"parent", &ItemMembers::parent},
        {"filename", &ItemMembers::filename},
        {"contentType", &ItemMembers::contentType},
        {"documentSize", &ItemMembers::documentSize},
        {"created", &ItemMembers::created},
        {"modified", &ItemMembers::modified},
        {"lastUsed", &ItemMembers::lastUsed},
        {"version", &ItemMembers::version},
        {"capabilities", &ItemMembers::capabilities},
        {"flags", &ItemMembers::flags},
        {"contentPolicy", &ItemMembers::contentPolicy},
        {"symlinkTarget", &ItemMembers::symlinkTarget},
        {"isUploaded", &ItemMembers::isUploaded},
        {"isShared", &ItemMembers::isShared},
        {"isSharedByCurrentUser", &ItemMembers::isSharedByCurrentUser},
        {"ownerName", &ItemMembers::ownerName},
        {"decorations", &ItemMembers::decorations},
        {"userInfo", &ItemMembers::userInfo},
    };
    // get_ref throws the library's own exception for anything but an object, so the caller has to
    // check the type first. Keys not in the table are passed over without an error.
    for (const auto& [key, value] : object.get_ref<const Json::object_t&>()) {
      if (const auto it = kMembers.find(key); it != kMembers.end()) {
        this->*(it->second) = &value;
      }
    }
  }
};

// As member(): the member that must be there.
const Json& required(const Json* value, const char* name) {
  // Only an absent member is refused here. A null one is passed on, and the reader that gets it
  // refuses it for its type.
  if (value == nullptr) {
    refuse(std::string("\"") + name + "\" is missing");
  }
  return *value;
}

// As optionalMember(): none for a member missing or null.
template <class T>
std::optional<T> optional(const Json* value, const char* name, T (*read)(const Json&, const char*)) {
  if (value == nullptr || value->is_null()) {
    return std::nullopt;
  }
  return read(*value, name);
}

bool present(const Json* value) {
  return value != nullptr && !value->is_null();
}

}  // namespace

std::shared_ptr<const LinkItem> itemFromJson(const Json& json) {
  if (!json.is_object()) {
    refuse("an item must be an object");
  }
  const ItemMembers members(json);
  auto item = std::make_shared<LinkItem>();
  item->identifier = identifierFromJson(required(members.identifier, "identifier"), "the item's identifier");
  item->parent = identifierFromJson(required(members.parent, "parent"), "the item's parent");
  item->name = textFromJson(required(members.filename, "filename"), 255, "the item's name");
  // Runs after textFromJson, so the name quoted in the message is already valid text of at most
  // 255 bytes.
  if (!wire::isPathComponent(item->name)) {
    refuse("the item's name \"" + item->name + "\" is not one path component");
  }
  // The type is spelled out because it cannot be deduced from a lambda; once it is given, the
  // lambda, having no captures, converts to the plain function pointer that optional() takes.
  item->type = optional<std::string>(members.contentType, "contentType", [](const Json& j, const char* what) {
    return textFromJson(j, 256, what);
  });
  item->size = optional<std::int64_t>(members.documentSize, "documentSize", sizeFromJson);
  item->created = optional<Date>(members.created, "created", dateFromJson);
  item->modified = optional<Date>(members.modified, "modified", dateFromJson);
  item->lastUsed = optional<Date>(members.lastUsed, "lastUsed", dateFromJson);
  // versionFromJson takes no name argument and so does not fit optional(); present() makes the
  // same test for missing and null.
  if (present(members.version)) {
    item->version = versionFromJson(*members.version);
  }
  item->itemCapabilities = optional<std::uint64_t>(members.capabilities, "capabilities", unsignedMember);
  item->flags = optional<std::uint64_t>(members.flags, "flags", unsignedMember);
  if (const auto policy = optional<std::uint64_t>(members.contentPolicy, "contentPolicy", unsignedMember)) {
    // Compared as a full 64-bit number before the cast, so a large value cannot be cut down to a
    // valid one. The bound takes this enumerator as the highest: a policy with a larger value
    // would be refused until the bound is moved.
    if (*policy > static_cast<std::uint64_t>(ContentPolicy::DownloadEagerlyAndKeepDownloaded)) {
      refuse("the item's content policy is unknown");
    }
    item->policy = static_cast<ContentPolicy>(*policy);
  }
  item->symlinkTarget = optional<std::string>(
      members.symlinkTarget, "symlinkTarget",
      [](const Json& j, const char* what) { return textFromJson(j, kMaxTextBytes, what); });
  // This and the next two flags test the pointer alone, so the default stands in for a missing
  // member only. A null reaches boolFromJson and is refused, unlike for the optional members
  // above.
  item->uploaded = members.isUploaded ? boolFromJson(*members.isUploaded, "isUploaded") : true;
  item->shared = members.isShared ? boolFromJson(*members.isShared, "isShared") : false;
  item->sharedByCurrentUser = members.isSharedByCurrentUser
                                  ? boolFromJson(*members.isSharedByCurrentUser, "isSharedByCurrentUser")
                                  : false;
  if (present(members.ownerName)) {
    std::vector<std::string> parts;
    for (const auto& part : arrayFromJson(*members.ownerName, "the owner's name")) {
      parts.push_back(textFromJson(part, 256, "a part of the owner's name"));
    }
    // An empty array gives an owner name that is set but has no parts, which is kept apart from no
    // owner name at all.
    item->ownerName = std::move(parts);
  }
  if (present(members.decorations)) {
    for (const auto& decoration : arrayFromJson(*members.decorations, "the decorations")) {
      item->itemDecorations.push_back(textFromJson(decoration, 256, "a decoration"));
    }
  }
  if (present(members.userInfo)) {
    if (!members.userInfo->is_object()) {
      refuseUserInfo();
    }
    // Counted before the loop, so an object with too many keys is refused without any entry being
    // read.
    checkUserInfoCount(members.userInfo->size());
    // The object's keys come in order, each once: every entry goes at the map's end.
    for (const auto& [key, value] : members.userInfo->get_ref<const Json::object_t&>()) {
      item->itemUserInfo.emplace_hint(item->itemUserInfo.end(), key, checkUserInfoEntry(key, value));
    }
  }
  return item;
}

Json toJson(const fileprovider::Request& request) {
  return Json{{"executable", request.requestingExecutable}, {"system", request.isSystemRequest}};
}

fileprovider::Request requestFromJson(const Json& json) {
  fileprovider::Request request;
  // Null stands for a request with no requester given: it is taken as a system request and the
  // executable keeps its default. Any other value must have both members.
  if (json.is_null()) {
    request.isSystemRequest = true;
    return request;
  }
  request.requestingExecutable =
      textFromJson(member(json, "executable"), kMaxTextBytes, "the requesting executable");
  request.isSystemRequest = boolFromJson(member(json, "system"), "system");
  return request;
}

Json toJson(const ItemResult& result) {
  return Json{{"item", result.item ? toJson(*result.item) : Json()},
              {"stillPending", result.stillPending},
              {"shouldFetchContent", result.shouldFetchContent}};
}

ItemResult itemResultFromJson(const Json& json) {
  ItemResult result;
  // The member must be there even when there is no item: null says that none was given, while
  // leaving it out is refused.
  const Json& item = member(json, "item");
  if (!item.is_null()) {
    result.item = itemFromJson(item);
  }
  result.stillPending = unsignedFromJson(member(json, "stillPending"), "stillPending");
  result.shouldFetchContent = boolFromJson(member(json, "shouldFetchContent"), "shouldFetchContent");
  return result;
}

Json toJson(const PageResult& result) {
  return Json{{"items", itemsToJson(result.items)},
              {"nextPage", result.nextPage ? bytesToJson(*result.nextPage) : Json()}};
}

std::string toJsonText(const PageResult& result) {
  // The nested values rely on appending to one string, so this form only supplies an empty one and
  // lets appendJsonText do the work.
  std::string out;
  appendJsonText(out, result);
  return out;
}

void appendJsonText(std::string& out, const PageResult& result) {
  // An item takes some 800 bytes.
  out.reserve(out.size() + 64 + result.items.size() * 1024);
  // "items" goes before "nextPage" because the dump would sort them that way.
  out += "{\"items\":[";
  // A flag decides on the comma, not the index, because null items are skipped: for null, A, B the
  // list must start with A and have one comma, before B.
  bool first = true;
  for (const auto& item : result.items) {
    if (item) {
      if (!first) {
        out += ',';
      }
      first = false;
      appendItem(out, *item);
    }
  }
  out += "],\"nextPage\":";
  if (result.nextPage) {
    appendText(out, base64Encode(*result.nextPage));
  } else {
    out += "null";
  }
  out += '}';
}

PageResult pageResultFromJson(const Json& json) {
  PageResult result;
  result.items = itemsFromJson(member(json, "items"), "the items");
  const Json& next = member(json, "nextPage");
  // Null means that no page follows. An empty string is something else: it decodes to a page token
  // of zero bytes, and nextPage is then set.
  if (!next.is_null()) {
    result.nextPage = bytesFromJson(next, kMaxPageBytes, "the next page");
  }
  return result;
}

Json toJson(const ChangesResult& result) {
  return Json{{"updated", itemsToJson(result.updated)},
              {"deleted", result.deleted},
              {"anchor", bytesToJson(result.anchor)},
              {"moreComing", result.moreComing}};
}

ChangesResult changesResultFromJson(const Json& json) {
  ChangesResult result;
  result.updated = itemsFromJson(member(json, "updated"), "the updated items");
  // The array itself is checked first, then each identifier; a single empty or overlong one
  // refuses the whole result.
  for (const auto& identifier : arrayFromJson(member(json, "deleted"), "the deleted items")) {
    result.deleted.push_back(identifierFromJson(identifier, "a deleted item"));
  }
  // In contrast to nextPage the anchor may not be null, though it may be an empty string.
  result.anchor = bytesFromJson(member(json, "anchor"), kMaxPageBytes, "the anchor");
  result.moreComing = boolFromJson(member(json, "moreComing"), "moreComing");
  return result;
}

}  // namespace kiv::platform::fileprovider::host::link
