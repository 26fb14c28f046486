// Preferences of an application on the current host, for any user (machine-wide: kept in
// sysPath("/Library/Preferences/ByHost/<app>.plist"), written by root and read by everyone) or for
// the current user (~/Library/Preferences/ByHost/<app>.plist).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/plist.h"

namespace kiv::platform::prefs {

enum class User { any, current };

// The value of the key, read afresh from the file; std::nullopt when the key, the file or a
// usable application id is missing, or the file is not one its owner (root for any user) wrote.
std::optional<Value> copyValue(std::string_view key, std::string_view app, User user = User::any);

// Sets the key, or removes it when `value` is empty: under a lock, read-modify-write and an atomic
// replacement readable by all. Throws std::system_error when the store cannot be written (a user
// without the rights of root, say) and std::invalid_argument for an unusable application id.
void setValue(std::string_view key, const std::optional<Value>& value, std::string_view app,
              User user = User::any);

// The file of an application's preferences.
std::string storePath(std::string_view app, User user = User::any);

}  // namespace kiv::platform::prefs

namespace kp = kiv::platform;
