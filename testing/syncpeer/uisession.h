// The stand-in's side of the menu-bar application's session dialogs: the files other applications
// hold open (openFiles, answered with openFilesResponse), whether the kernel extension can be
// loaded yet (fuseKextIsLoadable), and the send-logs requests (requestFeedback, `ctl
// request-feedback REASON`). The answers come from the scenario file "ui-session.json" beside the
// cloud, read afresh at every call:
//   {"openFiles": [{"sysPath": "/...", "appName": "com.example.editor"}], "answerOpenFiles": true,
//    "fuseKextIsLoadable": false}
// It also says what the older product's clean-up and the silent update are told: "syncSysPath"
// (the old sync folder; empty without), "startSyncCleanup" and "cleanSyncSupportFiles" (true
// without), "hasActiveOnDemandDownloads" and "hasOpenIWorkSessions" (false without).
// Without the file every open-files request is answered with an empty list and the extension is
// not loadable; with "answerOpenFiles" false the requests stay unanswered, so their time-out runs.
// The stand-in decides nothing about the files: it only says what the scenario says.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/syncpeer/taskqueue.h"

namespace kiv::peers::cloud {

class UiSession {
 public:
  // A SyncToUI call given as JSON (UiSide::call), and one on a connection of its own that may wait
  // long for its reply (UiSide::callAlone).
  using Send = std::function<nlohmann::json(const std::string& method, const nlohmann::json& args)>;

  UiSession(std::filesystem::path scenario, Send send, Send sendAlone);
  UiSession(const UiSession&) = delete;
  UiSession& operator=(const UiSession&) = delete;

  // The scenario file of the cloud folder `base`.
  static std::filesystem::path scenarioFile(const std::filesystem::path& base);

  // On the connection's thread, after the id went out: queues the answer the scenario gives.
  void openFilesRequested(std::int32_t requestId);
  bool fuseKextIsLoadable();
  std::string syncSysPath();
  // The scenario's Bool under `key`, or `otherwise`.
  bool answer(const char* key, bool otherwise);
  // Asks for the send-logs dialog on a thread of its own (the call waits until the user closed it)
  // and keeps the reply: {"reason", "feedback"} or {"reason", "error"}.
  void requestFeedback(std::int32_t reason);
  // The replies so far, in the order they came.
  nlohmann::json feedbackReplies();

 private:
  nlohmann::json scenario();

  const std::filesystem::path scenario_;
  const Send send_;
  const Send sendAlone_;
  std::mutex mutex_;  // guards replies_
  nlohmann::json replies_ = nlohmann::json::array();
  TaskQueue answers_;   // the open-files answers, in order
  TaskQueue feedback_;  // the send-logs requests, one at a time as the application shows them
};

}  // namespace kiv::peers::cloud
