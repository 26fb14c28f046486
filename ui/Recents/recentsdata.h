// The recent items of the search window's home state: the observable list with its selection,
// the list tag rows are known by, and the bookkeeping of a request's answers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "item_types.h"
#include "sync_ui_types.h"

namespace kiv::ui {

// Main thread only. The list and the selection are published: observers hear every change.
class RecentsData {
 public:
  using Recents = std::vector<uiipc::RecentItemInfo>;
  // `now`: the continuous clock in seconds.
  explicit RecentsData(std::function<double()> now);

  // None: not loaded (the list shows loading rows).
  const std::optional<Recents>& recents() const { return recents_; }
  // Stores the list and stamps updateTime.
  void setRecents(std::optional<Recents> recents);
  // Appends to a loaded list (stamping updateTime); nothing when none is loaded.
  void appendRecents(const Recents& more);
  // Sets the list without stamping updateTime (the caller stamps it).
  void setRecentsUnstamped(std::optional<Recents> recents);

  const std::optional<ItemIdentifier>& selectedId() const { return selectedId_; }
  void setSelectedId(std::optional<ItemIdentifier> id);
  // The first item of the list whose identifier is selectedId; none without either.
  const uiipc::RecentItemInfo* selection() const;

  // When the list was last reset for a request or changed, on the continuous clock.
  std::optional<double> updateTime;
  double now() const { return now_(); }

  // Told after every change of the list or the selection; the token removes the observer.
  std::uint64_t onChange(std::function<void()> observer);
  // Told with every value published by selectedId (the current one at once).
  std::uint64_t onSelectedId(std::function<void(const std::optional<ItemIdentifier>&)> observer);
  void removeObserver(std::uint64_t token);

 private:
  void changed();

  std::function<double()> now_;
  std::optional<Recents> recents_;
  std::optional<ItemIdentifier> selectedId_;
  std::uint64_t nextToken_ = 1;
  std::map<std::uint64_t, std::function<void()>> observers_;
  std::map<std::uint64_t, std::function<void(const std::optional<ItemIdentifier>&)>> selectionObservers_;
};

// The string a row, its selection and its scroll position are known by: id (or "nil"), item type
// and file system, joined by "|". Equal identifiers give equal tags.
std::string recentsListTag(const ItemIdentifier& id);

// How many answers each recents request has had.
struct RecentsUtils {
  // Adds one to the request's count (a missing entry counts 0) and returns the new count.
  static std::int32_t incrementInvocationCount(
      std::int32_t recentsRequest, std::map<std::int32_t, std::int32_t>& recentsRequestInvocationCount);
  // Logs and forgets the request's count.
  static void handleMaxInvocationReached(std::int32_t recentsRequest,
                                         std::map<std::int32_t, std::int32_t>& recentsRequestInvocationCount);
};

}  // namespace kiv::ui
