// Accessor of the `preferences` table: the engine's key-value preferences, booleans stored
// as "1" and "0".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv {

namespace io::sqlite {
class db;
}

class PreferencesTable {
 public:
  explicit PreferencesTable(io::sqlite::db& connection) : db_(connection) {}

  void setKeyValue(std::string_view key, std::string_view value);
  void setKeyValue(std::string_view key, bool value);
  // Without this overload a string literal would pick the bool form.
  void setKeyValue(std::string_view key, const char* value) { setKeyValue(key, std::string_view(value)); }

  // The stored text (NULL reads as empty), or `defaultValue` when there is no row.
  std::string getValue(std::string_view key, std::string_view defaultValue) const;
  std::string getValue(std::string_view key, const char* defaultValue) const {
    return getValue(key, std::string_view(defaultValue));
  }
  // A one-character text is true unless it is "0"; any text of another length is true.
  bool getValue(std::string_view key, bool defaultValue) const;
  // No value for a missing row or an empty text; otherwise true only for "1".
  std::optional<bool> getValue(std::string_view key) const;

 private:
  io::sqlite::db& db_;
};

}  // namespace kiv
