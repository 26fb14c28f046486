/*
 * Reports running transfers as Thrift records for the window, either from live bookkeeping or from
 * a JSON scenario file. Transfers enter a mutex-guarded map through begin(), change through
 * progress() and leave through end(), tied together by a token. snapshot() asks scenario() first
 * and falls back to the map when that gives nothing, and activity() derives its remaining counts
 * from snapshot(). The mutex is not recursive, so scenario() has to be called before snapshot()
 * takes the lock.
 */
#include "testing/syncpeer/uitransfers.h"

#include <fstream>

#include <nlohmann/json.hpp>

namespace kiv::peers::cloud {

using nlohmann::json;

namespace {

// Reads leniently: a missing key, a fraction such as 1.5, a string, or an `object` that is not a
// JSON object gives 0 instead of an exception.
std::int64_t integerOf(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::vector<uiipc::Transfer> transfersOf(const json& list) {
  std::vector<uiipc::Transfer> transfers;
  if (!list.is_array()) {
    return transfers;
  }
  for (const auto& item : list) {
    if (!item.is_object()) {
      continue;
    }
    uiipc::Transfer t;
    t.__set_name(item.value("name", ""));
    t.__set_size(integerOf(item, "size"));
    t.__set_bytesCompleted(integerOf(item, "bytesCompleted"));
    // Set only when the entry has the key, so that a scenario can also describe a transfer without
    // this number.
    if (item.contains("syncEventSeqNo")) {
      t.__set_syncEventSeqNo(integerOf(item, "syncEventSeqNo"));
    }
    transfers.push_back(std::move(t));
  }
  return transfers;
}

}  // namespace

UiTransfers& UiTransfers::shared() {
  // Never deleted, so a ListedTransfer destroyed late in process exit can still call end() on it.
  static auto* transfers = new UiTransfers;
  return *transfers;
}

void UiTransfers::setScenarioFile(std::filesystem::path path) {
  std::lock_guard lock(mutex_);
  scenarioFile_ = std::move(path);
}

std::int64_t UiTransfers::begin(bool upload, std::string name, std::int64_t size) {
  std::lock_guard lock(mutex_);
  const std::int64_t token = nextToken_++;
  // Tokens start at 1 and only grow, so the ordered map lists transfers in the order they began.
  running_[token] = {upload, std::move(name), size, 0};
  return token;
}

void UiTransfers::progress(std::int64_t token, std::int64_t bytesCompleted) {
  std::lock_guard lock(mutex_);
  // The count replaces the earlier one and is not added to it; a token that has ended or was never
  // given out is ignored.
  if (auto it = running_.find(token); it != running_.end()) {
    it->second.bytesCompleted = bytesCompleted;
  }
}

void UiTransfers::end(std::int64_t token) {
  std::lock_guard lock(mutex_);
  running_.erase(token);
}

std::optional<json> UiTransfers::scenario() {
  std::filesystem::path path;
  {
    // Only the path is copied under the lock; the file is read without it, so slow reading does
    // not hold up begin(), progress() or end().
    std::lock_guard lock(mutex_);
    path = scenarioFile_;
  }
  if (path.empty()) {
    return std::nullopt;
  }
  std::ifstream in(path);
  if (!in) {
    return std::nullopt;
  }
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // counts as no scenario.
  json parsed = json::parse(in, nullptr, false);
  if (!parsed.is_object()) {
    return std::nullopt;
  }
  return parsed;
}

uiipc::TransferSnapshot UiTransfers::snapshot() {
  uiipc::TransferSnapshot s;
  // A scenario replaces the live transfers entirely. Its totals are taken as written, not summed
  // from its lists, so counts it leaves out are 0.
  if (auto given = scenario()) {
    s.__set_uploadFiles(transfersOf(given->value("uploads", json::array())));
    s.__set_downloadFiles(transfersOf(given->value("downloads", json::array())));
    s.__set_problemItemsCount(static_cast<std::int32_t>(integerOf(*given, "problemItemsCount")));
    const json upload = given->value("upload", json::object());
    const json download = given->value("download", json::object());
    s.__set_globalFileTotalCount(integerOf(upload, "fileTotal"));
    s.__set_globalFileCompletedCount(integerOf(upload, "fileCompleted"));
    s.__set_globalByteTotalCount(integerOf(upload, "byteTotal"));
    s.__set_globalByteCompletedCount(integerOf(upload, "byteCompleted"));
    s.__set_downloadGlobalFileTotalCount(integerOf(download, "fileTotal"));
    s.__set_downloadGlobalFileCompletedCount(integerOf(download, "fileCompleted"));
    s.__set_downloadGlobalByteTotalCount(integerOf(download, "byteTotal"));
    s.__set_downloadGlobalByteCompletedCount(integerOf(download, "byteCompleted"));
    return s;
  }
  std::vector<uiipc::Transfer> uploads;
  std::vector<uiipc::Transfer> downloads;
  std::int64_t upBytes = 0, upDone = 0, downBytes = 0, downDone = 0;
  std::lock_guard lock(mutex_);
  for (const auto& [token, running] : running_) {
    uiipc::Transfer t;
    t.__set_name(running.name);
    t.__set_size(running.size);
    t.__set_bytesCompleted(running.bytesCompleted);
    if (running.upload) {
      t.__set_syncEventSeqNo(token);
      upBytes += running.size;
      upDone += running.bytesCompleted;
      uploads.push_back(std::move(t));
    } else {
      downBytes += running.size;
      downDone += running.bytesCompleted;
      downloads.push_back(std::move(t));
    }
  }
  // Finished transfers have left the map, so the completed file count is 0. Two uploads of 100 and
  // 50 bytes with 30 and 50 done give 2 files, 150 bytes in total and 80 completed. The sizes are
  // read before the lists are moved below.
  s.__set_globalFileTotalCount(static_cast<std::int64_t>(uploads.size()));
  s.__set_globalFileCompletedCount(0);
  s.__set_globalByteTotalCount(upBytes);
  s.__set_globalByteCompletedCount(upDone);
  s.__set_downloadGlobalFileTotalCount(static_cast<std::int64_t>(downloads.size()));
  s.__set_downloadGlobalFileCompletedCount(0);
  s.__set_downloadGlobalByteTotalCount(downBytes);
  s.__set_downloadGlobalByteCompletedCount(downDone);
  s.__set_uploadFiles(std::move(uploads));
  s.__set_downloadFiles(std::move(downloads));
  s.__set_problemItemsCount(0);
  return s;
}

uiipc::NetworkActivityInfo UiTransfers::activity() {
  uiipc::NetworkActivityInfo a;
  // What is still to go: the totals less what completed, as the window's counts say.
  const uiipc::TransferSnapshot s = snapshot();
  a.__set_uploadFilesRemaining(
      static_cast<std::int32_t>(s.globalFileTotalCount - s.globalFileCompletedCount));
  a.__set_uploadBytesRemaining(s.globalByteTotalCount - s.globalByteCompletedCount);
  a.__set_downloadFilesRemaining(
      static_cast<std::int32_t>(s.downloadGlobalFileTotalCount - s.downloadGlobalFileCompletedCount));
  a.__set_downloadBytesRemaining(s.downloadGlobalByteTotalCount - s.downloadGlobalByteCompletedCount);
  // Times and speeds come from the scenario alone; nothing here measures them, so without one they
  // are 0.
  const json given = scenario().value_or(json::object()).value("activity", json::object());
  a.__set_uploadTimeRemaining(static_cast<std::int32_t>(integerOf(given, "uploadTimeRemaining")));
  a.__set_downloadTimeRemaining(static_cast<std::int32_t>(integerOf(given, "downloadTimeRemaining")));
  a.__set_uploadBytesPerSecond(integerOf(given, "uploadBytesPerSecond"));
  a.__set_downloadBytesPerSecond(integerOf(given, "downloadBytesPerSecond"));
  return a;
}

}  // namespace kiv::peers::cloud
