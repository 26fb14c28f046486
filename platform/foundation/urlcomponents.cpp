/*
 * Splits a URL reference into parts, joins the parts back, and turns a query into decoded name and
 * value items and back again. Parsing first checks every character and escape of the text, then
 * cuts from the outside in: fragment, query, scheme, authority, and what is left is the path. The
 * parts stay percent-encoded, so joining them gives back the parsed text. Decoding waits until the
 * query items are read, after the query has been cut at its separators.
 */
#include "platform/foundation/urlcomponents.h"

#include <cctype>

namespace kiv::platform {
namespace {

// The cast is needed because the ctype functions are undefined for negative values, which a plain
// char can hold for bytes above 0x7F.
bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Call this only for a character that isHex accepts. Both 'A' and 'a' give 0 + 10 = 10.
int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

bool isUnreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

// The characters a URL reference may hold besides "%" escapes.
bool isUrlCharacter(char c) {
  if (isUnreserved(c)) {
    return true;
  }
  constexpr std::string_view reserved = ":/?#[]@!$&'()*+,;=";
  return reserved.find(c) != std::string_view::npos;
}

bool isScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) {
    return false;
  }
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: for "%4", i + 2 and the size are both 2, so this stops
    // before reading past the end.
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
      return std::nullopt;
    }
    // "%C3" gives 12 * 16 + 3 = 195, one raw byte. The result may hold NUL or bytes that are not
    // UTF-8.
    out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
    i += 2;
  }
  return out;
}

void percentEncode(std::string_view text, std::string_view kept, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // An unsigned byte keeps c >> 4 between 0 and 15: 0xC3 gives the indexes 12 and 3, so "%C3". A
  // negative char would index outside kHex.
  for (const unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// A "%" in the text is escaped as well, so encoding a space twice gives "%20" and then "%2520".
std::string percentEncode(std::string_view text) {
  std::string out;
  percentEncode(text, "-._~", out);
  return out;
}

std::optional<UrlComponents> UrlComponents::parse(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
        return std::nullopt;
      }
    } else if (!isUrlCharacter(text[i])) {
      return std::nullopt;
    }
  }
  UrlComponents url;
  std::string_view rest = text;
  // The fragment goes first because it may hold a "?": "a#b?c" has the fragment "b?c" and no
  // query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    auto candidate = rest.substr(0, colon);
    // A colon after a slash belongs to the path, so "a/b:c" has no scheme.
    if (candidate.find('/') == std::string_view::npos && isScheme(candidate)) {
      url.scheme = std::string(candidate);
      rest = rest.substr(colon + 1);
    }
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // The slash stays with the path. The npos case is separate because substr throws for a start
    // past the end.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" divides user from host: "a@b@h" gives the user "a@b" and the host "h".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      url.user = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    // A bracketed host holds colons itself, so the port is looked for only after "]": "[::1]:80"
    // gives "[::1]" and "80".
    if (authority.starts_with('[')) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) {
        return std::nullopt;
      }
      host = authority.substr(0, close + 1);
      auto after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') {
          return std::nullopt;
        }
        url.port = std::string(after.substr(1));
      }
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      url.port = std::string(authority.substr(colon + 1));
    }
    if (url.port) {
      for (char c : *url.port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
          return std::nullopt;
        }
      }
    }
    if (host.find_first_of("[]") != std::string_view::npos && !host.starts_with('[')) {
      return std::nullopt;
    }
    url.host = std::string(host);
  } else if (!url.scheme && rest.find(':') != std::string_view::npos && rest.find(':') < rest.find('/')) {
    // A first segment with a colon would read as a scheme: not a valid reference.
    return std::nullopt;
  }
  url.path = std::string(rest);
  return url;
}

std::string UrlComponents::string() const {
  std::string out;
  if (scheme) {
    out += *scheme + ":";
  }
  if (host) {
    out += "//";
    if (user) {
      out += *user + "@";
    }
    out += *host;
    if (port) {
      out += ":" + *port;
    }
  }
  out += path;
  if (query) {
    out += "?" + *query;
  }
  if (fragment) {
    out += "#" + *fragment;
  }
  return out;
}

std::vector<UrlQueryItem> UrlComponents::queryItems() const {
  std::vector<UrlQueryItem> items;
  if (!query) {
    return items;
  }
  std::string_view rest = *query;
  while (true) {
    auto amp = rest.find('&');
    std::string_view item = rest.substr(0, amp);
    UrlQueryItem parsed;
    auto eq = item.find('=');
    // The item is cut at its first "=" before decoding, so "%3D" stays data: "f%3Dg" becomes
    // "f=g". Text with a malformed escape, possible when the query was set directly, is used as it
    // stands.
    parsed.name = percentDecode(item.substr(0, eq)).value_or(std::string(item.substr(0, eq)));
    if (eq != std::string_view::npos) {
      auto raw = item.substr(eq + 1);
      parsed.value = percentDecode(raw).value_or(std::string(raw));
    }
    items.push_back(std::move(parsed));
    if (amp == std::string_view::npos) {
      break;
    }
    rest = rest.substr(amp + 1);
  }
  return items;
}

std::string encodeQueryItems(const std::vector<UrlQueryItem>& items) {
  // "%" is not kept, so a literal one becomes "%25" and queryItems reads it back as "%".
  static constexpr std::string_view kKept = "-._~!$'()*+,;:@/?";
  const auto encode = [](std::string_view text, std::string& out) { percentEncode(text, kKept, out); };
  std::string query;
  for (const UrlQueryItem& item : items) {
    if (!query.empty()) {
      query += '&';
    }
    encode(item.name, query);
    if (item.value) {
      query += '=';
      encode(*item.value, query);
    }
  }
  return query;
}

}  // namespace kiv::platform
