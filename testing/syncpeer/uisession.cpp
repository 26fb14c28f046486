/*
 * Answers the menu-bar application's session questions from a JSON scenario file and keeps the
 * replies to feedback requests. Each question reads the file anew through scenario(), so an edit
 * shows at the next call. Open-files answers and feedback requests go through two separate task
 * queues, so that a dialog waiting for the user holds up neither the caller nor the open-files
 * answers.
 */
#include "testing/syncpeer/uisession.h"

#include <fstream>
#include <iostream>
#include <stdexcept>

namespace kiv::peers::cloud {

namespace fs = std::filesystem;
using nlohmann::json;

UiSession::UiSession(fs::path scenario, Send send, Send sendAlone)
    : scenario_(std::move(scenario)),
      send_(std::move(send)),
      sendAlone_(std::move(sendAlone)),
      answers_([](const std::string& error) { std::cerr << "open-files answer failed: " << error << "\n"; }),
      feedback_([](const std::string& error) { std::cerr << "feedback request failed: " << error << "\n"; }) {
}

fs::path UiSession::scenarioFile(const fs::path& base) {
  return base / "ui-session.json";
}

json UiSession::scenario() {
  std::ifstream in(scenario_);
  if (!in) {
    return json::object();
  }
  // Parsing is told not to throw: malformed or empty text gives a discarded value, which is no
  // object and so ends in the same error as a list would.
  auto parsed = json::parse(in, nullptr, false);
  if (!parsed.is_object()) {
    throw std::runtime_error(scenario_.string() + " is not a JSON object");
  }
  return parsed;
}

void UiSession::openFilesRequested(std::int32_t requestId) {
  // Read on the caller's thread, so the answer is fixed as the request arrives and a broken file
  // throws here, not in the queue.
  const json now = scenario();
  if (!now.value("answerOpenFiles", true)) {
    return;
  }
  json files = json::array();
  for (const auto& file : now.value("openFiles", json::array())) {
    json entry = json::object();
    for (const char* field : {"sysPath", "appName"}) {
      if (file.contains(field)) {
        entry[field] = file[field];
      }
    }
    files.push_back(entry);
  }
  // Queued: the id must reach the menu-bar application before the answer that names it.
  answers_.post([this, requestId, files] {
    send_("openFilesResponse", {{"requestId", requestId}, {"openFiles", files}});
  });
}

bool UiSession::fuseKextIsLoadable() {
  return scenario().value("fuseKextIsLoadable", false);
}

std::string UiSession::syncSysPath() {
  return scenario().value("syncSysPath", "");
}

bool UiSession::answer(const char* key, bool otherwise) {
  return scenario().value(key, otherwise);
}

void UiSession::requestFeedback(std::int32_t reason) {
  feedback_.post([this, reason] {
    json reply{{"reason", reason}};
    try {
      const json answer = sendAlone_("requestFeedback", {{"reason", reason}});
      reply["feedback"] = answer.value("result", json::object()).value("success", json());
    } catch (const std::exception& e) {
      reply["error"] = e.what();
    }
    // Locked only now: the call above may wait for the user, and feedbackReplies() must not wait
    // with it.
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.push_back(std::move(reply));
  });
}

json UiSession::feedbackReplies() {
  std::lock_guard<std::mutex> lock(mutex_);
  return replies_;
}

}  // namespace kiv::peers::cloud
