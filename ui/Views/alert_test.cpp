/*
 * Drives alerts through the application's view tree. The modal cases queue a step on the main
 * thread before runModal(), which blocks until an answer or an abort; that step then presses
 * buttons, boxes or links while the alert is up. What it saw is copied into locals declared
 * outside the application run and mostly compared after the run has ended. The last alert case
 * calls the controller directly without showing anything, and the footer case inspects the built
 * nodes.
 */
#include "ui/Views/alert.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/kivlogger/logrecorder.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/workspace.h"
#include "testing/support/testsupport.h"
#include "ui/IPC/kivuitestsupport.h"
#include "ui/Views/buttonfooterview.h"

namespace kpui = kiv::platform::ui;
namespace fs = std::filesystem;
using kiv::ui::Alert;

namespace {

// Takes the alert listed last, the only one up in these cases, and gives a null json when there is
// none, which lets the window case tell whether its alert has closed.
nlohmann::json shownAlert() {
  const auto alerts = kpui::Application::shared().tree()["alerts"];
  return alerts.empty() ? nlohmann::json() : alerts.back();
}

// As the send-logs dialog does: the third box follows the second.
struct ThirdFollowsSecond : kiv::ui::AlertDelegate {
  // Must be set before the alert runs, since the callback uses it at the first toggle; the alert
  // has to outlive any toggle.
  Alert* alert = nullptr;
  int calls = 0;
  void secondCheckboxStateChanged(const kpui::Alert::CheckBox* sender) override {
    ++calls;
    if (sender && alert->secondCheckboxIsChecked()) {
      alert->checkThirdCheckbox();
      alert->enableThirdCheckbox();
    } else {
      alert->uncheckThirdCheckbox();
      alert->disableThirdCheckbox();
    }
  }
};

}  // namespace

TEST(Alert, ShowsOnlyTextAndOkUntilGivenCaptionsAndAnswersThePressedButton) {
  auto& app = kpui::Application::shared();
  nlohmann::json fresh;
  nlohmann::json withCancel;
  std::vector<Alert::Button> answers;
  kiv::ui::test::runApplication([&] {
    Alert first;
    first.setMessageText("Plain");
    app.performOnMain([&] {
      fresh = shownAlert();
      app.answerAlert(0);
    });
    answers.push_back(first.runModal());

    Alert second;
    // The captions are given cancel first, yet the buttons come out as Go, Not now: their order is
    // fixed by the alert and not by the calls.
    second.setCancelButtonText("Not now");
    second.setOkButtonText("Go");
    app.performOnMain([&] {
      withCancel = shownAlert();
      app.answerAlert(1);
    });
    answers.push_back(second.runModal());

    Alert third;  // a modal loop ended from elsewhere answers cancel
    app.performOnMain([&] { app.abortModal(); });
    answers.push_back(third.runModal());
  });
  EXPECT_EQ(fresh["identifier"], "AlertWindow");
  EXPECT_EQ(fresh["messageText"], "Plain");
  EXPECT_EQ(fresh["buttons"], nlohmann::json::array({"OK"}));
  EXPECT_EQ(fresh["buttonIds"], nlohmann::json::array({"AlertButtonOK"}));
  EXPECT_EQ(fresh["checkboxes"], nlohmann::json::array());
  EXPECT_FALSE(fresh.contains("linkText"));
  EXPECT_EQ(withCancel["buttons"], nlohmann::json::array({"Go", "Not now"}));
  EXPECT_EQ(withCancel["buttonIds"], nlohmann::json::array({"AlertButtonOK", "AlertButtonCancel"}));
  EXPECT_EQ(answers,
            (std::vector<Alert::Button>{Alert::Button::ok, Alert::Button::cancel, Alert::Button::cancel}));
}

TEST(Alert, CheckBoxesReportOnlyWhenShownAndTheSecondTellsTheDelegate) {
  auto& app = kpui::Application::shared();
  // The results start at the opposite of what is expected, so a run that never reached its step
  // would fail instead of passing by default.
  bool first = true;
  bool second = false;
  bool third = false;
  bool thirdEnabledBefore = true;
  auto delegate = std::make_shared<ThirdFollowsSecond>();
  kiv::ui::test::runApplication([&] {
    Alert alert;
    delegate->alert = &alert;
    alert.setAlertDelegate(delegate);
    alert.checkFirstCheckbox();  // on, but never shown
    alert.setSecondCheckboxText("Send logs");
    alert.setThirdCheckboxText("Add diagnostics");
    alert.disableThirdCheckbox();
    app.performOnMain([&] {
      // The tree lists only boxes that have a caption, so with the first one hidden the second is
      // at index 0 and the third at index 1.
      thirdEnabledBefore = shownAlert()["checkboxes"][1]["enabled"];
      EXPECT_FALSE(app.check("AlertCheckbox3", true));  // disabled
      EXPECT_FALSE(app.check("AlertCheckbox1", true));  // hidden
      // This toggle reaches the delegate, which checks and enables the third box; that is why it
      // reads as checked below although pressing it directly was refused.
      EXPECT_TRUE(app.check("AlertCheckbox2", true));
      app.answerAlert(0);
    });
    alert.runModal();
    first = alert.firstCheckboxIsChecked();
    second = alert.secondCheckboxIsChecked();
    third = alert.thirdCheckboxIsChecked();
  });
  EXPECT_FALSE(thirdEnabledBefore);
  EXPECT_FALSE(first);
  EXPECT_TRUE(second);
  EXPECT_TRUE(third);
  // One call only: the two refused presses and the earlier checkFirstCheckbox() told the delegate
  // nothing.
  EXPECT_EQ(delegate->calls, 1);
}

TEST(Alert, LinksRevealLocalItemsOpenOnlyWebAddressesAndLeaveTheAlertUp) {
  kiv::test::ScopedHome home;
  // The space in the name makes the plain path and the file URL differ, so the decoding of %20 is
  // covered too.
  const fs::path folder = home.home() / "Kiv (Preserved)";
  fs::create_directories(folder);
  std::ofstream(folder / "run.command") << "#!/bin/sh\n";
  const std::string file = (folder / "run.command").string();
  std::string fileUrl = "file://";
  for (char c : file) {
    fileUrl += c == ' ' ? std::string("%20") : std::string(1, c);
  }
  auto& app = kpui::Application::shared();

  const std::string text = "folder file web other plain";
  // Ranges are half-open offsets into the text: folder is 0 to 6, the space at 6 is skipped, file
  // is 7 to 11.
  kiv::ui::LinkString links{text,
                            {{0, 6, kiv::ui::LinkString::Style::link, folder.string()},
                             {7, 11, kiv::ui::LinkString::Style::link, fileUrl},
                             {12, 15, kiv::ui::LinkString::Style::link, "https://kiv.com/help?code=abcdefgh"},
                             {16, 21, kiv::ui::LinkString::Style::link, "smb://server/share"},
                             {22, 27, kiv::ui::LinkString::Style::bold, ""}}};
  Alert::Button answer = Alert::Button::ok;
  bool clickedBefore = true;
  bool clickedAfter = false;
  nlohmann::json shown;
  kiv::ui::test::runApplication([&] {
    Alert alert;
    alert.setMessageText(links);
    alert.setCancelButtonText("Cancel");
    clickedBefore = alert.linkWasClicked();
    app.performOnMain([&] {
      // Links are numbered in text order from 0. The smb link is pressed as well and its click
      // reports true, so only the workspace records show that nothing was opened.
      for (int n = 0; n < 4; ++n) {
        EXPECT_TRUE(app.click("alert.link." + std::to_string(n))) << n;
      }
      EXPECT_FALSE(app.click("alert.link.4"));  // bold text is no link
      // Taken before the answer, while the alert is still in the tree; that it is there after four
      // clicks shows that no link closed it.
      shown = shownAlert();
      app.answerAlert(1);
    });
    answer = alert.runModal();
    clickedAfter = alert.linkWasClicked();
  });
  EXPECT_FALSE(clickedBefore);
  EXPECT_TRUE(clickedAfter);
  EXPECT_EQ(answer, Alert::Button::cancel);
  EXPECT_EQ(shown["level"], 0);  // lowered so that the file viewer comes to the front
  EXPECT_EQ(shown["linkText"]["text"], text);

  const auto records = kpui::Workspace::records();
  const std::vector<nlohmann::json> expected = {
      {{"op", "reveal"}, {"root", folder.string()}, {"selected", nullptr}, {"shown", true}},
      {{"op", "activate"}, {"bundleId", "com.apple.finder"}},
      // A file is shown in its folder, never opened.
      {{"op", "reveal"}, {"root", folder.string()}, {"selected", file}, {"shown", true}},
      {{"op", "activate"}, {"bundleId", "com.apple.finder"}},
      {{"op", "openURL"}, {"url", "https://kiv.com/help?code=abcdefgh"}, {"opened", true}},
      // smb: is not opened at all.
  };
  // Four clicks give five records in click order: two each for the folder and the file, one for
  // the web address, none for smb.
  EXPECT_EQ(records, expected);
}

TEST(Alert, WindowReturnsAtOnceAndTheHandlerRunsAfterItClosed) {
  auto& app = kpui::Application::shared();
  std::vector<std::string> events;
  kiv::ui::test::runApplication([&] {
    {
      Alert alert;
      alert.setCancelButtonText("Cancel");
      // The handler runs after this block has ended, so what it captures by reference is declared
      // outside the application run.
      alert.showWindow([&](Alert::Button button) {
        events.push_back(std::string(button == Alert::Button::cancel ? "cancel" : "other") +
                         (shownAlert().is_null() ? " after close" : " while shown"));
      });
      events.push_back("returned");
    }  // released by its maker; the window stays up
    EXPECT_EQ(shownAlert()["modal"], false);
    EXPECT_TRUE(app.answerAlert(1));
  });
  EXPECT_EQ(events, (std::vector<std::string>{"returned", "cancel after close"}));
}

TEST(ButtonFooterView, TrailingButtonIsPushedToTheEdgeAndADisabledOneCannotBePressed) {
  int pressed = 0;
  kiv::ui::ButtonFooterView footer;
  footer.trailingButtonTitle = "Continue";
  footer.trailingButtonAction = [&] { ++pressed; };
  footer.trailingButtonIdentifier = "continue";
  footer.trailingButtonKeyboardShortcut = "return";
  auto row = footer.body();
  // Without a leading button the row is just the spacer and the trailing button; with one it grows
  // to three and the trailing button moves to index 2.
  ASSERT_EQ(row.children.size(), 2u);
  EXPECT_EQ(row.children[0].kind, kpui::kind::kSpacer);
  EXPECT_EQ(row.children[1].accessibilityId, "continue");
  EXPECT_EQ(row.children[1].props.at("keyboardShortcut"), "return");
  row.children[1].actions.at("click")();
  EXPECT_EQ(pressed, 1);

  footer.leadingButton = kiv::ui::ButtonConfig{"Back", [&] { pressed += 10; }, "back"};
  footer.trailingButtonDisabled = true;
  row = footer.body();
  ASSERT_EQ(row.children.size(), 3u);
  EXPECT_EQ(row.children[0].accessibilityId, "back");
  EXPECT_EQ(row.children[0].props.at("paddingLeading"), "24");
  EXPECT_EQ(row.children[2].props.at("disabled"), "true");
  EXPECT_FALSE(row.children[2].actions.count("click"));
}

TEST(Alert, PressWithoutASenderOrWithAnUnknownTagIsLoggedAndIgnored) {
  kiv::platform::kivlogger::LogRecorder log;
  Alert alert;
  std::vector<Alert::Button> pressed;
  alert.viewController()->buttonCallback = [&](Alert::Button button) { pressed.push_back(button); };
  alert.viewController()->buttonHandler(std::nullopt);
  // 3 and -1 lie just outside the valid tags 0 to 2; each logs the click and then the unknown tag,
  // and the callback is not called.
  alert.viewController()->buttonHandler(3);
  alert.viewController()->buttonHandler(-1);
  alert.viewController()->buttonHandler(2);
  EXPECT_EQ(pressed, std::vector<Alert::Button>{Alert::Button::other});
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{"Failed to get button", "Clicked button =3", "Unknown tag 3",
                                      "Clicked button =-1", "Unknown tag -1", "Clicked button Other=2"}));
}
