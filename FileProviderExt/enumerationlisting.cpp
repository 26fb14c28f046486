/*
 * Turns an enumeration listing into indented JSON text and back. Encoding walks pages and their
 * items and writes the members in a fixed order; decoding reads the same members through two typed
 * lookups and builds the listing step by step. Decoding is all or nothing: the first missing or
 * wrongly typed member, at whichever level, gives no listing rather than a partial one. Members it
 * does not know are ignored.
 */
#include "FileProviderExt/enumerationlisting.h"

#include <nlohmann/json.hpp>

namespace kiv::extension::marmo {

namespace {

using Ordered = nlohmann::ordered_json;
using nlohmann::json;

// The member as T, or none when it is missing or of another kind (a negative or fractional
// number is no unsigned one).
template <class T>
std::optional<T> member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) {
    return std::nullopt;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    // Kinds are matched strictly, without conversion: the text "5" is not taken for a number, nor
    // 5 for a string.
    return it->is_string() ? std::make_optional(it->get<std::string>()) : std::nullopt;
  } else if constexpr (std::is_unsigned_v<T>) {
    // The parser stores a non-negative integer as unsigned, so 5 passes while -5 and 5.0 give
    // none.
    return it->is_number_unsigned() ? std::make_optional(it->get<T>()) : std::nullopt;
  } else {
    // Accepts both signed and unsigned storage, which a page marker needs: 0 is parsed as unsigned
    // and -1 as signed.
    return it->is_number_integer() ? std::make_optional(it->get<T>()) : std::nullopt;
  }
}

// The pointer leads into the object passed in and is valid only as long as that document lives.
// Null stands for a missing member as well as for one that is no array.
const json* array(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

std::string encode(const EnumeratedItems& listing) {
  // The ordered variant keeps members in the order they are inserted; the plain json type would
  // sort them by name.
  Ordered pages = Ordered::array();
  for (const auto& page : listing.pages) {
    Ordered items = Ordered::array();
    for (const auto& item : page.items) {
      Ordered entry = Ordered::object();
      entry["inodeId"] = item.inodeId;
      entry["itemName"] = item.itemName;
      items.push_back(std::move(entry));
    }
    Ordered entry = Ordered::object();
    entry["page"] = page.page;
    entry["items"] = std::move(items);
    entry["itemCount"] = page.itemCount;
    pages.push_back(std::move(entry));
  }
  Ordered document = Ordered::object();
  document["totalItems"] = listing.totalItems;
  document["totalPages"] = listing.totalPages;
  document["pages"] = std::move(pages);
  // A name that is not valid UTF-8 is written with replacement characters rather than failing.
  return document.dump(2, ' ', false, Ordered::error_handler_t::replace);
}

std::optional<EnumeratedItems> decode(const std::string& text) {
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // test turns into no listing.
  const json document = json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    return std::nullopt;
  }
  EnumeratedItems listing;
  const auto totalItems = member<std::uint64_t>(document, "totalItems");
  const auto totalPages = member<std::uint64_t>(document, "totalPages");
  const json* pages = array(document, "pages");
  // An empty pages array passes, since its pointer is not null; only a missing or wrongly typed
  // one is refused.
  if (!totalItems || !totalPages || !pages) {
    return std::nullopt;
  }
  listing.totalItems = *totalItems;
  listing.totalPages = *totalPages;
  for (const auto& page : *pages) {
    if (!page.is_object()) {
      return std::nullopt;
    }
    const auto marker = member<std::int64_t>(page, "page");
    const json* items = array(page, "items");
    const auto itemCount = member<std::uint64_t>(page, "itemCount");
    if (!marker || !items || !itemCount) {
      return std::nullopt;
    }
    PagedItems paged{*marker, {}, *itemCount};
    for (const auto& item : *items) {
      if (!item.is_object()) {
        return std::nullopt;
      }
      const auto inodeId = member<std::uint64_t>(item, "inodeId");
      const auto itemName = member<std::string>(item, "itemName");
      if (!inodeId || !itemName) {
        return std::nullopt;
      }
      paged.items.push_back(Item{*inodeId, *itemName});
    }
    listing.pages.push_back(std::move(paged));
  }
  return listing;
}

}  // namespace kiv::extension::marmo
