// The local items the user's edits make and the removed items whose deletion waits: how the
// local edits (localedits.cpp) and the queue of changes to the extension (operationqueue.cpp) tell
// them apart. Only those two files include it.
#pragma once

#include <random>
#include <string>

#include "platform/fileprovider/fileprovider.h"
#include "platform/fileprovider/store.h"

namespace kiv::platform::fileprovider::host {

inline constexpr char kLocalIdentifierPrefix[] = "kivfpd.local.";

inline std::string newLocalIdentifier() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return kLocalIdentifierPrefix + std::to_string(random());
}

// An item the extension has not named yet: its creation is queued, out, or was refused.
inline bool isLocal(const ItemIdentifier& identifier) {
  return identifier.rfind(kLocalIdentifierPrefix, 0) == 0;
}

// A removed item whose deletion the extension has not confirmed keeps its row, out of every path
// of the domain: its name is free at once for a new item, and its deletion goes out again after a
// restart. No path in the domain starts with a slash.
inline constexpr char kRemovedPathPrefix[] = "/removed/";

inline bool isRemoved(const store::ItemRow& row) {
  return row.path.rfind(kRemovedPathPrefix, 0) == 0;
}

}  // namespace kiv::platform::fileprovider::host
