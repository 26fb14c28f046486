// The cloud's answers to the menu-bar application's item questions: an item's local path in the
// drive's folder, a folder's children, and the hidden states the application wrote (kept in the
// index). Items are
// known by their cloud ids; the drive's root is "0". Nothing is invented: an unknown id gets a
// failure code or no state.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "item_types.h"
#include "testing/syncpeer/cloudserver.h"
#include "testing/syncpeer/uisearch.h"

namespace kiv::peers::cloud {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kRootId = "0";
// Any failure to give a local path or a folder's children.
constexpr int32_t kItemNotFound = 1;
// The hidden states the menu-bar application writes.
constexpr int32_t kShown = 0;
constexpr int32_t kPartlyHidden = 1;
constexpr int32_t kHidden = 2;

}  // namespace

void CloudPeer::answerSysPath(int32_t requestId, const json& args) {
  const std::string kivId = args.value("id", json::object()).value("id", std::string());
  std::optional<std::string> cloudPath;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (kivId == kRootId) {
      cloudPath = "";
    } else if (const Entry* e = index_.byKivId(kivId)) {
      cloudPath = e->path;
    }
  }
  std::string path;
  int32_t code = kItemNotFound;
  if (cloudPath) {
    try {
      const fs::path local = cloudPath->empty() ? drive_ : onDisk(drive_, *cloudPath);
      struct stat st {};
      // Only what is really there, never through a link.
      if (::lstat(local.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        path = local.string();
        code = 0;
      }
    } catch (const std::runtime_error& e) {
      record({{"op", "sysPath"}, {"requestId", requestId}, {"error", e.what()}});
    }
  }
  record({{"op", "sysPath"}, {"requestId", requestId}, {"path", path}, {"code", code}});
  callUiAnswer(requestId, "sysPathResponse",
               {{"requestId", requestId}, {"sysPath", path}, {"shellReturnCode", code}});
}

void CloudPeer::answerFolderChildren(int32_t requestId, const json& args) {
  const std::string kivId = args.value("folder", json::object()).value("id", std::string());
  json results = json::array();
  int32_t code = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<std::string> folderPath;
    if (kivId == kRootId) {
      folderPath = "";
    } else if (const Entry* e = index_.byKivId(kivId); e != nullptr && e->folder) {
      folderPath = e->path;
    }
    if (!folderPath) {
      code = kItemNotFound;
    } else {
      for (const Entry* child : index_.children(*folderPath)) {
        kiv::ItemInfo info = uiItemInfo(*child, index_.entries());
        info.__set_hiddenState(child->hiddenState);
        results.push_back(uiItemInfoJson(info));
      }
    }
  }
  record(
      {{"op", "getFolderChildren"}, {"requestId", requestId}, {"code", code}, {"children", results.size()}});
  callUiAnswer(
      requestId, "folderChildrenResponse",
      {{"requestId", requestId},
       {"folderChildrenResults", {{"code", code}, {"results", results}, {"folderFetchRequired", false}}}});
}

std::map<std::string, int32_t> CloudPeer::hiddenStates(const std::vector<kiv::ItemIdentifier>& ids) {
  std::map<std::string, int32_t> states;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& id : ids) {
    if (id.id == kRootId) {
      states[id.id] = index_.rootHiddenState();
    } else if (const Entry* e = index_.byKivId(id.id)) {
      states[id.id] = e->hiddenState;
    }  // not an item of the cloud: no state to tell
  }
  return states;
}

void CloudPeer::writeHiddenStates(const std::vector<kiv::ItemIdentifier>& itemsToHide,
                                  const std::vector<kiv::ItemIdentifier>& newMixedItems,
                                  const std::vector<kiv::ItemIdentifier>& itemsToUnhide) {
  json ignored = json::array();
  const auto ids = [](const std::vector<kiv::ItemIdentifier>& list) {
    json out = json::array();
    for (const auto& id : list) {
      out.push_back(id.id);
    }
    return out;
  };
  changeIndex([&](CloudIndex& index) {
    auto write = [&](const std::vector<kiv::ItemIdentifier>& list, int32_t state) {
      for (const auto& id : list) {
        if (id.id == kRootId) {
          index.setRootHiddenState(state);
        } else if (Entry* e = index.byKivId(id.id)) {
          e->hiddenState = state;
        } else {
          ignored.push_back(id.id);
        }
      }
    };
    write(itemsToHide, kHidden);
    write(newMixedItems, kPartlyHidden);
    write(itemsToUnhide, kShown);
  });
  // Kept with the index, so that a stand-in started again answers with them.
  saveIndex(true);
  json line{{"op", "writeHiddenStates"},
            {"hide", ids(itemsToHide)},
            {"mixed", ids(newMixedItems)},
            {"unhide", ids(itemsToUnhide)}};
  if (!ignored.empty()) {
    line["unknownIds"] = ignored;
  }
  record(line);
}

}  // namespace kiv::peers::cloud
