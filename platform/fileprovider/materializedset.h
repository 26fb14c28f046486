// kivfpd's side of a domain's materialized set (the files whose contents are on disk and the
// folders that were listed, as the item table keeps them): the request through which the domain's
// extension host enumerates the set, and the notices of its changes to the domain's extension.
//
//   "materializedItems" {domainId, what: "anchor"}                    {anchor}
//                       {domainId, what: "page", after, limit?}        {items, after (or null)}
//                       {domainId, what: "changes", anchor, limit?}    {updated, deleted, anchor,
//                                                                        moreComing}
// Pages run in identifier order: `after` is the last identifier of the previous page ("" for the
// first). An anchor is "<epoch>.<generation>" of the table's set; one of another table, from
// before what the table still remembers, or beyond its present state has expired:
// kFileProviderErrorDomain kSyncAnchorExpired, and the caller enumerates from scratch.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/fileprovider/protocol.h"

namespace kiv::platform::fileprovider::daemon {

struct ServiceState;

inline constexpr std::size_t kDefaultMaterializedPageSize = 200;
inline constexpr std::size_t kMaxMaterializedPageSize = 1000;

// A notice that the extension answered but whose change it did not enumerate (its observer was
// busy with an earlier one) is repeated this long afterwards, at most kMaxRepeatedNotices times.
inline constexpr std::chrono::milliseconds kNoticeRecheckDelay{1000};
inline constexpr unsigned kMaxRepeatedNotices = 3;

// Serves one request, under the state's mutex. Refuses (Refusal) a malformed one.
wire::Json materializedItems(ServiceState& state, const wire::Json& args);

// Tells the extension of every domain served by one whose set changed since it was last told;
// one notice at a time per domain. Under the state's mutex.
void announceMaterializedChanges(ServiceState& state);

}  // namespace kiv::platform::fileprovider::daemon
