// Every queued prompt type through the prompt manager, the real alerts of the headless view layer
// and the real link: the alert shows the request's texts, buttons and identifiers, and pressing a
// button sends that button's name.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/ui/core/application.h"
#include "ui/IPC/kivuitestsupport.h"
#include "ui/IPC/syncipc.h"
#include "ui/Notifications/promptmanager.h"

namespace kiv::ui {
namespace {

namespace kpui = kiv::platform::ui;
using nlohmann::json;

// Data that every queued type accepts.
const PromptData kAllKeys{
    {"name", "Report.docx"},
    {"unique_item_id", "9"},
    {"policytype", "UNKNOWN"},
    {"username", "ann"},
    {"errorcode", "ITEM_DELETED"},
    {"context", "GENERIC"},
    {"folder_name", "Photos"},
    {"file_count", "12345"},
    {"destination_folder", "Shared"},
    {"moved_folder", "Old"},
    {"moved_item", "Plan.key"},
    {"previous_owner_name", "Ann"},
    {"previous_owner_email", "a@x"},
    {"new_owner_name", "Bob"},
    {"new_owner_email", "b@x"},
    {"item_type", "file"},
    {"multiple_items_selected", "false"},
    {"failure_reason", "SERVER_ERROR"},
    {"app_display_name", "Pages"},
    {"file_name", "big.iso"},
};

TEST(PromptAlerts, EachQueuedTypeShowsItsRequestAndAnswersThePressedButtonsName) {
  kiv::test::ScopedHome home;
  test::FakeSyncApp sync(syncPipePaths("Kiv", false).client.string());
  auto link = SyncIPC::create("Kiv", false, {[](int) {}, [] {}});
  ASSERT_TRUE(link);

  PromptCatalogueContext catalogue;
  catalogue.appDisplayName = "Kiv Drive";
  catalogue.companyName = "Kiv";
  PromptManager::Options options;
  options.catalogue = catalogue;
  options.queue.openUrl = [](const std::string&, std::int32_t) {};
  auto manager = std::make_shared<PromptManager>(link, nullptr, options);

  // The requests in the order they were queued, and what the driver saw of each alert.
  std::vector<PromptRequest> requests;
  for (std::int32_t type = 0; type <= 54; ++type) {
    if (promptWay(type) == PromptWay::queuedAlert) {
      requests.push_back(*makeQueuedPrompt(type, kAllKeys, 100 + type, catalogue));
    }
  }
  std::vector<json> seen;
  auto& app = kpui::Application::shared();
  std::atomic<bool> done{false};
  std::thread user;
  test::runApplication([&] {
    for (const auto& request : requests) {
      manager->showPrompt(request.promptType, kAllKeys, request.requestId);
    }
    // Plays the user: answers each alert with its last button, then ends the loop below.
    user = std::thread([&] {
      for (std::size_t i = 0; i < requests.size(); ++i) {
        json alert;
        const bool up = kiv::test::waitUntil([&] {
          app.performOnMainAndWait([&] {
            const auto alerts = app.tree()["alerts"];
            alert = alerts.empty() ? json() : alerts.back();
          });
          return !alert.is_null() && (seen.empty() || alert != seen.back());
        });
        if (!up) {
          break;
        }
        seen.push_back(alert);
        const int last = static_cast<int>(alert["buttons"].size()) - 1;
        app.performOnMainAndWait([&] { app.answerAlert(last); });
      }
      // Once the last alert's modal loop has returned, the stop below reaches the loop that
      // launched runs, not the alert's.
      kiv::test::waitUntil([&] {
        bool none = false;
        app.performOnMainAndWait([&] { none = app.tree()["alerts"].empty(); });
        return none;
      });
      done = true;
      app.performOnMain([&] { app.mainLoop().stop(); });
    });
    app.mainLoop().run();
  });
  user.join();
  ASSERT_TRUE(done);
  ASSERT_EQ(seen.size(), requests.size());

  std::vector<std::pair<std::int32_t, std::string>> expected;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& request = requests[i];
    SCOPED_TRACE("type " + std::to_string(request.promptType));
    const auto buttons =
        request.buttons.value_or(std::vector<PromptButton>{{"OK", "OK", "PromptOkButton", std::nullopt}});
    EXPECT_EQ(seen[i]["messageText"], request.title);
    EXPECT_EQ(seen[i]["informativeText"], request.message);
    EXPECT_EQ(seen[i]["identifier"], request.accessibilityIdentifier.value_or(""));
    ASSERT_EQ(seen[i]["buttons"].size(), buttons.size());
    for (std::size_t b = 0; b < buttons.size(); ++b) {
      EXPECT_EQ(seen[i]["buttons"][b], buttons[b].title);
      EXPECT_EQ(seen[i]["buttonIds"][b], buttons[b].accessibilityIdentifier.value_or(""));
    }
    EXPECT_EQ(seen[i].contains("suppression"), request.suppressionCheckboxTitle.has_value());
    if (request.promptType != 45) {
      expected.emplace_back(request.requestId, buttons.back().response);
    }
  }
  ASSERT_TRUE(
      kiv::test::waitUntil([&] { return sync.handler().promptResponses().size() >= expected.size(); }));
  std::vector<std::pair<std::int32_t, std::string>> answered;
  for (const auto& [id, response] : sync.handler().promptResponses()) {
    answered.emplace_back(id, response.clickedButtonName);
  }
  EXPECT_EQ(answered, expected);
}

}  // namespace
}  // namespace kiv::ui
