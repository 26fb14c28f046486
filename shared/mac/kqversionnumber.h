// Dotted version strings ("24.3.1", "1.2-beta") read into integer components and compared
// component by component, as the updater, the installer and the menu-bar application do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kiv {

class KQVersionNumber {
 public:
  // Splits at every Unicode punctuation character; each piece reads as its leading integer
  // (0 when it has none, saturated to 32 bits). No text at all gives no components, an empty
  // text one component 0.
  explicit KQVersionNumber(const std::optional<std::string>& text);

  // -1 when this version is older than `other`, 0 when the same, 1 when newer. When the common
  // components are equal the one with more components is newer (1.2 < 1.2.0).
  int compare(const KQVersionNumber& other) const;

  // Whether the text holds white space (Unicode's). Such a text is no version to the updater and
  // the installer: the readers of versions differ on it (this one skips the space before a number,
  // the installer's drops that number), so what one takes for newer the other may take for older.
  static bool hasWhiteSpace(const std::string& text);

  // The first component, 0 when there is none.
  std::int32_t mostSignificantVersionNumber() const;

  const std::string& versionString() const { return versionString_; }
  const std::string& stringValue() const { return versionString_; }
  const std::vector<std::int32_t>& versionNumbers() const { return versionNumbers_; }

 private:
  std::string versionString_;
  std::vector<std::int32_t> versionNumbers_;
};

}  // namespace kiv
