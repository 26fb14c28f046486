// The menu-bar application's questions about the cloud's items that the stand-in answers from its
// index: searches (a case-insensitive substring of the name, within a folder, in pages of the asked
// size, each answered later under the search's request id) and the item at a local path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "item_types.h"
#include "sync_ui_types.h"
#include "testing/syncpeer/cloudmodel.h"
#include "testing/syncpeer/taskqueue.h"

namespace kiv::peers::cloud {

// The record of an indexed item as the menu-bar application reads it: its identifier (file or
// folder, file system 1), name, dates, size, and the names and identifiers of the folders above
// it below the drive's root, outermost first. `entries` is the index it belongs to.
kiv::ItemInfo uiItemInfo(const Entry& e, const std::map<std::string, Entry>& entries);
// The same record as the stand-in sends it in a call given as JSON.
nlohmann::json uiItemInfoJson(const kiv::ItemInfo& info);

class UiSearch {
 public:
  // A copy of the index's entries, taken for each question.
  using Entries = std::function<std::map<std::string, Entry>()>;
  // A SyncToUI call given as JSON (UiSide::call).
  using Send = std::function<nlohmann::json(const std::string& method, const nlohmann::json& args)>;
  // The most searches kept for their next pages; the oldest is forgotten beyond it.
  static constexpr std::size_t kKeptSearches = 64;
  // The largest page answered, whatever is asked.
  static constexpr std::int32_t kMaxPage = 1000;

  // `driveRoot`: the local folder whose paths itemInfo answers for (the cloud folder).
  UiSearch(std::filesystem::path driveRoot, Entries entries, Send send);
  // stop()
  ~UiSearch();
  UiSearch(const UiSearch&) = delete;
  UiSearch& operator=(const UiSearch&) = delete;

  // Keeps the matches under `id` and answers the first page later. A folder the index does not
  // have is answered with no results.
  void search(std::int32_t id, const std::string& terms, const kiv::ItemIdentifier& folder,
              std::int32_t maxResults);
  // The next page of the search under `id`, answered later; false when no such search is kept.
  bool searchMore(std::int32_t id, std::int32_t maxResults);
  // The item at a local path below the drive's root; errorCode 1 for any other path (outside the
  // root, not absolute, through "..", or not in the index).
  kiv::uiipc::ItemInfoResult itemInfo(const std::string& sysPath);

  // The hidden state of an item by its cloud id, for the results; without it every item is
  // unhidden. Any thread.
  void setHiddenStates(std::function<std::int32_t(const std::string& kivId)> stateOf);

  // Stops answering; answers not sent yet, and later ones, are dropped.
  void stop();

  // While held, answers wait; release sends the waiting ones in order.
  void hold();
  void release();

 private:
  struct Session {
    std::vector<Entry> matches;
    std::size_t next = 0;
  };
  void answer(std::int32_t id, std::int32_t maxResults);
  void send(nlohmann::json args);

  const std::filesystem::path driveRoot_;
  const Entries entries_;
  const Send send_;
  std::mutex mutex_;  // guards what follows
  std::map<std::int32_t, std::shared_ptr<Session>> sessions_;
  std::function<std::int32_t(const std::string&)> stateOf_;
  bool held_ = false;
  std::vector<nlohmann::json> waiting_;
  TaskQueue queue_;  // last: stopped first
};

}  // namespace kiv::peers::cloud
