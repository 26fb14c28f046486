// Absolute and relative URL references split into their parts (RFC 3986), with the query's
// name=value items, so that code can check or rewrite one part and put the text back together.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::platform {

struct UrlQueryItem {
  std::string name;                  // percent-decoded
  std::optional<std::string> value;  // percent-decoded; nothing when the item has no "="
};

// Every part is kept as written (percent-encoded); string() joins them back unchanged.
struct UrlComponents {
  std::optional<std::string> scheme;
  std::optional<std::string> user;  // with its ":password" when one was written
  std::optional<std::string> host;  // present whenever the reference has an authority ("//")
  std::optional<std::string> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // std::nullopt when the text is not a URL reference: characters outside the URL set
  // (spaces, controls, non-ASCII), a malformed percent escape, or a port that is not digits.
  static std::optional<UrlComponents> parse(std::string_view text);

  std::string string() const;
  // The query's items in order; empty when there is no query.
  std::vector<UrlQueryItem> queryItems() const;
};

// Decodes %XX escapes; std::nullopt for a malformed escape.
std::optional<std::string> percentDecode(std::string_view text);
// Escapes every byte but the unreserved characters (letters, digits, "-._~").
std::string percentEncode(std::string_view text);
// Escapes every byte but ASCII letters, digits and the characters in `kept`; appends to `out`.
void percentEncode(std::string_view text, std::string_view kept, std::string& out);
// The items as a query's text, as URL components join them: in each name and value every byte
// outside the query's character set is escaped, and so are "&", "=" and "#", so that no value
// can add an item; "+" stays as it is. An item without a value is written without "=".
std::string encodeQueryItems(const std::vector<UrlQueryItem>& items);

}  // namespace kiv::platform

namespace kp = kiv::platform;
