// The auto-updater's own settings (its defaults, kept by root), its bundle's versions and the user
// at the console.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/defaults/userdefaults.h"
#include "platform/foundation/plist.h"

namespace kiv::au {

inline constexpr const char* kAutoupdaterBundleId = "com.kiv.desktop.autoupdater";
inline constexpr const char* kUserDefaultsUpdateURL = "AutoUpdateOverrideURL";
inline constexpr const char* kUserDefaultsUpdateInterval = "AutoUpdateInterval";
inline constexpr const char* kUserDefaultsDownloadTimeout = "AutoUpdateDownloadTimeout";
inline constexpr const char* kUserDefaultsUpdateTrackName = "AutoUpdateTrack";
inline constexpr const char* kUserDefaultsCachedURL = "cachedLoc";
inline constexpr const char* kUserDefaultsLegacyCachedVersion = "cachedVersion";
inline constexpr const char* kUserDefaultsLegacyCachedIsReq = "cachedVersionIsReq";
// The manifest of the maker's update host; a build may name another with KIV_AU_MANIFEST_URL.
#ifndef KIV_AU_MANIFEST_URL
#define KIV_AU_MANIFEST_URL "https://updates.kiv.invalid/Autoupdate8.json"
#endif
inline constexpr const char* kDefaultManifestURL = KIV_AU_MANIFEST_URL;
// The interval when the stored one is not a positive number of minutes.
inline constexpr std::int64_t kDefaultUpdateIntervalMinutes = 240;

// The running program's versions: CFBundleVersion and CFBundleShortVersionString.
class KQBundle {
 public:
  virtual ~KQBundle() = default;
  virtual std::optional<std::string> version() const = 0;
  virtual std::optional<std::string> shortVersion() const = 0;
};

class KQStandardBundle : public KQBundle {
 public:
  std::optional<std::string> version() const override;
  std::optional<std::string> shortVersion() const override;
};

class KQConsoleUser {
 public:
  // Nobody logged in ("loginwindow" or no one): nullopt.
  static std::optional<std::string> username();
  static std::optional<std::string> homeDirectory();
};

class AUSettings {
 public:
  // The settings' keys with registered defaults.
  static kp::Dict registrationDefaults();

  explicit AUSettings(std::shared_ptr<kp::UserDefaults> defaults);

  std::optional<std::string> getUpdateTrackName() const;
  std::optional<std::string> getUpdateURL() const;
  // 0..99, drawn and stored on first use.
  std::int64_t getRolloutId();
  // An upper-case UUID, made and stored on first use.
  std::string getInstallId();
  // The device identifier, else the install id.
  std::string getDeviceId();
  std::int64_t getFirstCheckDelaySeconds() const;
  // Never 0 or less: a stored interval that is not a positive number of minutes counts as 240.
  std::int64_t getUpdateIntervalSeconds() const;
  double getDownloadTimeout() const;
  // The console user's com.kiv.desktop preferences: a plain file of theirs, not a link, at most
  // 1 MiB; nullopt otherwise.
  std::optional<kp::Dict> currentUserKivPrefs() const;
  // A user's preferences file read that way.
  static std::optional<kp::Dict> readUserPrefsFile(const std::string& path);
  void initializeTrackSetting();
  bool auIsRunning() const;
  void setAUIsRunning(bool running);
  std::optional<std::string> legacyCachedUpdateVersion() const;

  kp::UserDefaults& defaults() { return *defaults_; }

 private:
  std::shared_ptr<kp::UserDefaults> defaults_;
};

}  // namespace kiv::au
