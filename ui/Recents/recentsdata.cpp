/*
 * Keeps the recent items and the selected identifier in memory and publishes changes to registered
 * callbacks. Setters store first and notify afterwards, so observers read the new state. The
 * selection is kept as an identifier, not a position, so it outlives a replaced list and is
 * resolved to an item only when asked for.
 */
#include "ui/Recents/recentsdata.h"

#include <utility>

#include "shared/logging/lumlog.h"

namespace kiv::ui {

RecentsData::RecentsData(std::function<double()> now) : now_(std::move(now)) {}

void RecentsData::setRecents(std::optional<Recents> recents) {
  recents_ = std::move(recents);
  updateTime = now_();
  changed();
}

void RecentsData::appendRecents(const Recents& more) {
  if (!recents_) {
    return;
  }
  recents_->insert(recents_->end(), more.begin(), more.end());
  updateTime = now_();
  changed();
}

void RecentsData::setRecentsUnstamped(std::optional<Recents> recents) {
  recents_ = std::move(recents);
  changed();
}

void RecentsData::setSelectedId(std::optional<ItemIdentifier> id) {
  selectedId_ = std::move(id);
  // Observers may change the selection again; each hears the value current when it is told.
  const auto observers = selectionObservers_;
  // Loops over a copy, so an observer may add or remove observers without invalidating the
  // iteration; one removed midway is still called this round.
  for (const auto& [token, observer] : observers) {
    observer(selectedId_);
  }
  changed();
}

const uiipc::RecentItemInfo* RecentsData::selection() const {
  if (!selectedId_ || !recents_) {
    return nullptr;
  }
  // The result points into recents_, so the next change of the list can leave it dangling.
  for (const auto& recent : *recents_) {
    if (recent.item.id == *selectedId_) {
      return &recent;
    }
  }
  return nullptr;
}

std::uint64_t RecentsData::onChange(std::function<void()> observer) {
  const auto token = nextToken_++;
  observers_.emplace(token, std::move(observer));
  return token;
}

std::uint64_t RecentsData::onSelectedId(std::function<void(const std::optional<ItemIdentifier>&)> observer) {
  const auto token = nextToken_++;
  auto& stored = selectionObservers_.emplace(token, std::move(observer)).first->second;
  // The reference stays valid even if the observer registers others, because map insertion moves
  // no entries. This first call runs before the caller has the token.
  stored(selectedId_);
  return token;
}

// Both maps draw tokens from one counter, so a token matches at most one entry; an unknown token
// does nothing.
void RecentsData::removeObserver(std::uint64_t token) {
  observers_.erase(token);
  selectionObservers_.erase(token);
}

void RecentsData::changed() {
  const auto observers = observers_;
  for (const auto& [token, observer] : observers) {
    observer();
  }
}

std::string recentsListTag(const ItemIdentifier& id) {
  // Id "a" of type 1 on file system 0 gives "a|1|0"; with the id unset it is "nil|1|0".
  return (id.__isset.id ? id.id : std::string("nil")) + "|" + std::to_string(id.itemType) + "|" +
         std::to_string(id.fileSystem);
}

std::int32_t RecentsUtils::incrementInvocationCount(
    std::int32_t recentsRequest, std::map<std::int32_t, std::int32_t>& recentsRequestInvocationCount) {
  // operator[] inserts 0 for a new request, so its first answer returns 1.
  return ++recentsRequestInvocationCount[recentsRequest];
}

void RecentsUtils::handleMaxInvocationReached(
    std::int32_t recentsRequest, std::map<std::int32_t, std::int32_t>& recentsRequestInvocationCount) {
  LUM_LOG_INFO << "Reached max invocation count. Cleaning up recents request ID: " << recentsRequest;
  recentsRequestInvocationCount.erase(recentsRequest);
}

}  // namespace kiv::ui
