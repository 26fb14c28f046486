/*
 * Answers searches and path lookups from copies of the index's entries. A search collects its
 * matches once and keeps them under the request id; each page is then cut from that list, turned
 * into JSON and handed to a task queue that makes the call, unless answers are being held. Path
 * lookups return their result directly and touch neither the kept searches nor the queue. One
 * mutex guards the kept searches, the hidden-state callback and the held answers, and it is
 * released before the entries, hidden-state and send callbacks run.
 */
#include "testing/syncpeer/uisearch.h"

#include <algorithm>
#include <cctype>
#include <iostream>

namespace kiv::peers::cloud {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::int32_t kUiFile = 0;
constexpr std::int32_t kUiFolder = 1;
constexpr const char* kUiRootId = "0";

// Works byte by byte; the lambda takes unsigned char because std::tolower is undefined for
// negative values, which UTF-8 bytes can be as plain char.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

kiv::ItemIdentifier identifier(const std::string& id, bool folder) {
  kiv::ItemIdentifier out;
  out.__set_id(id);
  out.__set_itemType(folder ? kUiFolder : kUiFile);
  out.__set_fileSystem(1);
  return out;
}

json identifierJson(const kiv::ItemIdentifier& id) {
  return {{"id", id.id}, {"itemType", id.itemType}, {"fileSystem", id.fileSystem}};
}

}  // namespace

// Climbs from the nearest parent and inserts at the front, so `ancestors` ends with the nearest
// indexed folder. "Docs/Plans/Report B.txt" gets path ["Docs", "Plans"] and parentName "Plans"; a
// top-level item gets parent id "0" and an empty parent name. Folders missing from `entries` are
// skipped.
kiv::ItemInfo uiItemInfo(const Entry& e, const std::map<std::string, Entry>& entries) {
  std::vector<const Entry*> ancestors;
  for (std::string folder = parentOf(e.path); !folder.empty(); folder = parentOf(folder)) {
    const auto it = entries.find(folder);
    if (it != entries.end()) {
      ancestors.insert(ancestors.begin(), &it->second);
    }
  }
  std::vector<std::string> path;
  std::vector<kiv::ItemIdentifier> pathIds;
  for (const Entry* a : ancestors) {
    path.push_back(nameOf(a->path));
    pathIds.push_back(identifier(a->kivId, true));
  }
  kiv::ItemInfo info;
  info.__set_id(identifier(e.kivId, e.folder));
  info.__set_name(nameOf(e.path));
  info.__set_parentId(ancestors.empty() ? std::string(kUiRootId) : ancestors.back()->kivId);
  info.__set_parentName(ancestors.empty() ? std::string() : nameOf(ancestors.back()->path));
  info.__set_createdAt(e.modified);
  info.__set_modifiedAt(e.modified);
  info.__set_size(e.folder ? 0 : e.size);
  info.__set_path(path);
  info.__set_pathIds(pathIds);
  info.__set_hiddenState(0);
  return info;
}

json uiItemInfoJson(const kiv::ItemInfo& info) {
  json pathIds = json::array();
  for (const auto& id : info.pathIds) {
    pathIds.push_back(identifierJson(id));
  }
  json out = {{"id", identifierJson(info.id)},
              {"name", info.name},
              {"parentId", info.parentId},
              {"parentName", info.parentName},
              {"createdAt", info.createdAt},
              {"modifiedAt", info.modifiedAt},
              {"size", info.size},
              {"path", info.path},
              {"pathIds", pathIds}};
  if (info.__isset.hiddenState) {
    out["hiddenState"] = info.hiddenState;
  }
  return out;
}

UiSearch::UiSearch(fs::path driveRoot, Entries entries, Send send)
    : driveRoot_(std::move(driveRoot)),
      entries_(std::move(entries)),
      send_(std::move(send)),
      queue_([](const std::string& what) {
        std::cerr << "kiv-syncpeer: a search answer failed: " << what << "\n";
      }) {}

UiSearch::~UiSearch() {
  stop();
}

void UiSearch::stop() {
  queue_.stop();
}

void UiSearch::search(std::int32_t id, const std::string& terms, const kiv::ItemIdentifier& folder,
                      std::int32_t maxResults) {
  const auto entries = entries_();
  // Below the folder searched in: the whole cloud for the root, nothing for a folder not known.
  std::optional<std::string> within;
  if (folder.id == kUiRootId) {
    within = "";
  } else {
    for (const auto& [path, e] : entries) {
      if (e.folder && e.kivId == folder.id) {
        // The trailing slash keeps out the folder itself and siblings that share its prefix:
        // "Docs/Plans/" does not match "Docs/Plans2/x".
        within = path + "/";
        break;
      }
    }
  }
  auto session = std::make_shared<Session>();
  const std::string wanted = lowered(terms);
  // Empty terms would match each name, so they are made to find nothing. The empty session is
  // still kept and answered.
  if (within && !wanted.empty()) {
    for (const auto& [path, e] : entries) {
      if (path.rfind(*within, 0) == 0 && lowered(nameOf(path)).find(wanted) != std::string::npos) {
        session->matches.push_back(e);
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_[id] = session;
    while (sessions_.size() > kKeptSearches) {
      sessions_.erase(sessions_.begin());
    }
  }
  answer(id, maxResults);
}

bool UiSearch::searchMore(std::int32_t id, std::int32_t maxResults) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sessions_.count(id) == 0) {
      return false;
    }
  }
  answer(id, maxResults);
  return true;
}

void UiSearch::setHiddenStates(std::function<std::int32_t(const std::string& kivId)> stateOf) {
  std::lock_guard<std::mutex> lock(mutex_);
  stateOf_ = std::move(stateOf);
}

// Cuts the next page and moves `next` past it: 25 matches in pages of 20 give 20, then 5, then
// empty answers. A negative `maxResults` counts as 0, which sends an empty page and leaves the
// position alone. Names and sizes are those copied at search time, but the folders above come from
// the index as it is now.
void UiSearch::answer(std::int32_t id, std::int32_t maxResults) {
  const auto page = static_cast<std::size_t>(std::clamp(maxResults, 0, kMaxPage));
  std::vector<Entry> found;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) {
      return;
    }
    Session& s = *it->second;
    const std::size_t end = std::min(s.matches.size(), s.next + page);
    found.assign(s.matches.begin() + static_cast<std::ptrdiff_t>(s.next),
                 s.matches.begin() + static_cast<std::ptrdiff_t>(end));
    s.next = end;
  }
  // Copied so that it can be called without the mutex, which is not recursive: a callback that
  // came back into this object would deadlock.
  std::function<std::int32_t(const std::string&)> stateOf;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stateOf = stateOf_;
  }
  const auto entries = entries_();
  json results = json::array();
  for (const Entry& e : found) {
    auto info = uiItemInfo(e, entries);
    if (stateOf) {
      info.__set_hiddenState(stateOf(e.kivId));
    }
    results.push_back(uiItemInfoJson(info));
  }
  send({{"requestId", id}, {"searchResults", {{"code", 0}, {"results", results}}}});
}

void UiSearch::send(json args) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_) {
      waiting_.push_back(std::move(args));
      return;
    }
  }
  // The task uses `send_` through `this`, so the queue has to stop before the other members go.
  queue_.post([this, args = std::move(args)] { send_("searchResponse", args); });
}

// Holds back only answers that reach send() from now on; those already posted to the queue still
// go out.
void UiSearch::hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ = true;
}

void UiSearch::release() {
  std::vector<json> waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    waiting.swap(waiting_);
  }
  for (auto& args : waiting) {
    queue_.post([this, args = std::move(args)] { send_("searchResponse", args); });
  }
}

kiv::uiipc::ItemInfoResult UiSearch::itemInfo(const std::string& sysPath) {
  kiv::uiipc::ItemInfoResult result;
  // Failure is the starting value, so each early return below reports it with no item set.
  result.__set_errorCode(1);
  const fs::path path(sysPath);
  if (!path.is_absolute() || sysPath.find('\0') != std::string::npos) {
    return result;
  }
  // Compared as written: ".." never climbs out, and a link below the root is never followed.
  const fs::path root = driveRoot_.lexically_normal();
  // Purely textual, so nothing needs to exist on disk. With root "/home/u/Kiv",
  // "/home/u/Kiv/Docs/../notes.md" becomes "notes.md", while "/home/u/Kivx/Docs" becomes
  // "../Kivx/Docs" and is refused.
  const fs::path relative = path.lexically_normal().lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") {
    return result;
  }
  // The root's record is built by hand, without consulting the index, and carries no parent, dates
  // or size.
  if (relative == ".") {
    kiv::ItemInfo info;
    info.__set_id(identifier(kUiRootId, true));
    info.__set_name(root.filename().string());
    info.__set_path({});
    info.__set_hiddenState(0);
    result.__set_item(info);
    result.__set_errorCode(0);
    return result;
  }
  const auto cloudPath = normalizeCloudPath(relative.generic_string());
  if (!cloudPath) {
    return result;
  }
  const auto entries = entries_();
  const auto it = entries.find(*cloudPath);
  if (it == entries.end()) {
    return result;
  }
  result.__set_item(uiItemInfo(it->second, entries));
  result.__set_errorCode(0);
  return result;
}

}  // namespace kiv::peers::cloud
