#include "platform/fileprovider/host/reporteditem.h"

#include <charconv>

#include "platform/fileprovider/host/linkcodec.h"
#include "platform/foundation/uti.h"

namespace kiv::platform::fileprovider::host {

std::string encodeBase64(std::string_view bytes) {
  return link::base64Encode(bytes);
}

std::optional<std::string> decodeBase64(std::string_view text) {
  return link::base64Decode(text);
}

std::string describeMarker(const std::string& bytes) {
  if (bytes.size() == 8) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
      value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    }
    return std::to_string(static_cast<std::int64_t>(value));
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text = "0x";
  for (unsigned char c : bytes) {
    text += kHex[c >> 4];
    text += kHex[c & 15];
  }
  return text;
}

namespace {

using wire::Json;

constexpr char kListNotAnArray[] = "refused a list of items that is not an array";

bool isRoot(const Json& item) {
  const auto id = item.find("identifier");
  return id != item.end() && id->is_string() &&
         id->get_ref<const std::string&>() == kRootContainerItemIdentifier;
}

// reportedItem's checks and record. `json` holds the item's members but for its user info, which
// a reader that took the item's members as they came checked already (`userInfoRefusal`: why it
// refused it); `reported()` gives the item's text.
template <class Reported>
std::optional<ReportedItem> checkedItem(const Json& json, const std::optional<std::string>& userInfoRefusal,
                                        Reported reported, std::string& why) {
  std::shared_ptr<const link::LinkItem> checked;
  try {
    checked = link::itemFromJson(json);
  } catch (const link::CodecError& e) {
    why = e.what();
    return std::nullopt;
  }
  if (userInfoRefusal) {
    why = *userInfoRefusal;
    return std::nullopt;
  }
  if (checked->identifier == checked->parent) {
    why = "the item " + checked->identifier + " is its own parent";
    return std::nullopt;
  }
  ReportedItem item;
  item.identifier = checked->identifier;
  item.parent = checked->parent;
  item.filename = checked->name;
  item.folder = checked->type.value_or("") == uti::kFolder;
  item.package = !item.folder && checked->type && uti::conformsTo(*checked->type, uti::kPackage);
  item.version = checked->version;
  item.policy = checked->policy;
  // 0 is the engine's word for a time it does not know.
  if (checked->modified && secondsSince1970(*checked->modified) > 0) {
    item.modified = secondsSince1970(*checked->modified);
  }
  item.reported = reported();
  return item;
}

// The next page as reportedPage reads it from the value of "nextPage" (null: none).
void takeNextPage(ReportedPage& page, const Json& next) {
  if (next.is_null()) {
    return;
  }
  page.next = next.is_string() ? decodeBase64(next.get_ref<const std::string&>()) : std::nullopt;
  page.malformedNext = !page.next;
}

// The SAX reader of readPageMessage: the message's events, checked for its form as they come.
// Each item's members but its user info become a small JSON object for the item's checks; its
// user info is checked entry by entry; and its text is written again as dump() writes it, which
// in this form is the text the item came as. Anything out of the form stops the reading.
class PageReader {
 public:
  std::optional<PageMessage> take() {
    if (!done_ || !id_ || !sawResult_) {
      return std::nullopt;
    }
    if (page_.malformedNext) {
      // As reportedPage, which reads no items then.
      page_.items.clear();
      page_.refusals.clear();
    }
    return PageMessage{*id_, std::move(page_)};
  }

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool value) { return scalar(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return scalar(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return scalar(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return scalar(Json(value)); }
  bool string(Json::string_t& value) { return scalar(Json(std::move(value))); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return start(true); }
  bool start_array(std::size_t) { return start(false); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool key(Json::string_t& key) {
    Frame& frame = frames_.back();
    // The member before is the last key seen.
    if (!frame.first && key <= frame.key) {
      return false;  // out of order, or twice
    }
    if (inItem()) {
      text_ += frame.first ? "" : ",";
      link::appendJsonString(text_, key);
      text_ += ':';
    }
    frame.first = false;
    switch (frame.kind) {
      case Kind::Message:
        // {"id": ..., "result": ...} and nothing else.
        if ((key == "id" && !id_) || (key == "result" && id_)) {
          frame.key = std::move(key);
          return true;
        }
        return false;
      case Kind::Result:
      case Kind::Item:
      case Kind::UserInfo:
      case Kind::Value:
        frame.key = std::move(key);
        return true;
      case Kind::Items:
        return false;
    }
    return false;
  }

 private:
  enum class Kind { Message, Result, Items, Item, UserInfo, Value };
  struct Frame {
    Kind kind = Kind::Value;
    bool object = true;
    bool first = true;  // no member or element yet
    std::string key;    // the last member's, whose value comes next
    // An item's members; a value's JSON while it is built (null for one only written).
    Json json;
    bool build = false;
    // A user info's entries so far and why the first refused one was refused.
    std::size_t entries = 0;
    std::optional<std::string> refusal;
  };

  static Frame frameOf(Kind kind, bool object) {
    Frame frame;
    frame.kind = kind;
    frame.object = object;
    return frame;
  }

  bool inItem() const { return itemDepth_ > 0; }

  // Before a value inside an item: the comma between array elements.
  void elementText() {
    Frame& frame = frames_.back();
    if (!frame.object) {
      text_ += frame.first ? "" : ",";
      frame.first = false;
    }
  }

  static void appendScalar(std::string& out, const Json& value) {
    char digits[24];
    switch (value.type()) {
      case Json::value_t::string:
        link::appendJsonString(out, value.get_ref<const std::string&>());
        return;
      case Json::value_t::number_integer:
        out.append(digits, std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>()).ptr);
        return;
      case Json::value_t::number_unsigned:
        out.append(digits, std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>()).ptr);
        return;
      case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::null:
        out += "null";
        return;
      default:
        out += value.dump();
    }
  }

  // A member of an object whose keys come in order.
  static void addMember(Json& object, const std::string& key, Json value) {
    auto& members = object.get_ref<Json::object_t&>();
    members.emplace_hint(members.end(), key, std::move(value));
  }

  bool scalar(Json value) {
    if (frames_.empty()) {
      return false;
    }
    if (inItem()) {
      elementText();
      appendScalar(text_, value);
    }
    Frame& frame = frames_.back();
    switch (frame.kind) {
      case Kind::Message:
        if (frame.key == "id" && !id_ && value.is_number_unsigned()) {
          id_ = value.get<std::uint64_t>();
          return true;
        }
        return false;
      case Kind::Result:
        if (frame.key == "items") {
          page_.refusals.push_back(kListNotAnArray);
        } else if (frame.key == "nextPage") {
          takeNextPage(page_, value);
        }
        return true;
      case Kind::Items: {
        std::string why;
        // What reportedItem refuses of a value that is not an object.
        checkedItem(
            value, std::nullopt, [] { return std::string(); }, why);
        page_.refusals.push_back("refused an item: " + why);
        return true;
      }
      case Kind::Item:
        if (frame.key == "userInfo") {
          if (!value.is_null()) {
            frame.refusal = userInfoRefusal();
          }
        } else {
          addMember(frame.json, frame.key, std::move(value));
        }
        return true;
      case Kind::UserInfo:
        entry(frame, value);
        return true;
      case Kind::Value:
        if (frame.build) {
          if (frame.object) {
            addMember(frame.json, frame.key, std::move(value));
          } else {
            frame.json.push_back(std::move(value));
          }
        }
        return true;
    }
    return false;
  }

  bool start(bool object) {
    if (++depth_ > wire::kMaxNestingDepth) {
      return false;
    }
    if (frames_.empty()) {
      if (!object) {
        return false;
      }
      frames_.push_back(frameOf(Kind::Message, true));
      return true;
    }
    if (inItem()) {
      elementText();
      text_ += object ? '{' : '[';
    }
    Frame& parent = frames_.back();
    Frame frame = frameOf(Kind::Value, object);
    switch (parent.kind) {
      case Kind::Message:
        if (parent.key != "result" || !object) {
          return false;
        }
        frame.kind = Kind::Result;
        break;
      case Kind::Result:
        if (parent.key == "items") {
          if (object) {
            page_.refusals.push_back(kListNotAnArray);
          } else {
            frame.kind = Kind::Items;
          }
        } else if (parent.key == "nextPage") {
          page_.malformedNext = true;
        }
        break;
      case Kind::Items:
        if (object) {
          frame.kind = Kind::Item;
          frame.json = Json::object();
          ++itemDepth_;
          text_.clear();
          text_ += '{';
        } else {
          std::string why;
          checkedItem(
              Json::array(), std::nullopt, [] { return std::string(); }, why);
          page_.refusals.push_back("refused an item: " + why);
        }
        break;
      case Kind::Item:
        if (parent.key == "userInfo") {
          if (object) {
            frame.kind = Kind::UserInfo;
          } else {
            parent.refusal = userInfoRefusal();
          }
        } else {
          // The item's checks look into its versions and lists; its other members only count.
          frame.build = true;
          frame.json = object ? Json::object() : Json::array();
        }
        break;
      case Kind::UserInfo:
        // Its value is no boolean: all that the check needs to know.
        entry(parent, object ? Json::object() : Json::array());
        break;
      case Kind::Value:
        if (parent.build) {
          frame.build = true;
          frame.json = object ? Json::object() : Json::array();
        }
        break;
    }
    frames_.push_back(std::move(frame));
    return true;
  }

  bool end() {
    --depth_;
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (inItem()) {
      text_ += frame.object ? '}' : ']';
    }
    if (frames_.empty()) {
      done_ = true;
      return true;
    }
    Frame& parent = frames_.back();
    switch (frame.kind) {
      case Kind::Item:
        --itemDepth_;
        endItem(frame);
        break;
      case Kind::UserInfo:
        if (frame.entries > link::kMaxUserInfoKeys) {
          parent.refusal = userInfoRefusal();
        } else {
          parent.refusal = std::move(frame.refusal);
        }
        break;
      case Kind::Value:
        if (frame.build) {
          if (parent.object) {
            addMember(parent.json, parent.key, std::move(frame.json));
          } else {
            parent.json.push_back(std::move(frame.json));
          }
        }
        break;
      case Kind::Result:
        sawResult_ = true;
        break;
      case Kind::Message:
      case Kind::Items:
        break;
    }
    return true;
  }

  void endItem(Frame& item) {
    if (isRoot(item.json)) {
      return;
    }
    std::string why;
    if (auto checked = checkedItem(
            item.json, item.refusal, [&] { return std::move(text_); }, why)) {
      page_.items.push_back(std::move(*checked));
    } else {
      page_.refusals.push_back("refused an item: " + why);
    }
  }

  // An entry of a user info, checked in its turn while none was refused.
  static void entry(Frame& userInfo, const Json& value) {
    ++userInfo.entries;
    if (userInfo.refusal) {
      return;
    }
    try {
      link::checkUserInfoEntry(userInfo.key, value);
    } catch (const link::CodecError& e) {
      userInfo.refusal = e.what();
    }
  }

  static std::string userInfoRefusal() {
    try {
      link::refuseUserInfo();
    } catch (const link::CodecError& e) {
      return e.what();
    }
  }

  std::vector<Frame> frames_;
  int depth_ = 0;
  int itemDepth_ = 0;
  std::string text_;  // the text of the item being read
  std::optional<std::uint64_t> id_;
  ReportedPage page_;
  bool sawResult_ = false;
  bool done_ = false;
};

}  // namespace

std::optional<ReportedItem> reportedItem(const wire::Json& json, std::string& why) {
  return checkedItem(
      json, std::nullopt, [&] { return json.dump(); }, why);
}

std::vector<ReportedItem> reportedItems(const wire::Json& list, std::vector<std::string>& refusals) {
  std::vector<ReportedItem> items;
  if (!list.is_array()) {
    refusals.push_back(kListNotAnArray);
    return items;
  }
  for (const auto& json : list) {
    // The root is the domain's folder itself, never an item in it; an extension may list it.
    if (isRoot(json)) {
      continue;
    }
    std::string why;
    if (auto item = reportedItem(json, why)) {
      items.push_back(std::move(*item));
    } else {
      refusals.push_back("refused an item: " + why);
    }
  }
  return items;
}

ReportedPage reportedPage(const wire::Json& result) {
  ReportedPage page;
  if (result.is_object()) {
    if (const auto next = result.find("nextPage"); next != result.end()) {
      takeNextPage(page, *next);
      if (page.malformedNext) {
        return page;
      }
    }
    if (const auto items = result.find("items"); items != result.end()) {
      page.items = reportedItems(*items, page.refusals);
    }
  }
  return page;
}

std::optional<std::uint64_t> pageMessageId(std::string_view text) {
  constexpr std::string_view kStart = "{\"id\":";
  if (text.substr(0, kStart.size()) != kStart) {
    return std::nullopt;
  }
  std::uint64_t id = 0;
  const char* begin = text.data() + kStart.size();
  const char* end = text.data() + text.size();
  const auto [after, error] = std::from_chars(begin, end, id);
  if (error != std::errc() || after == begin || (*begin == '0' && after - begin > 1) ||
      std::string_view(after, static_cast<std::size_t>(end - after)).substr(0, 10) != ",\"result\":") {
    return std::nullopt;
  }
  return id;
}

std::optional<PageMessage> readPageMessage(std::string_view text) {
  if (!pageMessageId(text)) {
    return std::nullopt;
  }
  PageReader reader;
  if (!Json::sax_parse(text, &reader)) {
    return std::nullopt;
  }
  return reader.take();
}

}  // namespace kiv::platform::fileprovider::host
