/*
 * Answers the extension host's three questions about a domain's set (the current anchor, a page of
 * items, the changes since an anchor) from the domain's item table, and tells the extension when
 * the set's generation moves on. The two halves meet in the domain's MaterializedNotice:
 * announcing raises `announced`, an enumeration of changes that runs to its end raises `reached`,
 * and a delayed recheck compares them to decide whether to repeat the notice. The state's mutex
 * guards these fields, while the calls to the extension run on the global queue without it.
 */
#include "platform/fileprovider/materializedset.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "platform/dispatch/queue.h"
#include "platform/fileprovider/extension.h"
#include "platform/fileprovider/servicestate.h"

namespace fs = std::filesystem;

namespace kiv::platform::fileprovider::daemon {

namespace {

using wire::Json;

// An answer stays well inside a frame, whatever the items' reported forms hold.
constexpr std::size_t kMaxAnswerBytes = wire::kMaxFrameBytes / 2;
// Bounds each text a request carries (`what`, `after`, `anchor`); textArgument refuses a longer
// one before it reaches the table.
constexpr std::size_t kMaxPositionBytes = 4096;

// The epoch stands in front so that generationOf can turn away an anchor of another table even
// when its generation number would fit this one.
std::string anchorText(const store::MaterializedState& state, std::uint64_t generation) {
  return state.epoch + "." + std::to_string(generation);
}

// The generation an anchor names, or none when it has expired (or is no anchor of ours).
std::optional<std::uint64_t> generationOf(const std::string& anchor, const store::MaterializedState& state) {
  // Splits at the last dot, so an epoch with dots of its own would still be compared whole. With
  // epoch "ab", the anchor "ab.7" passes, "abc.7" fails the comparison, and "ab." fails for having
  // nothing after the dot.
  const auto dot = anchor.rfind('.');
  if (dot == std::string::npos || anchor.compare(0, dot, state.epoch) != 0 || dot + 1 >= anchor.size()) {
    return std::nullopt;
  }
  std::uint64_t generation = 0;
  const char* begin = anchor.data() + dot + 1;
  const char* end = anchor.data() + anchor.size();
  const auto [stop, error] = std::from_chars(begin, end, generation);
  // from_chars stops at the first character that is no digit and reports overflow, so "7x" fails
  // on `stop` and a number beyond 64 bits on `error`. Both ends of the range are accepted: the
  // floor and the present generation.
  if (error != std::errc() || stop != end || generation < state.floor || generation > state.generation) {
    return std::nullopt;
  }
  return generation;
}

// The item as the extension last reported it; a row the extension never reported (set up by a
// test) gets the few properties the table knows.
Json itemOf(const store::ItemRow& row) {
  if (!row.reported.empty()) {
    // Parses without exceptions: a broken text comes back discarded, which is no object, and the
    // reduced form below is used. So is a stored form that names another item than its row.
    Json reported = Json::parse(row.reported, nullptr, false);
    if (reported.is_object() && reported.value("identifier", Json()) == row.identifier) {
      return reported;
    }
  }
  std::string name = row.name;
  if (name.empty()) {
    name = fs::path(row.path).filename().string();
  }
  // An empty parent stands for the root container. A path ending in a slash has an empty filename,
  // which is no path component, so the item is then called "item".
  return Json{{"identifier", row.identifier},
              {"parent", row.parent.empty() ? std::string(kRootContainerItemIdentifier) : row.parent},
              {"filename", wire::isPathComponent(name) ? name : std::string("item")},
              {"contentType", row.folder ? "public.folder" : "public.data"}};
}

std::string textArgument(const Json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().size() > kMaxPositionBytes) {
    refuse(cocoaError(code::kFileWriteUnknown, std::string("malformed request: \"") + key +
                                                   "\" must be a string of at most " +
                                                   std::to_string(kMaxPositionBytes) + " bytes"));
  }
  return it->get<std::string>();
}

std::size_t limitOf(const Json& args) {
  const auto it = args.find("limit");
  if (it == args.end() || it->is_null()) {
    return kDefaultMaterializedPageSize;
  }
  // A negative number or a fraction is no unsigned value and is refused like zero. A large number
  // is no error but is cut down: 5000 gives 1000.
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() == 0) {
    refuse(cocoaError(code::kFileWriteUnknown, "malformed request: \"limit\" must be a positive number"));
  }
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(it->get<std::uint64_t>(), kMaxMaterializedPageSize));
}

// Adds the item unless the answer would grow too large; the first item always goes.
bool fits(std::size_t& bytes, const Json& item, bool first) {
  // `bytes` grows only by what is taken. An item over the limit on its own must still go when it
  // is first, or the answer would be empty and the caller would never get past it.
  const std::size_t size = item.dump().size();
  if (!first && bytes + size > kMaxAnswerBytes) {
    return false;
  }
  bytes += size;
  return true;
}

// Declared ahead because announce and scheduleRecheck lead to one another.
void scheduleRecheck(const std::shared_ptr<ServiceState>& state, const std::string& domain);

// The notice goes out from the global queue: finding the domain's extension may start or end its
// process, which is not done under the state's lock (a file-system request through a mount may
// be waiting for that lock).
void announce(ServiceState& s, const std::string& domain, MaterializedNotice& notice,
              std::uint64_t generation) {
  const store::DomainRecord* record = s.find(domain);
  if (!record || !s.linkFor) {
    return;
  }
  // Both marks are set under the caller's lock before the work is queued, so a further call of
  // announceMaterializedChanges finds the notice in flight and leaves it alone.
  notice.announced = generation;
  notice.inFlight = true;
  // A weak pointer keeps a pending notice from prolonging the state's life. The record and linkFor
  // are copied because the queued work uses them without the lock.
  std::weak_ptr<ServiceState> weak = s.weak_from_this();
  dispatch::Queue::global().async([weak, domain, record = *record, linkFor = s.linkFor] {
    const auto link = linkFor(record);
    if (!link) {
      // No reply will come to start a recheck, so the mark has to be cleared here; left set, it
      // would keep the domain from being announced again.
      if (const auto self = weak.lock()) {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->materializedNotices[domain].inFlight = false;
      }
      return;
    }
    link->call("materializedItemsDidChange", Json::object(), [weak, domain](client::Reply) {
      if (const auto self = weak.lock()) {
        scheduleRecheck(self, domain);
      }
    });
  });
}

// After an answered notice: changes made meanwhile are announced, and a change the extension did
// not come to enumerate is announced again, a few times.
void scheduleRecheck(const std::shared_ptr<ServiceState>& state, const std::string& domain) {
  std::weak_ptr<ServiceState> weak = state;
  dispatch::Queue::global().asyncAfter(kNoticeRecheckDelay, [weak, domain] {
    const auto self = weak.lock();
    if (!self) {
      return;
    }
    std::lock_guard<std::mutex> lock(self->mutex);
    const auto found = self->materializedNotices.find(domain);
    const auto table = self->tables.find(domain);
    if (found == self->materializedNotices.end() || table == self->tables.end() || !table->second) {
      return;
    }
    MaterializedNotice& notice = found->second;
    // Cleared before the checks that follow, so a disconnected domain is not left marked as busy.
    notice.inFlight = false;
    const store::DomainRecord* record = self->find(domain);
    if (!record || record->domain.isDisconnected) {
      return;
    }
    std::uint64_t generation = 0;
    try {
      generation = table->second->materializedState().generation;
    } catch (const std::exception&) {
      return;
    }
    // A newer change goes before a repeat and starts the count afresh. With announced 5 and
    // reached 3, generation 5 is sent again, up to three times; if the set is at 6 by now, 6 is
    // announced instead. Once reached is 5, nothing more is sent.
    if (generation > notice.announced) {
      notice.repeats = 0;
      announce(*self, domain, notice, generation);
    } else if (notice.reached < notice.announced && notice.repeats < kMaxRepeatedNotices) {
      ++notice.repeats;
      announce(*self, domain, notice, notice.announced);
    }
  });
}

}  // namespace

Json materializedItems(ServiceState& s, const Json& args) {
  const store::DomainRecord& record = s.domainOf(args);
  const std::string id = record.domain.identifier;
  store::ItemTable& table = s.table(id);
  const std::string what = textArgument(args, "what");
  const store::MaterializedState state = table.materializedState();
  if (what == "anchor") {
    return wire::okReply(Json{{"anchor", anchorText(state, state.generation)}});
  }
  if (what == "page") {
    const std::string after = textArgument(args, "after");
    const std::size_t limit = limitOf(args);
    const auto rows = table.materializedAfter(after, limit);
    Json items = Json::array();
    std::size_t bytes = 0;
    std::optional<std::string> last;
    for (const auto& row : rows) {
      Json item = itemOf(row);
      if (!fits(bytes, item, items.empty())) {
        break;
      }
      items.push_back(std::move(item));
      last = row.identifier;
    }
    // A full page counts as having more, since nothing beyond it was looked up: four items with a
    // limit of 2 take a third, empty page, which answers null. The second test catches a page that
    // fits() cut short.
    const bool more = rows.size() == limit || items.size() < rows.size();
    return wire::okReply(Json{{"items", std::move(items)}, {"after", more && last ? Json(*last) : Json()}});
  }
  if (what == "changes") {
    const auto from = generationOf(textArgument(args, "anchor"), state);
    if (!from) {
      refuse(providerError(code::kSyncAnchorExpired, "The sync anchor expired"));
    }
    const std::size_t limit = limitOf(args);
    const auto changes = table.materializedChangesAfter(*from, limit);
    Json updated = Json::array();
    Json deleted = Json::array();
    std::size_t bytes = 0;
    // Moves along with each change taken, so a shortened answer hands back an anchor just after
    // the last change it holds. This relies on the changes coming in ascending generation.
    std::uint64_t reached = *from;
    std::size_t taken = 0;
    for (const auto& change : changes) {
      if (change.present && change.row) {
        Json item = itemOf(*change.row);
        if (!fits(bytes, item, taken == 0)) {
          break;
        }
        updated.push_back(std::move(item));
      } else {
        Json identifier = change.identifier;
        if (!fits(bytes, identifier, taken == 0)) {
          break;
        }
        deleted.push_back(std::move(identifier));
      }
      reached = change.generation;
      ++taken;
    }
    const bool moreComing = changes.size() == limit || taken < changes.size();
    if (!moreComing) {
      // Nothing after the last change: the anchor is the set's present state.
      reached = state.generation;
      // Only an enumeration run to its end raises `reached`, which is what stops the repeats. The
      // entry is created here if no notice was sent yet.
      auto& notice = s.materializedNotices[id];
      notice.reached = std::max(notice.reached, reached);
    }
    return wire::okReply(Json{{"updated", std::move(updated)},
                              {"deleted", std::move(deleted)},
                              {"anchor", anchorText(state, reached)},
                              {"moreComing", moreComing}});
  }
  refuse(cocoaError(code::kFileWriteUnknown, "malformed request: no kind of enumeration \"" + what + "\""));
}

void announceMaterializedChanges(ServiceState& s) {
  if (!s.linkFor) {
    return;
  }
  for (const auto& [domain, table] : s.tables) {
    const store::DomainRecord* record = s.find(domain);
    if (!table || !record || record->domain.isDisconnected) {
      continue;
    }
    MaterializedNotice& notice = s.materializedNotices[domain];
    // A change made meanwhile is not lost: the recheck after the reply compares the generations
    // again.
    if (notice.inFlight) {
      continue;
    }
    std::uint64_t generation = 0;
    try {
      generation = table->materializedState().generation;
    } catch (const std::exception&) {
      // A table that cannot be read is passed over, so the other domains still get their notices.
      continue;
    }
    if (generation > notice.announced) {
      notice.repeats = 0;
      announce(s, domain, notice, generation);
    }
  }
}

}  // namespace kiv::platform::fileprovider::daemon
