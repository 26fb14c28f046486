/*
 * Turns a stored setting into one of six modes, and a clean-up state into JSON or log text and
 * back. The mode lookup has separate fallbacks for a missing, an unreadable and an unknown value.
 * A state is an identifier with at most one meaningful number: hasPercent and hasFreedBytes decide
 * which, and comparison, decoding, encoding and log text all follow them. One name table serves
 * both directions, so decode accepts the names that encode writes.
 */
#include "ui/SyncCleanup/synccleanupstate.h"

#include <array>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "shared/logging/lumlog.h"

namespace kiv::ui {

namespace {

using Identifier = SyncCleanupUIState::Identifier;

// These names are both the JSON form and the log text, so renaming one changes what decode
// accepts. A new identifier needs a row here and a larger array size; without a row it would
// encode as "none" and its own name would be refused.
constexpr std::array<std::pair<Identifier, std::string_view>, 12> kIdentifiers{{
    {Identifier::none, "none"},
    {Identifier::uninstallStart, "uninstallStart"},
    {Identifier::uninstallInProgress, "uninstallInProgress"},
    {Identifier::uninstallComplete, "uninstallComplete"},
    {Identifier::uninstallCompleteNoSyncFolder, "uninstallCompleteNoSyncFolder"},
    {Identifier::uninstallError, "uninstallError"},
    {Identifier::uninstallCompleteSilent, "uninstallCompleteSilent"},
    {Identifier::cleanupInProgress, "cleanupInProgress"},
    {Identifier::cleanupInProgressSilent, "cleanupInProgressSilent"},
    {Identifier::cleanupComplete, "cleanupComplete"},
    {Identifier::cleanupCompleteWithLeftovers, "cleanupCompleteWithLeftovers"},
    {Identifier::cleanupRenameFailed, "cleanupRenameFailed"},
}};

}  // namespace

// The values are listed because they are not contiguous: 99 is accepted, 5 to 98 are not. A plain
// cast would turn 7 into a mode that matches no case elsewhere. A new mode must be added here too,
// or its stored number counts as unknown.
std::optional<SyncCleanupMode> SyncCleanupModes::fromRawValue(std::int64_t rawValue) {
  switch (rawValue) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 99:
      return static_cast<SyncCleanupMode>(rawValue);
    default:
      return std::nullopt;
  }
}

SyncCleanupMode SyncCleanupModes::fromDefaults(const kp::UserDefaults* defaults) {
  LUM_LOG_INFO << "fromDefaults";
  // This start value stands when there are no defaults or the key is missing, so absence means 4,
  // while a value that cannot be read becomes 0 further down.
  std::int64_t value = static_cast<std::int64_t>(SyncCleanupMode::uninstallWithCleanup);
  if (const auto stored = defaults ? defaults->object("SyncUninstallMode") : std::nullopt) {
    if (const auto* n = stored->get<std::int64_t>()) {
      value = *n;
    } else if (const auto* d = stored->get<double>()) {
      // The cast drops the fraction, so 3.9 selects mode 3.
      value = static_cast<std::int64_t>(*d);
    } else if (const auto* text = stored->get<std::string>()) {
      try {
        // Parsing stops at the first character that is not part of the number, so "3x" gives 3.
        // Text such as "abc", or a number too large for the type, throws and ends as 0.
        value = std::stoll(*text);
      } catch (const std::exception&) {
        value = 0;
      }
    } else {
      value = 0;
    }
  }
  // The 0 set for unreadable input is itself a valid mode, so it returns disabled here without a
  // warning. A readable but unlisted number such as 7 goes on to the warning.
  if (const auto mode = fromRawValue(value)) {
    return *mode;
  }
  LUM_LOG_WARNING << "Unknown value " << value << ", defaulting to "
                  << "uninstallWithCleanup";
  return SyncCleanupMode::uninstallWithCleanup;
}

std::string_view SyncCleanupModes::caseName(SyncCleanupMode mode) {
  switch (mode) {
    case SyncCleanupMode::disabled:
      return "disabled";
    case SyncCleanupMode::uninstallSilent:
      return "uninstallSilent";
    case SyncCleanupMode::uninstall:
      return "uninstall";
    case SyncCleanupMode::uninstallSilentWithCleanup:
      return "uninstallSilentWithCleanup";
    case SyncCleanupMode::uninstallWithCleanup:
      return "uninstallWithCleanup";
    case SyncCleanupMode::uninstallSilentWithCleanupForTesting:
      return "uninstallSilentWithCleanupForTesting";
  }
  return "uninstallWithCleanup";
}

bool SyncCleanupModes::isVisible(SyncCleanupMode mode) {
  return mode == SyncCleanupMode::disabled || mode == SyncCleanupMode::uninstall ||
         mode == SyncCleanupMode::uninstallWithCleanup;
}

// The testing mode counts as a clean-up although isVisible is false for it, so 99 behaves like 3
// in both predicates.
bool SyncCleanupModes::isCleanup(SyncCleanupMode mode) {
  return mode == SyncCleanupMode::uninstallSilentWithCleanup ||
         mode == SyncCleanupMode::uninstallWithCleanup ||
         mode == SyncCleanupMode::uninstallSilentWithCleanupForTesting;
}

bool SyncCleanupUIState::hasPercent() const {
  return identifier == Identifier::cleanupInProgress || identifier == Identifier::cleanupInProgressSilent;
}

bool SyncCleanupUIState::hasFreedBytes() const {
  return identifier == Identifier::cleanupComplete || identifier == Identifier::cleanupCompleteWithLeftovers;
}

// A number that the identifier does not use is ignored: two uninstallStart states with percent 0
// and 5 are equal, two cleanupInProgress states with those values are not.
bool SyncCleanupUIState::operator==(const SyncCleanupUIState& other) const {
  return identifier == other.identifier && (!hasPercent() || percent == other.percent) &&
         (!hasFreedBytes() || freedBytes == other.freedBytes);
}

std::string_view SyncCleanupUIState::identifierString(Identifier identifier) {
  for (const auto& [id, text] : kIdentifiers) {
    if (id == identifier) {
      return text;
    }
  }
  return "none";
}

std::optional<Identifier> SyncCleanupUIState::identifierFromString(std::string_view text) {
  for (const auto& [id, name] : kIdentifiers) {
    if (name == text) {
      return id;
    }
  }
  return std::nullopt;
}

// The identifier is checked first because it decides which number is required. Other keys are
// ignored, so a percent beside "uninstallStart" is dropped. On success `error` keeps its old
// content, so only the returned value tells the outcome.
std::optional<SyncCleanupUIState> SyncCleanupUIState::decode(const std::string& json, std::string* error) {
  const auto fail = [&](std::string why) -> std::optional<SyncCleanupUIState> {
    if (error) {
      *error = std::move(why);
    }
    return std::nullopt;
  };
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // fails the next check.
  const auto value = nlohmann::json::parse(json, nullptr, false);
  if (!value.is_object()) {
    return fail("not a JSON object");
  }
  const auto name = value.find("identifier");
  if (name == value.end() || !name->is_string()) {
    return fail("no identifier");
  }
  const auto id = identifierFromString(name->get<std::string>());
  if (!id) {
    return fail("unknown identifier " + name->get<std::string>());
  }
  SyncCleanupUIState state = of(*id);
  if (state.hasPercent()) {
    const auto percent = value.find("percent");
    // Large unsigned numbers need their own comparison: 18446744073709551615 read as a signed
    // 64-bit value would be -1 and pass the signed limits. A fraction such as 10.0 is not an
    // integer here and is refused.
    if (percent == value.end() || !percent->is_number_integer() ||
        percent->get<std::int64_t>() < std::numeric_limits<int>::min() ||
        (percent->is_number_unsigned() && percent->get<std::uint64_t>() > std::numeric_limits<int>::max()) ||
        percent->get<std::int64_t>() > std::numeric_limits<int>::max()) {
      return fail("no integer percent");
    }
    state.percent = static_cast<int>(percent->get<std::int64_t>());
  }
  if (state.hasFreedBytes()) {
    const auto bytes = value.find("freedBytes");
    if (bytes == value.end() || !bytes->is_number_integer() ||
        (bytes->is_number_unsigned() &&
         bytes->get<std::uint64_t>() >
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
      return fail("no 64-bit integer freedBytes");
    }
    state.freedBytes = bytes->get<std::int64_t>();
  }
  return state;
}

std::string SyncCleanupUIState::encode() const {
  nlohmann::json value{{"identifier", identifierString(identifier)}};
  if (hasPercent()) {
    value["percent"] = percent;
  }
  if (hasFreedBytes()) {
    value["freedBytes"] = freedBytes;
  }
  return value.dump();
}

std::string SyncCleanupUIState::description() const {
  std::string text(identifierString(identifier));
  if (hasPercent()) {
    text += "(percent: " + std::to_string(percent) + ")";
  }
  if (hasFreedBytes()) {
    text += "(freedBytes: " + std::to_string(freedBytes) + ")";
  }
  return text;
}

}  // namespace kiv::ui
