/*
 * Reads the parts of an application bundle from disk: values from Info.plist, translated text from
 * .strings tables, and paths of resources. A Bundle holds a folder path, and the files are read
 * anew on each call. For translated text, the environment gives the languages, the matching .lproj
 * folder gives the table, and parseStrings chooses between a property list and the text parser.
 * Without a translation, the lookups fall back to Info.plist, a given default or the key itself.
 */
#include "platform/foundation/bundle.h"

#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/foundation/executable.h"

namespace fs = std::filesystem;

namespace kiv::platform {

namespace {

std::optional<std::string> readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream bytes;
  // An empty file gives an empty string, not nullopt, so it still counts as a table that was
  // found.
  bytes << in.rdbuf();
  return bytes.str();
}

// The user's locale as the environment names it, without its encoding or modifier: the first of
// LC_ALL, LC_MESSAGES and LANG that is set; empty when none is.
std::string environmentLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty is passed over like an unset one. A value of de_DE.UTF-8 is
    // cut to de_DE.
    if (value && *value) {
      const std::string locale(value);
      return locale.substr(0, locale.find_first_of(".@"));
    }
  }
  return {};
}

// Languages to look in, most preferred first: the locale's language with and without its
// region, then English and the base localisation.
std::vector<std::string> preferredLanguages() {
  // pt_BR gives pt_BR, pt, en, Base. en_US gives en_US, en, Base, since a repeated language is
  // dropped, and the C locale leaves just en and Base.
  std::vector<std::string> result;
  auto add = [&](std::string lang) {
    if (lang.empty() || lang == "C" || lang == "POSIX") {
      return;
    }
    for (const auto& existing : result) {
      if (existing == lang) {
        return;
      }
    }
    result.push_back(std::move(lang));
  };
  const std::string locale = environmentLocale();
  add(locale);
  add(locale.substr(0, locale.find_first_of("_-")));
  add("en");
  add("Base");
  return result;
}

}  // namespace

// Unlike the list used for lookups, this adds no fallbacks: de_DE gives only de-DE, and an unset
// or C locale gives an empty list.
std::vector<std::string> userPreferredLanguages() {
  std::string locale = environmentLocale();
  if (locale.empty() || locale == "C" || locale == "POSIX") {
    return {};
  }
  std::replace(locale.begin(), locale.end(), '_', '-');
  return {locale};
}

namespace {

// A single-pass parser for the text form of .strings. It only views the text, which must outlive
// it, and pos_ moves forward through every method, so one object serves one parse.
class StringsParser {
 public:
  explicit StringsParser(std::string_view text) : s_(text) {}

  // Reads entries of the form key = value; until the text ends. Any malformed entry, a missing
  // last semicolon included, discards the whole table rather than returning part of it.
  std::optional<Dict> parse() {
    Dict dict;
    for (;;) {
      if (!skipSpace()) {
        return std::nullopt;
      }
      if (pos_ == s_.size()) {
        return dict;
      }
      auto key = token();
      if (!key || !skipSpace()) {
        return std::nullopt;
      }
      // An entry without an equals sign, such as "Cancel";, has its key as its value.
      std::string value = *key;
      if (peek() == '=') {
        ++pos_;
        if (!skipSpace()) {
          return std::nullopt;
        }
        auto v = token();
        if (!v || !skipSpace()) {
          return std::nullopt;
        }
        value = std::move(*v);
      }
      if (peek() != ';') {
        return std::nullopt;
      }
      ++pos_;
      // A key that occurs twice keeps its last value.
      dict[*key] = Value(std::move(value));
    }
  }

 private:
  // Gives NUL at the end of the text, so callers can compare the next character without a bounds
  // check.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

  // Skips blanks and comments; false on an unterminated comment.
  bool skipSpace() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (s_.compare(pos_, 2, "//") == 0) {
        const auto end = s_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? s_.size() : end + 1;
      } else if (s_.compare(pos_, 2, "/*") == 0) {
        const auto end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) {
          return false;
        }
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return true;
  }

  // The slash is allowed, so a//b is one token; two slashes start a comment only where skipSpace
  // meets them, between tokens.
  static bool isBare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '$' || c == ':' || c == '/' || c == '-';
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    return -1;
  }

  // Reads a bare word or a quoted string. An empty bare word is an error, while an empty pair of
  // quotes is a valid empty string.
  std::optional<std::string> token() {
    if (peek() != '"') {
      const size_t start = pos_;
      while (pos_ < s_.size() && isBare(s_[pos_])) {
        ++pos_;
      }
      if (pos_ == start) {
        return std::nullopt;
      }
      return std::string(s_.substr(start, pos_ - start));
    }
    ++pos_;
    // Collected as UTF-16 and converted once at the end, so that two escapes forming a surrogate
    // pair join: \Ud83d\Ude00 becomes the single character U+1F600.
    icu::UnicodeString out;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      if (s_[pos_] != '\\') {
        const size_t start = pos_;
        // Quote and backslash are ASCII and never occur inside a multibyte UTF-8 sequence, so the
        // run handed to ICU is not cut within a character.
        while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\') {
          ++pos_;
        }
        out.append(icu::UnicodeString::fromUTF8(
            icu::StringPiece(s_.data() + start, static_cast<int32_t>(pos_ - start))));
        continue;
      }
      if (++pos_ >= s_.size()) {
        return std::nullopt;
      }
      const char e = s_[pos_++];
      switch (e) {
        case 'n':
          out.append(UChar(u'\n'));
          break;
        case 't':
          out.append(UChar(u'\t'));
          break;
        case 'r':
          out.append(UChar(u'\r'));
          break;
        case 'a':
          out.append(UChar(7));
          break;
        case 'b':
          out.append(UChar(8));
          break;
        case 'f':
          out.append(UChar(12));
          break;
        case 'v':
          out.append(UChar(11));
          break;
        case 'U':
        // Exactly four hex digits are required. \U00e9 adds up as 0, 0, 14, then 14 * 16 + 9 =
        // 233.
        case 'u': {
          int unit = 0;
          for (int i = 0; i < 4; ++i) {
            const int h = pos_ < s_.size() ? hex(s_[pos_]) : -1;
            if (h < 0) {
              return std::nullopt;
            }
            unit = unit * 16 + h;
            ++pos_;
          }
          out.append(static_cast<UChar>(unit));
          break;
        }
        default:
          // This is how an escaped quote or backslash comes to stand for itself.
          out.append(static_cast<UChar>(static_cast<unsigned char>(e)));
      }
    }
    // The text ended before the closing quote.
    if (pos_ >= s_.size()) {
      return std::nullopt;
    }
    ++pos_;
    std::string utf8;
    out.toUTF8String(utf8);
    return utf8;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<Dict> parseStrings(const std::string& bytes) {
  // Property lists are recognised by content, as a .strings file may hold either form under the
  // same name.
  if (bytes.starts_with("bplist") || bytes.find("<plist") != std::string::npos) {
    return parsePlist(bytes);
  }
  std::string text = bytes;
  const bool le = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                  static_cast<unsigned char>(bytes[1]) == 0xFE;
  const bool be = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
                  static_cast<unsigned char>(bytes[1]) == 0xFF;
  if (le || be) {
    icu::UnicodeString wide;
    // Starts after the two-byte mark; an odd last byte is dropped. In little-endian order the
    // bytes 41 00 give lo 0x41 and hi 0, the letter A.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      const auto lo = static_cast<unsigned char>(bytes[le ? i : i + 1]);
      const auto hi = static_cast<unsigned char>(bytes[le ? i + 1 : i]);
      wide.append(static_cast<UChar>(hi << 8 | lo));
    }
    text.clear();
    wide.toUTF8String(text);
  } else if (bytes.starts_with("\xEF\xBB\xBF")) {
    // The mark must go, because the parser takes it neither as blank nor as part of a key and
    // would refuse the table.
    text = bytes.substr(3);
  }
  return StringsParser(text).parse();
}

std::optional<Bundle> Bundle::main() {
  // When set, the variable decides alone: if it names no directory the result is nullopt, without
  // a try at the executable's folder.
  if (const char* env = std::getenv("KIV_MAIN_BUNDLE"); env && *env) {
    return at(env);
  }
  const fs::path exe = executablePath();
  if (exe.empty()) {
    return std::nullopt;
  }
  const fs::path folder = exe.parent_path();
  // An executable at X/Contents/MacOS/tool belongs to bundle X; otherwise its own folder is the
  // bundle.
  if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents") {
    return at(folder.parent_path().parent_path());
  }
  return at(folder);
}

// Only the directory itself is checked, so a Bundle may lack Info.plist or Resources, and the
// other methods must cope with that.
std::optional<Bundle> Bundle::at(const fs::path& path) {
  std::error_code ec;
  if (path.empty() || !fs::is_directory(path, ec)) {
    return std::nullopt;
  }
  return Bundle(path);
}

std::string Bundle::identifier() const {
  const auto id = info("CFBundleIdentifier");
  const std::string* text = id ? id->get<std::string>() : nullptr;
  return text ? *text : std::string();
}

std::optional<Value> Bundle::info(std::string_view key) const {
  const auto dict = readPlist(path_ / "Contents" / "Info.plist");
  if (!dict) {
    return std::nullopt;
  }
  const auto it = dict->find(key);
  if (it == dict->end()) {
    return std::nullopt;
  }
  return it->second;
}

// A table that is missing or does not parse lets the next language try. One that parses but lacks
// the key ends the search, even if the English table has it.
std::optional<std::string> Bundle::lookupStrings(std::string_view table, std::string_view key) const {
  for (const auto& lang : preferredLanguages()) {
    const auto bytes =
        readBytes(path_ / "Contents" / "Resources" / (lang + ".lproj") / (std::string(table) + ".strings"));
    if (!bytes) {
      continue;
    }
    const auto dict = parseStrings(*bytes);
    if (!dict) {
      continue;
    }
    const auto it = dict->find(key);
    if (it != dict->end()) {
      if (const std::string* text = it->second.get<std::string>()) {
        return *text;
      }
    }
    // The most preferred language that has the table decides, as the system does.
    return std::nullopt;
  }
  return std::nullopt;
}

// A translation in InfoPlist.strings wins over the value in Info.plist, which counts only if it is
// text.
std::optional<std::string> Bundle::localizedInfoString(std::string_view key) const {
  if (auto localized = lookupStrings("InfoPlist", key)) {
    return localized;
  }
  const auto value = info(key);
  const std::string* text = value ? value->get<std::string>() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<fs::path> Bundle::resource(std::string_view name, std::string_view extension) const {
  std::string file(name);
  if (!extension.empty()) {
    file += ".";
    file += extension;
  }
  const fs::path candidate = path_ / "Contents" / "Resources" / file;
  std::error_code ec;
  if (fs::exists(candidate, ec)) {
    return candidate;
  }
  return std::nullopt;
}

// An empty table name means Localizable. Without a translation the result is the default value, or
// the key when that is empty too.
std::string Bundle::localizedString(std::string_view key, std::string_view value,
                                    std::string_view table) const {
  if (auto text = lookupStrings(table.empty() ? "Localizable" : table, key)) {
    return *text;
  }
  return std::string(value.empty() ? key : value);
}

std::vector<std::string> Bundle::localizations() const {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing Resources folder sets ec, so the loop never starts and the list is empty. The entry
  // check uses its own error code, so one unreadable entry does not end the listing.
  for (fs::directory_iterator it(path_ / "Contents" / "Resources", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code kind;
    if (it->path().extension() == ".lproj" && it->is_directory(kind)) {
      names.push_back(it->path().stem().string());
    }
  }
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> Bundle::preferredLocalizations() const {
  const auto held = localizations();
  std::vector<std::string> preferred;
  for (const auto& language : preferredLanguages()) {
    if (std::find(held.begin(), held.end(), language) != held.end()) {
      preferred.push_back(language);
      // The system answers the best match alone.
      return preferred;
    }
  }
  // Reached when no preferred language has a folder. The development region is returned without
  // checking that its own folder exists, so the result always has one entry.
  const auto region = info("CFBundleDevelopmentRegion");
  const std::string* text = region ? region->get<std::string>() : nullptr;
  preferred.push_back(text && !text->empty() ? *text : std::string("en"));
  return preferred;
}

}  // namespace kiv::platform
