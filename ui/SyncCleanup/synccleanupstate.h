// What the older product's removal does and shows: the mode, read from the user defaults, that
// decides which steps run and how much is shown, and the state that the clean-up window displays,
// with its JSON form as the sync application's test hook sends it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/defaults/userdefaults.h"

namespace kiv::ui {

enum class SyncCleanupMode : std::int64_t {
  disabled = 0,
  uninstallSilent = 1,
  uninstall = 2,
  uninstallSilentWithCleanup = 3,
  uninstallWithCleanup = 4,
  uninstallSilentWithCleanupForTesting = 99,
};

struct SyncCleanupModes {
  // Exactly the six raw values.
  static std::optional<SyncCleanupMode> fromRawValue(std::int64_t rawValue);
  // "SyncUninstallMode" of the defaults; an unknown value is logged and gives uninstallWithCleanup.
  static SyncCleanupMode fromDefaults(const kp::UserDefaults* defaults);
  static std::string_view caseName(SyncCleanupMode mode);
  // The window is shown: disabled, uninstall, uninstallWithCleanup.
  static bool isVisible(SyncCleanupMode mode);
  // The folder clean-up follows the uninstall.
  static bool isCleanup(SyncCleanupMode mode);
};

struct SyncCleanupUIState {
  enum class Identifier {
    none,
    uninstallStart,
    uninstallInProgress,
    uninstallComplete,
    uninstallCompleteNoSyncFolder,
    uninstallError,
    uninstallCompleteSilent,
    cleanupInProgress,
    cleanupInProgressSilent,
    cleanupComplete,
    cleanupCompleteWithLeftovers,
    cleanupRenameFailed,
  };

  Identifier identifier = Identifier::none;
  // The two in-progress states: the percentage, -1 while no figure is known.
  int percent = 0;
  // The two complete states.
  std::int64_t freedBytes = 0;

  static SyncCleanupUIState of(Identifier identifier) { return {identifier, 0, 0}; }
  static SyncCleanupUIState cleanupInProgress(int percent) {
    return {Identifier::cleanupInProgress, percent, 0};
  }
  static SyncCleanupUIState cleanupInProgressSilent(int percent) {
    return {Identifier::cleanupInProgressSilent, percent, 0};
  }
  static SyncCleanupUIState cleanupComplete(std::int64_t bytes) {
    return {Identifier::cleanupComplete, 0, bytes};
  }
  static SyncCleanupUIState cleanupCompleteWithLeftovers(std::int64_t bytes) {
    return {Identifier::cleanupCompleteWithLeftovers, 0, bytes};
  }

  bool hasPercent() const;
  bool hasFreedBytes() const;
  bool operator==(const SyncCleanupUIState& other) const;

  // The same case, whatever the values.
  static bool isSameState(const SyncCleanupUIState& a, const SyncCleanupUIState& b) {
    return a.identifier == b.identifier;
  }
  static std::string_view identifierString(Identifier identifier);
  static std::optional<Identifier> identifierFromString(std::string_view text);

  // {"identifier", "percent" or "freedBytes" where the case has one}; none, with the reason in
  // `error`, for text that is not such an object (never throws).
  static std::optional<SyncCleanupUIState> decode(const std::string& json, std::string* error = nullptr);
  std::string encode() const;
  // As logs show it: "cleanupInProgress(percent: 10)".
  std::string description() const;
};

}  // namespace kiv::ui
