// The engine's key-value preference store as seen by its users; the database implements it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv {

class Preferences {
 public:
  virtual ~Preferences() = default;

  virtual void setPreference(std::string_view key, std::string_view value) = 0;
  virtual void setPreference(std::string_view key, bool value) = 0;
  // The stored text, or `defaultValue` when the key has none.
  virtual std::string getPreference(std::string_view key, std::string_view defaultValue) const = 0;
  // A one-character text is true unless it is "0"; any text of another length is true.
  virtual bool getPreference(std::string_view key, bool defaultValue) const = 0;
  // No value for a missing key or an empty text; otherwise true only for "1".
  virtual std::optional<bool> getPreference(std::string_view key) const = 0;

  // A string literal would otherwise pick the bool forms.
  void setPreference(std::string_view key, const char* value) { setPreference(key, std::string_view(value)); }
  std::string getPreference(std::string_view key, const char* defaultValue) const {
    return getPreference(key, std::string_view(defaultValue));
  }
};

}  // namespace kiv
