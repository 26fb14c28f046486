/*
 * Reads and writes key-value rows with a fresh statement for each call. The bool overloads go
 * through the text ones, so both forms share the same rows.
 */
#include "tarnel/database/tables/preferencestable.h"

#include "tarnel/database/sqlite.h"

namespace kiv {

void PreferencesTable::setKeyValue(std::string_view key, std::string_view value) {
  io::sqlite::stmt statement(db_, "INSERT OR REPLACE INTO preferences (key, value) VALUES (?, ?)");
  statement.bind().text_ref(1, key).text_ref(2, value);
  statement.step();
}

void PreferencesTable::setKeyValue(std::string_view key, bool value) {
  setKeyValue(key, value ? std::string_view("1") : std::string_view("0"));
}

std::string PreferencesTable::getValue(std::string_view key, std::string_view defaultValue) const {
  io::sqlite::stmt statement(db_, "SELECT value FROM preferences WHERE key=?");
  statement.bind().text_ref(1, key);
  if (statement.step()) {
    return statement.read().text(0);
  }
  return std::string(defaultValue);
}

bool PreferencesTable::getValue(std::string_view key, bool defaultValue) const {
  // The default travels as text, so a missing row takes the same path as a stored one: false
  // becomes "0" and reads back as false.
  const std::string text = getValue(key, defaultValue ? std::string_view("1") : std::string_view("0"));
  if (text.size() == 1) {
    return text[0] != '0';
  }
  return true;
}

std::optional<bool> PreferencesTable::getValue(std::string_view key) const {
  // The empty default folds a missing row and an empty text into one case. A stored "true" gives
  // false here, but true from the overload with a bool default.
  const std::string text = getValue(key, std::string_view());
  if (text.empty()) {
    return std::nullopt;
  }
  return text == "1";
}

}  // namespace kiv
