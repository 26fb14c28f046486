// The engine database preferences that the two IPC channels share, and which preference keys
// belong to the engine rather than to the extension.
#pragma once

#include <string>
#include <string_view>

#include "tarnel/runtime/exception/baseexception.h"
#include "tarnel/runtime/inodeid.h"

namespace kiv::enginepreferences {

// Booleans, default false.
inline constexpr char kMfoEnabled[] = "mfoEnabled";
inline constexpr char kSingleFileMFOEnabled[] = "singleFileMFOEnabled";
inline constexpr char kHideUnhideEnabled[] = "hideUnhideEnabled";
inline constexpr char kSendToKivSignEnabled[] = "sendToKivSignEnabled";
inline constexpr char kAskKivAIEnabled[] = "askKivAIEnabled";
inline constexpr char kSummarizeWithKivAIEnabled[] = "summarizeWithKivAIEnabled";
inline constexpr char kUsmEnabled[] = "usmEnabled";
inline constexpr char kOpenInClaudeEnabled[] = "openInClaudeEnabled";
inline constexpr char kOpenInCursorEnabled[] = "openInCursorEnabled";
inline constexpr char kOpenInCodexEnabled[] = "openInCodexEnabled";
inline constexpr char kFpeRemoteWinsFolderMergingEnabled[] = "fpeRemoteWinsFolderMergingEnabled";
inline constexpr char kSpotlightSearchIntegrationEnabled[] = "spotlightSearchIntegrationEnabled";
inline constexpr char kMacKnownFolderRedirectionEnabled[] = "macKnownFolderRedirectionEnabled";
inline constexpr char kKnownFolderRedirectionClaimActive[] = "knownFolderRedirectionClaimActive";
// Decimal inode text, default empty.
inline constexpr char kKnownFolderRedirectionParentInodeId[] = "knownFolderRedirectionParentInodeId";
inline constexpr char kKnownFolderRedirectionRemoteDeleteReleaseInodeId[] =
    "knownFolderRedirectionRemoteDeleteReleaseInodeId";

// An inode preference whose text is not a plain unsigned decimal.
KIV_DECLARE_EXCEPTION(MalformedInodeIdPreferenceException, BaseException);

// Digits only (no sign, no blanks), within 64 bits; MalformedInodeIdPreferenceException with
// the text as its message otherwise, the empty text included.
InodeId parseInodeIdText(std::string_view text);

// Whether the engine itself reads or writes the key: its feature switches, its detection
// states, its identity and the known-folder claim. Any peer may read such a key, but only the
// engine's own handlers may write it.
bool isEngineOwnedKey(std::string_view key);

}  // namespace kiv::enginepreferences
