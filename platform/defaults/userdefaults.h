// User defaults: a suite of typed preferences kept as a property list in
// ~/Library/Preferences/<suite>.plist, shared by the processes of one user.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/plist.h"

namespace kiv::platform {

// Values resolve argument over persistent over registered. Reads see another process's writes once the
// file's time stamp or size changes; writes lock the suite, re-read it, change one key and
// replace the file atomically, so concurrent writers of different keys lose nothing.
// Thread-safe.
class UserDefaults {
 public:
  // The defaults of the suite for the current user; nullptr when the name cannot name a
  // suite (empty, ".", "..", or with "/" or NUL in it).
  static std::shared_ptr<UserDefaults> suite(std::string_view name);
  // The defaults an application group shares, kept in the group's container
  // (Library/Preferences/<groupId>.plist there); nullptr when the id cannot name a suite.
  static std::shared_ptr<UserDefaults> groupSuite(std::string_view groupId);
  // The suite named after the main bundle's identifier (the executable's name without one).
  static std::shared_ptr<UserDefaults> standard();
  // The suite of a daemon running as root: sysPath("/var/root/Library/Preferences/<name>.plist");
  // nullptr when the name cannot name a suite.
  static std::shared_ptr<UserDefaults> rootSuite(std::string_view name);

  // The argument domain, shared by every suite of the process: an argument that starts with a
  // dash and is followed by another gives the key (the argument without its first dash) and its
  // string value, so "-product-name X" sets "product-name" and "--product-name X" sets
  // "-product-name". The values are taken as given; the first argument (the program) is skipped.
  // Replaces what an earlier call set. Thread-safe.
  static void setArguments(const std::vector<std::string>& argv);
  static Dict argumentDomain();

  std::optional<Value> object(std::string_view key) const;
  // The value when it is a string.
  std::optional<std::string> string(std::string_view key) const;
  // A number's truth (non-zero), or the text "YES"/"true"/"1"; false otherwise.
  bool boolValue(std::string_view key) const;

  // Throw std::system_error when the file cannot be written.
  void set(std::string_view key, Value value);
  void remove(std::string_view key);

  // Values answered for keys the suite does not hold; kept in this object only.
  void registerDefaults(const Dict& defaults);

  // Every key visible through this object, resolved by precedence.
  Dict dictionaryRepresentation() const;

  const std::string& name() const { return name_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  UserDefaults(std::string name, std::filesystem::path file);
  void reloadIfChanged() const;  // requires mutex_
  void update(std::string_view key, const std::optional<Value>& value);

  const std::string name_;
  const std::filesystem::path file_;
  mutable std::mutex mutex_;  // guards everything below
  mutable Dict persistent_;
  mutable std::optional<std::array<std::int64_t, 3>> loadedStamp_;  // inode, mtime ns, size
  Dict registered_;
};

}  // namespace kiv::platform

namespace kp = kiv::platform;
