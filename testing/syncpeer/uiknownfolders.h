// The stand-in's side of known-folder redirection and of the copy-shared-link setting.
// setFolderSyncEnabled is answered from the scenario file "ui-known-folders.json" beside the cloud,
// read afresh at every call:
//   {"enable": {"success": true}, "disable": {"success": false, "errorMessage": "..."},
//    "afterEnable": [{"state": 2}, {"state": 3, "errorCode": 0, "delayMs": 200}], "afterDisable": [...]}
// "enable"/"disable" give the answer (success without a message when missing, as when there is no
// file); "afterEnable"/"afterDisable" list the states then pushed with folderSyncStateChanged, in
// order, each after its delay, from a thread of their own (the menu-bar application handles them
// after the answer). The skip-share-dialog setting is kept here: get answers the last value set,
// false at first.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "sync_ui_types.h"
#include "testing/syncpeer/taskqueue.h"

namespace kiv::peers::cloud {

class UiKnownFolders {
 public:
  // A SyncToUI call given as JSON (UiSide::call).
  using Send = std::function<nlohmann::json(const std::string& method, const nlohmann::json& args)>;

  UiKnownFolders(std::filesystem::path scenario, Send send);
  UiKnownFolders(const UiKnownFolders&) = delete;
  UiKnownFolders& operator=(const UiKnownFolders&) = delete;

  // The scenario's answer; its pushes are queued. A scenario that does not fit throws
  // std::runtime_error naming the file (the call then fails).
  uiipc::KnownFolderRedirectionResult setFolderSyncEnabled(bool enabled);
  bool skipShareDialog() const { return skipShareDialog_; }
  void setSkipShareDialog(bool skip) { skipShareDialog_ = skip; }

  // The scenario file of the cloud folder `base`.
  static std::filesystem::path scenarioFile(const std::filesystem::path& base);

 private:
  const std::filesystem::path scenario_;
  const Send send_;
  std::atomic<bool> skipShareDialog_{false};
  TaskQueue pushes_;  // last: stopped first
};

}  // namespace kiv::peers::cloud
