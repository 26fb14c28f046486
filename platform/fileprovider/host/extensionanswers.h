// Reading the extension's answers to the domain model's calls: members taken with a fallback, so
// that a peer's malformed answer never ends the daemon, and the rules for pages that repeat or
// expire.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/fileprovider/extension.h"
#include "platform/fileprovider/host/domainmodel.h"

namespace kiv::platform::fileprovider::host::answers {

using wire::Json;

// A member of what the extension sent, or `fallback` when it is missing or of another type: a
// peer's malformed answer must not end the daemon.
template <class T>
T member(const Json& json, const char* key, T fallback) {
  if (!json.is_object()) {
    return fallback;
  }
  const auto found = json.find(key);
  if (found == json.end()) {
    return fallback;
  }
  if constexpr (std::is_same_v<T, bool>) {
    return found->is_boolean() ? found->get<bool>() : fallback;
  } else if constexpr (std::is_integral_v<T>) {
    return found->is_number_integer() ? found->get<T>() : fallback;
  } else {
    return *found;
  }
}

// A member of what the extension sent, without copying it; an empty array when it is missing.
inline const Json& listMember(const Json& json, const char* key) {
  static const Json empty = Json::array();
  if (!json.is_object()) {
    return empty;
  }
  const auto found = json.find(key);
  return found != json.end() ? *found : empty;
}

// A listing that keeps handing out the page it was asked for would never end.
inline Error repeatedPage() {
  return wire::makeError(kFileProviderErrorDomain, code::kServerUnreachable,
                         "The extension handed out the same page again");
}

inline Error failure(const std::exception& e) {
  return wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown, e.what());
}

inline bool isExpired(const std::optional<Error>& error) {
  return error && error->domain == kFileProviderErrorDomain && error->code == code::kSyncAnchorExpired;
}

// Whether a listing whose page `current` expired starts again from the first page: once per
// listing, so that an extension whose pages always expire cannot keep it going.
inline bool restartsOnExpiry(const std::optional<Error>& error, const std::string& current, int& restarts) {
  if (!isExpired(error) || current == initialPageSortedByName() || restarts > 0) {
    return false;
  }
  ++restarts;
  return true;
}

}  // namespace kiv::platform::fileprovider::host::answers
