/*
 * Converts a listing of paged items to JSON text and back. Writing builds an ordered document from
 * the innermost items outwards, so the keys come out in the order they are assigned. Reading
 * parses without exceptions, then walks the document from the top, checking the kind of each value
 * before taking it. The first fault throws a Refusal carrying its path, which decode alone catches
 * and turns into an empty result and a reason, so callers never see a half-read listing.
 */
#include "shared/mac/enumerationlisting.h"

#include <cstdint>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace kiv::marmo {

namespace {

using Ordered = nlohmann::ordered_json;
using nlohmann::json;

// Why a document is not a listing, with the place of the fault ("pages[2].items[0].inodeId").
struct Refusal {
  std::string reason;
};

// Extends a path by one key: "pages[0]" and "itemCount" give "pages[0].itemCount", while at the
// top level, where the path is empty, the key stands alone.
std::string at(const std::string& where, const char* key) {
  return where.empty() ? std::string(key) : where + "." + key;
}

// Returns a reference into the document, valid only as long as the document lives; decode keeps it
// alive for the whole read.
const json& member(const json& object, const std::string& where, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) {
    throw Refusal{"No value for the key \"" + at(where, key) + "\""};
  }
  return *it;
}

// A negative or fractional number is no unsigned one, and an unsigned one above the largest
// signed value is no signed one.
template <class T>
T number(const json& object, const std::string& where, const char* key) {
  const json& value = member(object, where, key);
  // The parser stores a non-negative whole number as unsigned, and is_number_integer accepts both
  // kinds. A signed field therefore needs the extra upper bound: 9223372036854775807 passes,
  // 9223372036854775808 is refused instead of wrapping to a negative. For an unsigned field, -5
  // and 5.0 both fail the kind test.
  const bool fits = std::is_unsigned_v<T> ? value.is_number_unsigned()
                                          : value.is_number_integer() &&
                                                (!value.is_number_unsigned() ||
                                                 value.get<std::uint64_t>() <= std::uint64_t(INT64_MAX));
  if (!fits) {
    throw Refusal{"The value of \"" + at(where, key) + "\" is not " +
                  (std::is_unsigned_v<T> ? "an unsigned" : "a signed") + " 64-bit integer"};
  }
  return value.get<T>();
}

const json& array(const json& object, const std::string& where, const char* key) {
  const json& value = member(object, where, key);
  if (!value.is_array()) {
    throw Refusal{"The value of \"" + at(where, key) + "\" is not an array"};
  }
  return value;
}

void requireObject(const json& value, const std::string& where) {
  if (!value.is_object()) {
    throw Refusal{(where.empty() ? std::string("The document") : "\"" + where + "\"") + " is not an object"};
  }
}

EnumeratedItems read(const json& document) {
  requireObject(document, "");
  EnumeratedItems listing;
  // The totals and each page's itemCount are taken as written and not compared with the number of
  // pages or items actually read.
  listing.totalItems = number<std::uint64_t>(document, "", "totalItems");
  listing.totalPages = number<std::uint64_t>(document, "", "totalPages");
  const json& pages = array(document, "", "pages");
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const std::string where = "pages[" + std::to_string(p) + "]";
    // Comes before the lookups by key, so that a page of another kind is refused with its own
    // place, such as "pages[2]" is not an object.
    requireObject(pages[p], where);
    PagedItems paged;
    paged.page = number<std::int64_t>(pages[p], where, "page");
    const json& items = array(pages[p], where, "items");
    paged.itemCount = number<std::uint64_t>(pages[p], where, "itemCount");
    paged.items.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::string place = where + ".items[" + std::to_string(i) + "]";
      requireObject(items[i], place);
      const auto inodeId = number<std::uint64_t>(items[i], place, "inodeId");
      const json& name = member(items[i], place, "itemName");
      if (!name.is_string()) {
        throw Refusal{"The value of \"" + place + ".itemName\" is not a text"};
      }
      paged.items.push_back(Item{inodeId, name.get<std::string>()});
    }
    listing.pages.push_back(std::move(paged));
  }
  return listing;
}

}  // namespace

std::string encode(const EnumeratedItems& listing) {
  // Starting from an explicit array makes a listing without pages come out as [] and not as null;
  // the items below are treated the same way.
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

std::optional<EnumeratedItems> decode(const std::string& text, std::string* error) {
  // With exceptions turned off, malformed text yields a discarded value, which has to be tested
  // for before the document is used.
  const json document = json::parse(text, nullptr, false);
  if (document.is_discarded()) {
    if (error != nullptr) {
      *error = "The data is not valid JSON";
    }
    return std::nullopt;
  }
  try {
    return read(document);
  } catch (const Refusal& refusal) {
    if (error != nullptr) {
      *error = refusal.reason;
    }
    return std::nullopt;
  }
}

}  // namespace kiv::marmo
