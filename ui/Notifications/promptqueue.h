// The queue of simple modal prompts: puts them on screen one at a time in the order they arrive,
// drops a prompt whose de-duplication key is already waiting or on screen, sends each answer to
// the sync application and records the outcome metrics of two prompt types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "ui/Notifications/promptrequest.h"
#include "ui/Views/alertprotocol.h"

namespace kiv::platform::dispatch {
class Queue;
}

namespace kiv::ui {

class SyncIPC;

// What the queue uses of the application; tests give their own.
struct PromptQueueEnvironment {
  // A fresh alert for one prompt (main thread).
  std::function<std::unique_ptr<AlertProtocol>()> makeAlert;
  // Runs a task later on the main thread; the application's main queue when empty.
  std::function<void(std::function<void()>)> performOnMain;
  // Opens an address in the system browser (main thread).
  std::function<void(const std::string& url, std::int32_t actionType)> openUrl;
  // Records a metric with count 1 by its name and parameter keys as sent; module empty for the
  // default module (main thread). Metrics::send when empty.
  std::function<void(const std::string& name, const std::map<std::string, std::string>& params,
                     const std::string& module)>
      sendMetric;
};

// addToPromptQueue() and cancelPrompt() may be called from any thread, also at the same time; the
// prompts are shown and answered on the main thread. At most kMaxQueuedPrompts wait or are on
// screen: a prompt that finds the list full is dropped with a log line, as a duplicate is. The list and the
// alert on screen are touched only on the serial queue "com.kiv.desktop.ui.prompt_queue", whose blocks never
// wait for the main thread. At most one display is scheduled or running at any time.
class PromptQueue : public std::enable_shared_from_this<PromptQueue> {
 public:
  static constexpr const char* kAxCenterUnsupportedMetricsModule = "web_ax_center";
  // Each waits for the user in turn: far more than anyone answers, and a bound on what a sync
  // application that keeps asking can make the queue hold.
  static constexpr std::size_t kMaxQueuedPrompts = 100;

  // `syncIPC` gives the client through which answers go; it may be null (answers are then logged
  // as impossible).
  static std::shared_ptr<PromptQueue> create(std::shared_ptr<SyncIPC> syncIPC, PromptQueueEnvironment env);
  PromptQueue(const PromptQueue&) = delete;
  PromptQueue& operator=(const PromptQueue&) = delete;

  // Drops the request when one with the same key is waiting or on screen (an empty key matches
  // only a request of the same type) or the list is full; otherwise appends it and shows it when
  // nothing else is.
  void addToPromptQueue(PromptRequest request);
  // Removes a waiting request, also one whose display is scheduled but not yet on screen, or
  // aborts the alert on screen; neither is answered.
  void cancelPrompt(std::int32_t requestId);

  // The request ids in the list, the head first (for tests).
  std::vector<std::int32_t> requestIds();

 private:
  PromptQueue(std::shared_ptr<SyncIPC> syncIPC, PromptQueueEnvironment env);

  // On the serial queue: schedules the display of the head unless one is scheduled or running.
  void scheduleHeadLocked();
  void displayPrompt(const PromptRequest& request);
  void sendPromptOutcomeMetricIfNeeded(const PromptRequest& request, const PromptButton& selectedButton,
                                       bool firstButtonSelected);
  void sendResponse(const PromptRequest& request, const PromptButton& button, bool checkboxChecked);
  // Drops the finished request when it is still the head, and schedules the next.
  void removeFirstItem(std::int32_t requestId);
  bool checkDebouncer(const PromptRequest& request) const;
  void appendLocked(PromptRequest request);
  void eraseLocked(std::deque<PromptRequest>::iterator request);

  const std::shared_ptr<SyncIPC> syncIPC_;
  PromptQueueEnvironment env_;
  std::shared_ptr<kiv::platform::dispatch::Queue> promptDispatchQueue_;
  // On promptDispatchQueue_ only. The keys of the requests in the list, so that a duplicate is
  // found without a walk through it: the non-empty keys, and the types of those with empty ones.
  std::deque<PromptRequest> promptQueue_;
  std::unordered_set<std::string> keys_;
  std::unordered_set<std::int32_t> emptyKeyTypes_;
  std::shared_ptr<AlertProtocol> currentAlert_;
  bool displayActive_ = false;  // a display is scheduled or running
};

}  // namespace kiv::ui
