// What a request for a folder's listing did: sent, refetched, nothing to do, or refused.
#pragma once

#include <ostream>

namespace kiv {

enum class FolderFetchOutcome : int {
  // A fetch was sent (and waited for, when a wait was asked).
  FetchRequested = 0,
  // The folder was fetched already and its stale listing is asked for again.
  RefetchStarted = 1,
  // The folder was fetched already and is not stale; nothing was sent.
  AlreadyFetched = 2,
  // Only from refetchIfNecessary: the folder is not fetched and nothing was sent.
  NotFetched = 3,
  // The folder is detached; nothing was sent.
  Detached = 4,
  // The local data manager's answer for a folder inside a filtered folder; the fetcher never
  // gives it.
  Filtered = 5,
};

inline std::ostream& operator<<(std::ostream& out, FolderFetchOutcome outcome) {
  switch (outcome) {
    case FolderFetchOutcome::FetchRequested:
      return out << "FetchRequested";
    case FolderFetchOutcome::RefetchStarted:
      return out << "RefetchStarted";
    case FolderFetchOutcome::AlreadyFetched:
      return out << "AlreadyFetched";
    case FolderFetchOutcome::NotFetched:
      return out << "NotFetched";
    case FolderFetchOutcome::Detached:
      return out << "Detached";
    case FolderFetchOutcome::Filtered:
      return out << "Filtered";
  }
  return out << static_cast<int>(outcome);
}

}  // namespace kiv
