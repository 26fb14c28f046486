/*
 * Runs real alerts inside a test application and checks what they show and answer. Since
 * runModal() holds up the code after it, each test first hands performOnMain() a task that answers
 * or cancels the alert while it is up. Results go into variables outside the application run and
 * are mostly compared after it.
 */
#include "ui/Views/nsalertadapter.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "platform/ui/core/application.h"
#include "ui/IPC/kivuitestsupport.h"

namespace kpui = kiv::platform::ui;

TEST(NSAlertAdapter, RunsTheAlertWithItsButtonsAndSuppressionAndAnswersTheButtonsNumber) {
  auto& app = kpui::Application::shared();
  nlohmann::json shown;
  int response = 0;
  std::optional<bool> before;
  std::optional<bool> after;
  kiv::ui::test::runApplication([&] {
    auto alert = kiv::ui::makeNSAlertAdapter();
    alert->setMessageText("Title");
    alert->setInformativeText("Body");
    alert->setWindowAccessibilityIdentifier("PromptWindow");
    alert->addButton("OK", "okId");
    alert->addButton("Cancel");
    alert->addButton("Preferences", "prefsId");
    // Taken before the suppression box is set up, so that the missing box is seen as no value and
    // not as false.
    before = alert->isSuppressed();
    alert->setupSuppressionButton("Don't show again", "suppressId");
    // This must be scheduled before runModal(), which returns only once the alert is answered. The
    // tree is copied first, while the alert is still listed in it.
    app.performOnMain([&] {
      shown = app.tree()["alerts"].back();
      app.check("suppressId", true);
      app.answerAlert(2);
    });
    response = alert->runModal();
    after = alert->isSuppressed();
    EXPECT_EQ(alert->messageText(), "Title");
    EXPECT_EQ(alert->informativeText(), "Body");
  });
  EXPECT_EQ(shown["identifier"], "PromptWindow");
  EXPECT_EQ(shown["messageText"], "Title");
  EXPECT_EQ(shown["informativeText"], "Body");
  EXPECT_EQ(shown["buttons"], nlohmann::json::array({"OK", "Cancel", "Preferences"}));
  EXPECT_EQ(shown["buttonIds"], nlohmann::json::array({"okId", "", "prefsId"}));
  EXPECT_EQ(shown["suppression"]["id"], "suppressId");
  // Buttons are answered by an index from 0: answerAlert(2) picks "Preferences", the third one,
  // hence the first button's number plus 2.
  EXPECT_EQ(response, kiv::ui::AlertProtocol::kFirstButtonReturn + 2);
  EXPECT_EQ(before, std::nullopt);
  EXPECT_EQ(after, true);
}

TEST(NSAlertAdapter, CancelFromAnotherThreadAbortsTheRunningAlertOnly) {
  auto& app = kpui::Application::shared();
  int response = 0;
  int later = 0;
  kiv::ui::test::runApplication([&] {
    auto alert = kiv::ui::makeNSAlertAdapter();
    alert->addButton("OK");
    alert->cancel();  // not running yet: no effect on the run below
    // The main thread waits in join(), so cancel() has to return without needing the main thread;
    // otherwise the test would hang here.
    app.performOnMain([&] { std::thread([&] { alert->cancel(); }).join(); });
    response = alert->runModal();
    // A second alert shows that the abort ended the first run and is not carried over to the next.
    auto next = kiv::ui::makeNSAlertAdapter();
    next->addButton("OK");
    app.performOnMain([&] { app.answerAlert(0); });
    later = next->runModal();
  });
  EXPECT_EQ(response, kiv::ui::AlertProtocol::kModalResponseAbort);
  EXPECT_EQ(later, kiv::ui::AlertProtocol::kFirstButtonReturn);
}
