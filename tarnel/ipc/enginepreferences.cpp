#include "tarnel/ipc/enginepreferences.h"

#include <array>
#include <charconv>
#include <cstdint>

#include "tarnel/fpe/drive/dbmismatchchecker.h"
#include "tarnel/fpe/manager/fpe/fpereuploadeditemstracker.h"
#include "tarnel/fpe/startup/contentpolicymigrator.h"

namespace kiv::enginepreferences {
namespace {

// The keys that their owners keep file-local are spelled here as those owners write them.
constexpr std::array<std::string_view, 23> kEngineOwnedKeys = {
    "databaseId",
    ContentPolicyMigrator::kMigratedToContentPolicyKey,
    DBMismatchChecker::kMismatchDetectedPreference,
    FpeReuploadedItemsTracker::kReuploaderDetectedKey,
    FpeReuploadedItemsTracker::kAggressiveReuploaderDetectedKey,
    FpeReuploadedItemsTracker::kDeletionGapReuploaderDetectedKey,
    // Folded into the regular reuploader key by a database migration.
    "extendedReuploaderDetected",
    kMfoEnabled,
    kSingleFileMFOEnabled,
    kFpeRemoteWinsFolderMergingEnabled,
    kHideUnhideEnabled,
    kSendToKivSignEnabled,
    kAskKivAIEnabled,
    kSummarizeWithKivAIEnabled,
    kUsmEnabled,
    kOpenInClaudeEnabled,
    kOpenInCursorEnabled,
    kOpenInCodexEnabled,
    kSpotlightSearchIntegrationEnabled,
    kMacKnownFolderRedirectionEnabled,
    kKnownFolderRedirectionClaimActive,
    kKnownFolderRedirectionParentInodeId,
    kKnownFolderRedirectionRemoteDeleteReleaseInodeId,
};

}  // namespace

InodeId parseInodeIdText(std::string_view text) {
  std::uint64_t value = 0;
  const char* const end = text.data() + text.size();
  // from_chars accepts no leading '+' or blank; a leading '-' is refused for an unsigned type.
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) {
    KIV_THROW(MalformedInodeIdPreferenceException() << exceptionExceptionMessage(std::string(text)));
  }
  return InodeId(value);
}

bool isEngineOwnedKey(std::string_view key) {
  for (const std::string_view owned : kEngineOwnedKeys) {
    if (key == owned) {
      return true;
    }
  }
  return false;
}

}  // namespace kiv::enginepreferences
