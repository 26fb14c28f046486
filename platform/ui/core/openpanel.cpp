/*
 * Runs file and folder choices as nested main-loop runs. runModal() puts the panel on a shared
 * stack and blocks in the main loop until response_ is set. choose() and cancel() arrive from
 * inside that loop and both end in finish(), which records the answer and stops the loop.
 * shownPanels() and current() read the same stack, so they see a panel only while its runModal()
 * is active.
 */
#include "platform/ui/core/openpanel.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ui/core/application.h"

namespace kiv::platform::ui {

namespace {

// The running panels, innermost last (main thread).
std::vector<std::shared_ptr<OpenPanel>>& runningPanels() {
  static auto* panels = new std::vector<std::shared_ptr<OpenPanel>>;
  return *panels;
}

}  // namespace

std::shared_ptr<OpenPanel> OpenPanel::create() {
  return std::shared_ptr<OpenPanel>(new OpenPanel);
}

// A panel can be run again, so the path, refusal and answer of the last run are dropped first;
// alertSounds_ is not reset and counts across runs.
int OpenPanel::runModal() {
  Application& app = Application::shared();
  url_.reset();
  error_.reset();
  response_.reset();
  running_ = true;
  // The stack's shared pointer keeps the panel alive while it runs.
  runningPanels().push_back(shared_from_this());
  app.setNeedsDisplay();  // a drawing backend shows the panel
  // A stop() that ends this nested loop for another reason (the application terminating) is
  // passed on to the outer loop below.
  while (!response_ && !app.isTerminating()) {
    app.mainLoop().run();
  }
  running_ = false;
  auto& panels = runningPanels();
  panels.erase(std::remove(panels.begin(), panels.end(), shared_from_this()), panels.end());
  app.setNeedsDisplay();
  if (!response_) {
    response_ = kModalResponseCancel;
  }
  if (app.isTerminating()) {
    app.mainLoop().stop();
  }
  return *response_;
}

// The first answer wins: a later one, or one given while the panel is not running, is ignored.
void OpenPanel::finish(int response) {
  if (!running_ || response_) {
    return;
  }
  response_ = response;
  Application::shared().mainLoop().stop();
}

bool OpenPanel::choose(const std::string& path, bool isDirectory) {
  if (!running_ || response_ || (isDirectory ? !canChooseDirectories : !canChooseFiles)) {
    return false;
  }
  // A refusal leaves response_ empty, so runModal() keeps looping and the user may choose again.
  if (validator_) {
    if (auto refusal = validator_(path)) {
      ++alertSounds_;
      error_ = std::move(refusal);
      Application::shared().setNeedsDisplay();  // the refusal is shown in the panel
      return false;
    }
  }
  error_.reset();
  // The path is stored before finish() stops the loop, so it is there when runModal() returns.
  url_ = path;
  finish(kModalResponseOK);
  return true;
}

void OpenPanel::cancel() {
  finish(kModalResponseCancel);
}

nlohmann::json OpenPanel::toJson() const {
  nlohmann::json json{{"message", message},
                      {"prompt", prompt},
                      {"directory", directory},
                      {"canChooseFiles", canChooseFiles},
                      {"canChooseDirectories", canChooseDirectories},
                      {"alertSounds", alertSounds_}};
  if (error_) {
    json["error"] = *error_;
  }
  return json;
}

nlohmann::json OpenPanel::shownPanels() {
  auto list = nlohmann::json::array();
  for (const auto& panel : runningPanels()) {
    list.push_back(panel->toJson());
  }
  return list;
}

std::shared_ptr<OpenPanel> OpenPanel::current() {
  const auto& panels = runningPanels();
  return panels.empty() ? nullptr : panels.back();
}

}  // namespace kiv::platform::ui
