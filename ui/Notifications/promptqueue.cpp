/*
 * Runs modal prompts by passing each request between a serial queue, which owns the list, the
 * duplicate keys, the current alert and the display flag, and the main thread, which runs the
 * alert. A new request is checked and appended on the serial queue, and a copy of the head goes to
 * the main thread. There displayPrompt() makes sure the request is still the head, runs the alert,
 * deals with the chosen button and removes the request, which schedules the next. Functions ending
 * in Locked must be called from a block on the serial queue. Every way out of displayPrompt() must
 * clear the display flag, or no later prompt appears.
 */
#include "ui/Notifications/promptqueue.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "platform/dispatch/queue.h"
#include "platform/foundation/urlcomponents.h"
#include "platform/ui/core/application.h"
#include "shared/logging/logvalue.h"
#include "shared/logging/lumlog.h"
#include "sync_ui_types.h"
#include "ui/IPC/syncipc.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/metrics.h"
#include "ui/Model/webappurls.h"

namespace kiv::ui {

namespace {

constexpr std::int32_t kRunawayProcess = uiipc::PromptType::RUNAWAY_PROCESS;
constexpr std::int32_t kAxCenterUnsupported = uiipc::PromptType::AX_CENTER_UNSUPPORTED;

// Used when a request sets no buttons. The title is localized, but the response stays the fixed
// "OK", so the answer does not depend on the user's language.
std::vector<PromptButton> defaultButtons() {
  return {PromptButton{LocalizedStrings::ok(), "OK", "PromptOkButton", std::nullopt}};
}

// Fills the hooks a caller left empty with the application's own.
PromptQueueEnvironment completed(PromptQueueEnvironment env, const std::shared_ptr<SyncIPC>& syncIPC) {
  if (!env.makeAlert) {
    env.makeAlert = &makeNSAlertAdapter;
  }
  if (!env.performOnMain) {
    env.performOnMain = [](std::function<void()> task) {
      kiv::platform::ui::Application::shared().performOnMain(std::move(task));
    };
  }
  if (!env.openUrl) {
    env.openUrl = [syncIPC](const std::string& url, std::int32_t actionType) {
      OpenInSystemBrowser::openUrl(url, actionType, syncIPC ? syncIPC->client() : nullptr);
    };
  }
  if (!env.sendMetric) {
    env.sendMetric = [syncIPC](const std::string& name, const std::map<std::string, std::string>& params,
                               const std::string& module) {
      // An unknown metric name is logged and nothing is sent, while an unknown parameter key is
      // left out without a log line and the rest of the metric still goes.
      const auto metric = Metrics::metricName(name);
      if (!metric) {
        LUM_LOG_ERROR << "No metric named " << name;
        return;
      }
      Metrics::Params values;
      for (const auto& [key, value] : params) {
        if (const auto param = Metrics::metricParam(key)) {
          values[*param] = value;
        }
      }
      Metrics::sendOver(syncIPC ? syncIPC->client() : nullptr, *metric, values, 1,
                        module.empty() ? std::string_view(__FILE__) : std::string_view(module));
    };
  }
  return env;
}

}  // namespace

std::shared_ptr<PromptQueue> PromptQueue::create(std::shared_ptr<SyncIPC> syncIPC,
                                                 PromptQueueEnvironment env) {
  // The constructor is private, so make_shared cannot reach it. syncIPC is copied rather than
  // moved, because the other argument reads it too and the order in which arguments are evaluated
  // is not fixed.
  return std::shared_ptr<PromptQueue>(new PromptQueue(syncIPC, completed(std::move(env), syncIPC)));
}

PromptQueue::PromptQueue(std::shared_ptr<SyncIPC> syncIPC, PromptQueueEnvironment env)
    : syncIPC_(std::move(syncIPC)),
      env_(std::move(env)),
      promptDispatchQueue_(kiv::platform::dispatch::Queue::serial("com.kiv.desktop.ui.prompt_queue")) {}

std::vector<std::int32_t> PromptQueue::requestIds() {
  return promptDispatchQueue_->syncValue([&] {
    std::vector<std::int32_t> ids;
    for (const auto& request : promptQueue_) {
      ids.push_back(request.requestId);
    }
    return ids;
  });
}

// Reads the key sets, so it must run on the serial queue, in the same block as the append;
// otherwise two threads could both find a key free and add it twice.
bool PromptQueue::checkDebouncer(const PromptRequest& request) const {
  // An empty key stands for "this kind of prompt": it must not swallow a prompt of another type,
  // which would then never be answered.
  return request.debounceId.empty() ? emptyKeyTypes_.count(request.promptType) != 0
                                    : keys_.count(request.debounceId) != 0;
}

void PromptQueue::appendLocked(PromptRequest request) {
  if (request.debounceId.empty()) {
    emptyKeyTypes_.insert(request.promptType);
  } else {
    keys_.insert(request.debounceId);
  }
  promptQueue_.push_back(std::move(request));
}

// The key goes first, while the iterator is still valid. Since checkDebouncer() lets a key in only
// once, dropping it here cannot free a key that another listed request still holds.
void PromptQueue::eraseLocked(std::deque<PromptRequest>::iterator request) {
  if (request->debounceId.empty()) {
    emptyKeyTypes_.erase(request->promptType);
  } else {
    keys_.erase(request->debounceId);
  }
  promptQueue_.erase(request);
}

void PromptQueue::addToPromptQueue(PromptRequest request) {
  enum class Outcome { added, duplicate, full } outcome = Outcome::added;
  promptDispatchQueue_->sync([&] {
    if (checkDebouncer(request)) {
      outcome = Outcome::duplicate;
      return;
    }
    if (promptQueue_.size() >= kMaxQueuedPrompts) {
      outcome = Outcome::full;
      return;
    }
    appendLocked(request);
    scheduleHeadLocked();
  });
  if (outcome == Outcome::duplicate) {
    LUM_LOG_INFO << "Debounced prompt type: " << kiv::logging::LogValue{request.debounceId};
  } else if (outcome == Outcome::full) {
    LUM_LOG_WARNING << "Prompt queue is full (" << kMaxQueuedPrompts << " prompts): dropped prompt type "
                    << request.promptType << " with requestId " << request.requestId;
  }
}

// The flag, not the list, keeps displays single: it stays set from here through the alert's whole
// modal run, and a request added meanwhile just waits. removeFirstItem(), or a display that finds
// its request gone, clears it and calls here again.
void PromptQueue::scheduleHeadLocked() {
  if (displayActive_ || promptQueue_.empty()) {
    return;
  }
  displayActive_ = true;
  // The task holds a copy of the head, so a cancel can erase the entry before the task runs, and
  // only a weak pointer, so a pending display does not keep the queue alive.
  std::weak_ptr<PromptQueue> weak = weak_from_this();
  env_.performOnMain([weak, head = promptQueue_.front()] {
    if (auto self = weak.lock()) {
      self->displayPrompt(head);
    }
  });
}

void PromptQueue::cancelPrompt(std::int32_t requestId) {
  enum class Outcome { empty, missing, done } outcome = Outcome::done;
  std::shared_ptr<AlertProtocol> onScreen;
  promptDispatchQueue_->sync([&] {
    if (promptQueue_.empty()) {
      outcome = Outcome::empty;
      return;
    }
    const auto found = std::find_if(promptQueue_.begin(), promptQueue_.end(),
                                    [&](const PromptRequest& r) { return r.requestId == requestId; });
    if (found == promptQueue_.end()) {
      outcome = Outcome::missing;
    } else if (found != promptQueue_.begin() || !currentAlert_) {
      // Waiting, or at the head with its display still scheduled: that display finds it gone
      // and moves on.
      eraseLocked(found);
    } else {
      // Left in the list: displayPrompt() removes it once the aborted modal run returns.
      onScreen = currentAlert_;
    }
  });
  if (outcome == Outcome::empty) {
    LUM_LOG_WARNING << "Attempt to cancel a prompt in an empty queue!";
  } else if (outcome == Outcome::missing) {
    LUM_LOG_WARNING << "Canceling prompt failed: could not find a prompt with requestID: " << requestId;
  }
  if (onScreen) {
    // Aborted from the main queue, which the alert's modal loop serves: an abort from here could
    // come before the loop has started and be lost, or after it ended and hit another alert.
    std::weak_ptr<PromptQueue> weak = weak_from_this();
    // Comparing the alert itself tells a run that is still going from one that ended: by then
    // currentAlert_ is empty or holds the next prompt's alert, and nothing is aborted.
    env_.performOnMain([weak, onScreen] {
      auto self = weak.lock();
      if (self && self->promptDispatchQueue_->syncValue([&] { return self->currentAlert_ == onScreen; })) {
        onScreen->cancel();
      }
    });
  }
}

void PromptQueue::displayPrompt(const PromptRequest& request) {
  std::shared_ptr<AlertProtocol> alert = env_.makeAlert ? env_.makeAlert() : nullptr;
  bool queued = false;
  promptDispatchQueue_->sync([&] {
    // Example: request 1 is cancelled while its display is pending, and request 2 is added. The
    // head is now 2, so this run clears the flag and schedules 2 instead of showing 1.
    queued = !promptQueue_.empty() && promptQueue_.front().requestId == request.requestId;
    if (!queued) {
      displayActive_ = false;
      scheduleHeadLocked();
    } else if (alert) {
      // Set together with the check, so that a cancel from now on aborts this alert.
      currentAlert_ = alert;
    }
  });
  if (!queued) {
    LUM_LOG_INFO << "Prompt " << request.requestId << " has been canceled, discarding...";
    return;
  }
  if (!alert) {
    LUM_LOG_ERROR << "Failed to create the alert of prompt " << request.requestId;
    // Without this the display flag would stay set and no later prompt would come up.
    removeFirstItem(request.requestId);
    return;
  }
  LUM_LOG_INFO << "Showing prompt: " << kiv::logging::LogValue{request.debounceId};
  alert->setMessageText(request.title);
  alert->setInformativeText(request.message);
  alert->setWindowAccessibilityIdentifier(request.accessibilityIdentifier);
  if (request.suppressionCheckboxTitle) {
    alert->setupSuppressionButton(*request.suppressionCheckboxTitle, "PromptSuppressionCheckbox");
  }
  const std::vector<PromptButton> buttons = request.buttons.value_or(defaultButtons());
  for (const auto& button : buttons) {
    alert->addButton(button.title, button.accessibilityIdentifier.value_or(""));
  }
  if (request.promptType == kAxCenterUnsupported) {
    env_.sendMetric("ai_center_update_prompt_shown", {}, kAxCenterUnsupportedMetricsModule);
  }

  const int result = alert->runModal();
  promptDispatchQueue_->sync([&] { currentAlert_.reset(); });
  LUM_LOG_INFO << "Prompt closed with button: " << result << ".";

  if (result == AlertProtocol::kModalResponseAbort) {
    LUM_LOG_INFO << "Prompt " << request.requestId << " has been canceled!";
    removeFirstItem(request.requestId);
    return;
  }
  // Button results count up from kFirstButtonReturn, so with 1000 as the first, 1001 gives index
  // 1, the second button. A result of 1002 with a single OK button gives 2, which passes the range
  // check but not the size check, and is refused.
  const int index = result - AlertProtocol::kFirstButtonReturn;
  if (index < 0 || index > 2 || static_cast<std::size_t>(index) >= buttons.size()) {
    // No button stands behind it: nothing to answer, but the prompts behind it must still come.
    LUM_LOG_ERROR << "Invalid button " << result;
    removeFirstItem(request.requestId);
    return;
  }
  const PromptButton& button = buttons[static_cast<std::size_t>(index)];
  sendPromptOutcomeMetricIfNeeded(request, button, index == 0);
  if (button.action) {
    const auto parsed = kp::UrlComponents::parse(button.action->url);
    if (parsed && parsed->scheme) {
      env_.openUrl(button.action->url, button.action->actionType);
    } else {
      // The answer still goes out: the user did choose this button.
      LUM_LOG_ERROR << "Open browser with invalid URL string: " << sanitizeURL(button.action->url);
    }
  }
  // An alert without a checkbox has no suppression state and is answered as unchecked.
  if (request.promptType != kAxCenterUnsupported) {
    sendResponse(request, button, alert->isSuppressed().value_or(false));
  }
  // Comes last, so that the key stays taken until the answer has been sent and a repeat arriving
  // before then is dropped.
  removeFirstItem(request.requestId);
}

void PromptQueue::sendResponse(const PromptRequest& request, const PromptButton& button,
                               bool checkboxChecked) {
  uiipc::PromptResponse response;
  response.__set_clickedButtonName(button.response);
  response.__set_checkboxChecked(checkboxChecked);
  auto client = syncIPC_ ? syncIPC_->client() : nullptr;
  if (!client) {
    LUM_LOG_ERROR << "Error: Cannot call showPromptResponse";
    return;
  }
  // A failed call is logged and not passed on: an exception leaving here would skip
  // removeFirstItem() and stall the queue.
  try {
    client->call([&](auto& c) { c.showPromptResponse(request.requestId, response); });
  } catch (const std::exception& e) {
    LUM_LOG_ERROR << "Error: " << e.what();
  }
}

// The runaway process prompt goes by position, first button or any other; the other type goes by
// the response text, so reordering its buttons does not change what is recorded.
void PromptQueue::sendPromptOutcomeMetricIfNeeded(const PromptRequest& request,
                                                  const PromptButton& selectedButton,
                                                  bool firstButtonSelected) {
  if (request.promptType == kRunawayProcess) {
    if (firstButtonSelected) {
      env_.sendMetric("RUNAWAY_PROCESS_PROMPT_BLOCK", {{"itemName", request.name}}, "");
    } else {
      env_.sendMetric("RUNAWAY_PROCESS_PROMPT_IGNORE", {}, "");
    }
  } else if (request.promptType == kAxCenterUnsupported) {
    if (selectedButton.response == "learn_how_to_update") {
      env_.sendMetric("ai_center_update_prompt_primary_action", {}, kAxCenterUnsupportedMetricsModule);
    } else if (selectedButton.response == "cancel") {
      env_.sendMetric("ai_center_update_prompt_dismiss", {}, kAxCenterUnsupportedMetricsModule);
    } else {
      LUM_LOG_WARNING << "Unexpected AX Center unsupported prompt response: " << selectedButton.response;
    }
  }
}

void PromptQueue::removeFirstItem(std::int32_t requestId) {
  bool empty = false;
  promptDispatchQueue_->sync([&] {
    // By id: a cancel may already have taken the finished head out of the list.
    if (!promptQueue_.empty() && promptQueue_.front().requestId == requestId) {
      eraseLocked(promptQueue_.begin());
    }
    // Cleared before scheduleHeadLocked(), which does nothing while it is set.
    displayActive_ = false;
    empty = promptQueue_.empty();
    scheduleHeadLocked();
  });
  if (empty) {
    LUM_LOG_INFO << "Queue is now empty";
  }
}

}  // namespace kiv::ui
