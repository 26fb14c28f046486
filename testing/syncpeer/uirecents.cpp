// The cloud's answers to the menu-bar application's recent items and thumbnails: the files of the
// cloud folder by their last change, and generated pictures. Files the engine has not taken yet
// have no cloud id in the index; they are named by their path ("local:<path>") instead.
#include <algorithm>
#include <string>
#include <vector>

#include "testing/syncpeer/cloudserver.h"
#include "testing/thriftjson/codec.h"

namespace kiv::peers::cloud {

using nlohmann::json;

namespace {

constexpr size_t kRecentsShown = 20;   // the most the menu-bar application lists
constexpr size_t kRecentsInBatch = 5;  // the most in one answer
constexpr int64_t kLargestUiThumbnail = 1024;
constexpr const char* kUnindexedPrefix = "local:";
constexpr int32_t kThumbnailFailed = 1;

struct RecentFile {
  std::string path;
  std::string kivId;
  DiskItem item;
};

}  // namespace

// A failed answer is the menu-bar application's loss (its request times out): recorded, never
// passed on to the task queue, which would take it for a failure of the engine's connection.
bool CloudPeer::callUiAnswer(int32_t requestId, const std::string& method, const json& args) {
  try {
    callUiNow(method, args);
    return true;
  } catch (const std::exception& failure) {
    record(
        {{"op", "uiAnswerFailed"}, {"method", method}, {"requestId", requestId}, {"error", failure.what()}});
    return false;
  }
}

void CloudPeer::answerRecents(int32_t requestId) {
  std::vector<RecentFile> files;
  for (auto& [path, item] : scanCloud(cloudRoot_)) {
    if (!item.folder) {
      files.push_back({path, {}, item});
    }
  }
  std::sort(files.begin(), files.end(), [](const RecentFile& a, const RecentFile& b) {
    return a.item.modified != b.item.modified ? a.item.modified > b.item.modified : a.path < b.path;
  });
  if (files.size() > kRecentsShown) {
    files.resize(kRecentsShown);
  }
  json items = json::array();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& file : files) {
      const Entry* e = index_.byPath(file.path);
      file.kivId = e ? e->kivId : kUnindexedPrefix + file.path;
      json path = json::array();
      json pathIds = json::array();
      for (std::string folder = parentOf(file.path); !folder.empty(); folder = parentOf(folder)) {
        const Entry* a = index_.byPath(folder);
        path.insert(path.begin(), json(nameOf(folder)));
        const json folderId = {
            {"id", a ? a->kivId : kUnindexedPrefix + folder}, {"itemType", 1}, {"fileSystem", 1}};
        pathIds.insert(pathIds.begin(), folderId);
      }
      json info = {{"id", {{"id", file.kivId}, {"itemType", 0}, {"fileSystem", 1}}},
                   {"name", nameOf(file.path)},
                   {"createdAt", file.item.modified},
                   {"modifiedAt", file.item.modified},
                   {"size", file.item.size},
                   {"path", path},
                   {"pathIds", pathIds}};
      // Whether a link can be shared is the cloud service's to know: never claimed here.
      items.push_back({{"item", info}, {"shareable", false}});
    }
  }
  record({{"op", "recents"}, {"requestId", requestId}, {"results", items.size()}});
  if (items.empty()) {
    callUiAnswer(requestId, "recentsResponse",
                 {{"requestId", requestId}, {"recentsResults", {{"code", 0}, {"results", items}}}});
    return;
  }
  for (size_t at = 0; at < items.size(); at += kRecentsInBatch) {
    const auto end =
        items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), at + kRecentsInBatch));
    const json batch(items.begin() + static_cast<std::ptrdiff_t>(at), end);
    if (!callUiAnswer(requestId, "recentsResponse",
                      {{"requestId", requestId}, {"recentsResults", {{"code", 0}, {"results", batch}}}})) {
      return;
    }
  }
}

void CloudPeer::answerUiThumbnail(int32_t requestId, const json& args) {
  const json fileId = args.value("id", json::object());
  const std::string kivId = fileId.value("id", "");
  const int64_t minSize = args.value("minSize", int64_t{256});
  std::optional<std::string> path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const Entry* e = index_.byKivId(kivId); e && !e->folder) {
      path = e->path;
    }
  }
  if (!path && kivId.rfind(kUnindexedPrefix, 0) == 0) {
    path = normalizeCloudPath(kivId.substr(std::string(kUnindexedPrefix).size()));
  }
  std::optional<DiskItem> item;
  if (path) {
    try {
      item = diskItemAt(onDisk(cloudRoot_, *path));
    } catch (const std::exception&) {
      item.reset();  // a path through a link or an unreadable file has no picture
    }
  }
  json answer = {{"requestId", requestId}};
  if (!item || item->folder) {
    answer["thumbnail"] = "";
    answer["returnCode"] = kThumbnailFailed;
  } else {
    const auto side = static_cast<uint32_t>(std::clamp<int64_t>(minSize, 1, kLargestUiThumbnail));
    const auto shade = static_cast<unsigned char>(64 + std::hash<std::string>()(*path) % 128);
    answer["thumbnail"] = thriftjson::toBase64(greyPng(side, side, shade));
    answer["returnCode"] = 0;
  }
  record(
      {{"op", "uiThumbnail"}, {"requestId", requestId}, {"id", kivId}, {"returnCode", answer["returnCode"]}});
  callUiAnswer(requestId, "thumbnailResponse", answer);
}

}  // namespace kiv::peers::cloud
