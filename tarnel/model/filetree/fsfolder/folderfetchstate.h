// The one-byte states a folder keeps about its listing: whether it is known, whether a
// request is pending, and why the last request failed. Stored as their numbers.
#pragma once

#include <cstdint>

namespace kiv {

enum class FolderFetchState : std::uint8_t {
  NotFetched = 0,
  Fetched = 1,
  Detached = 2,
  Pruned = 3,
  // Fetched by a prefetch, not yet opened by the user.
  Prefetched = 4,
};

enum class FetchingState : std::uint8_t {
  NoRequest = 0,
  PrefetchRequested = 1,
  FetchRequested = 2,
};

// Shared with the sync-application receiver, which maps the reported failure reasons onto it.
enum class TarnelFolderFetchError : std::uint8_t {
  NoError = 0,
  Unknown = 1,
  InsufficientPermissions = 2,
  Timeout = 3,
  NotFound = 4,
  Offline = 5,
  ExitSignalled = 6,
};

}  // namespace kiv
