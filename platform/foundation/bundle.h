// Application bundles: a folder with Contents/Info.plist and Contents/Resources, looked up
// by path, with its information dictionary, resources and localised strings.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/plist.h"

namespace kiv::platform {

class Bundle {
 public:
  // The process's own bundle: $KIV_MAIN_BUNDLE when set (the build tree sets it), else the
  // bundle whose Contents/MacOS holds the executable, else the executable's folder.
  static std::optional<Bundle> main();
  // The bundle at a folder; std::nullopt when no folder is there.
  static std::optional<Bundle> at(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  // CFBundleIdentifier, or empty.
  std::string identifier() const;
  // A key of Contents/Info.plist.
  std::optional<Value> info(std::string_view key) const;
  // A string of the localised information dictionary: InfoPlist.strings of the preferred
  // language over Info.plist.
  std::optional<std::string> localizedInfoString(std::string_view key) const;
  // Contents/Resources/<name>.<extension> when it exists.
  std::optional<std::filesystem::path> resource(std::string_view name, std::string_view extension) const;
  // The translation of `key` in <table>.strings (Localizable when empty) of the preferred
  // language; a missing key gives `value` when not empty, else the key itself.
  std::string localizedString(std::string_view key, std::string_view value, std::string_view table) const;
  // The localisations the bundle holds (its Contents/Resources/<name>.lproj folders), in name order.
  std::vector<std::string> localizations() const;
  // The one of them that the user's languages select best (English before none); the development
  // region (CFBundleDevelopmentRegion, else "en") when the bundle holds none of them.
  std::vector<std::string> preferredLocalizations() const;

 private:
  explicit Bundle(std::filesystem::path path) : path_(std::move(path)) {}
  std::optional<std::string> lookupStrings(std::string_view table, std::string_view key) const;

  std::filesystem::path path_;
};

// The user's preferred languages, most preferred first, as language tags ("de-DE"): the locale
// that LC_ALL, LC_MESSAGES or LANG names; empty for the C or POSIX locale or none.
std::vector<std::string> userPreferredLanguages();

// Parses a .strings file ("key" = "value"; pairs with comments, UTF-8 or UTF-16 with a
// byte-order mark; property-list forms too). std::nullopt when malformed.
std::optional<Dict> parseStrings(const std::string& bytes);

}  // namespace kiv::platform

namespace kp = kiv::platform;
