/*
 * Answers requests to switch folder sync on or off as a JSON scenario file directs, and sends the
 * state changes that file lists. setFolderSyncEnabled builds its result on the calling thread and
 * leaves the pushes to the task queue, whose thread waits out each delay and calls send_. The file
 * is read again on each request, so an edit takes effect at the next one.
 */
#include "testing/syncpeer/uiknownfolders.h"

#include <chrono>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace kiv::peers::cloud {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json readKnownFolderScenario(const fs::path& file) {
  std::ifstream in(file);
  if (!in) {
    // With no file, a request succeeds and pushes nothing.
    return json::object();
  }
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // meets the throw below.
  auto scenario = json::parse(in, nullptr, false);
  if (!scenario.is_object()) {
    throw std::runtime_error(file.string() + " is not a JSON object");
  }
  return scenario;
}

}  // namespace

UiKnownFolders::UiKnownFolders(fs::path scenario, Send send)
    : scenario_(std::move(scenario)),
      send_(std::move(send)),
      pushes_([](const std::string& error) { std::cerr << "known-folder push failed: " << error << "\n"; }) {}

fs::path UiKnownFolders::scenarioFile(const fs::path& base) {
  return base / "ui-known-folders.json";
}

uiipc::KnownFolderRedirectionResult UiKnownFolders::setFolderSyncEnabled(bool enabled) {
  const json scenario = readKnownFolderScenario(scenario_);
  uiipc::KnownFolderRedirectionResult result;
  result.__set_success(true);
  const json answer = scenario.value(enabled ? "enable" : "disable", json::object());
  const json pushes = scenario.value(enabled ? "afterEnable" : "afterDisable", json::array());
  if (!answer.is_object() || !pushes.is_array()) {
    throw std::runtime_error(scenario_.string() + ": answers are objects and pushes arrays");
  }
  if (answer.contains("success")) {
    result.__set_success(answer["success"].get<bool>());
  }
  if (answer.contains("errorMessage")) {
    result.__set_errorMessage(answer["errorMessage"].get<std::string>());
  }
  for (const auto& push : pushes) {
    const json args{{"state", push.value("state", 0)}, {"errorCode", push.value("errorCode", 0)}};
    const auto delay = std::chrono::milliseconds(push.value("delayMs", 0));
    // Queued: the menu-bar application waits for this answer on its main thread, where it also
    // handles the states, so they follow the answer.
    pushes_.post([this, args, delay] {
      // Delays add up, as the queue's one thread sleeps through them: with 100 and 200, the second
      // push goes out at least 300 ms after the first task starts.
      std::this_thread::sleep_for(delay);
      send_("folderSyncStateChanged", args);
    });
  }
  return result;
}

}  // namespace kiv::peers::cloud
