// What the stand-in tells the menu-bar application of its transfers (fileTransfers and
// networkActivity): the downloads it serves and the uploads it takes while they run, and, when the
// scenario file exists, what that file says instead. The scenario file lets a test set every
// count the window shows: {"uploads": [{"name", "size", "bytesCompleted", "syncEventSeqNo"}],
// "downloads": [...], "problemItemsCount", "upload": {"fileTotal", "fileCompleted", "byteTotal",
// "byteCompleted"}, "download": {...}, "activity": {"uploadTimeRemaining", "downloadTimeRemaining",
// "uploadBytesPerSecond", "downloadBytesPerSecond"}}; it is read afresh at every call. What
// networkActivity says remains is the totals less what completed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "sync_ui_types.h"

namespace kiv::peers::cloud {

// Thread-safe; one per process.
class UiTransfers {
 public:
  static UiTransfers& shared();

  void setScenarioFile(std::filesystem::path path);

  // A transfer of the stand-in's own: a token for progress() and end().
  std::int64_t begin(bool upload, std::string name, std::int64_t size);
  void progress(std::int64_t token, std::int64_t bytesCompleted);
  void end(std::int64_t token);

  uiipc::TransferSnapshot snapshot();
  uiipc::NetworkActivityInfo activity();

 private:
  struct Running {
    bool upload = false;
    std::string name;
    std::int64_t size = 0;
    std::int64_t bytesCompleted = 0;
  };
  // The scenario's JSON; none without a readable file.
  std::optional<nlohmann::json> scenario();

  std::mutex mutex_;
  std::filesystem::path scenarioFile_;
  std::map<std::int64_t, Running> running_;
  std::int64_t nextToken_ = 1;
};

}  // namespace kiv::peers::cloud

namespace kiv::peers::cloud {

// One running transfer of the stand-in's, listed from construction to destruction.
class ListedTransfer {
 public:
  ListedTransfer(bool upload, std::string name, std::int64_t size)
      : token_(UiTransfers::shared().begin(upload, std::move(name), size)) {}
  ~ListedTransfer() { UiTransfers::shared().end(token_); }
  ListedTransfer(const ListedTransfer&) = delete;
  ListedTransfer& operator=(const ListedTransfer&) = delete;
  void progress(std::int64_t bytesCompleted) { UiTransfers::shared().progress(token_, bytesCompleted); }

 private:
  std::int64_t token_;
};

}  // namespace kiv::peers::cloud
