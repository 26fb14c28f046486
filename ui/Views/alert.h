// The application's own alert: one text with clickable links, an OK button, a cancel and an other
// button and three check boxes, all hidden until a caller gives them a caption; run modally or as
// a window with a completion. The prompts' dialogs and the send-logs, update-failure and
// feedback-complete dialogs are built on it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/core/alert.h"
#include "ui/Model/lumuihelper.h"

namespace kiv::ui {

// Told when the second check box is toggled (the send-logs dialog enables its third box by it).
class AlertDelegate {
 public:
  virtual ~AlertDelegate() = default;
  virtual void secondCheckboxStateChanged(const kiv::platform::ui::Alert::CheckBox* sender) = 0;
};

// The message text. A click on a link reveals a local folder or file in the file viewer and
// opens only web (http, https) addresses; the alert stays up either way.
class AlertInternalLinkTextField {
 public:
  explicit AlertInternalLinkTextField(std::weak_ptr<kiv::platform::ui::Alert> window)
      : window_(std::move(window)) {}

  // Whether the click was handled; false when the link is no address at all.
  bool textViewClickedOnLink(const std::string& link);

  bool linkWasClicked = false;

 private:
  std::weak_ptr<kiv::platform::ui::Alert> window_;
};

// The alert window's content: its text, its three push buttons (tags 0, 1, 2) and three check
// boxes, over the view layer's alert.
class AlertViewController {
 public:
  enum class Button { ok, cancel, other };

  explicit AlertViewController(std::shared_ptr<kiv::platform::ui::Alert> window);

  // The default look: only the text and the OK button, captioned "OK".
  void viewDidLoad();
  // A push button was pressed (nullopt: no sender); logs it and calls buttonCallback.
  void buttonHandler(std::optional<int> senderTag);
  // The second check box was toggled.
  void secondCheckboxPress(const kiv::platform::ui::Alert::CheckBox* sender);

  void setDelegate(const std::shared_ptr<AlertDelegate>& delegateClass) { delegate_ = delegateClass; }
  void setMessageText(const std::string& text);
  void setMessageText(const LinkString& text);
  void setOkButtonText(const std::string& text);
  void setCancelButtonText(const std::string& text);
  void setOtherButtonText(const std::string& text);
  void setFirstCheckboxText(const std::string& text) { showCheckbox(0, text); }
  void setSecondCheckboxText(const std::string& text) { showCheckbox(1, text); }
  void setThirdCheckboxText(const std::string& text) { showCheckbox(2, text); }
  bool firstCheckboxIsChecked() const { return isChecked(0); }
  bool secondCheckboxIsChecked() const { return isChecked(1); }
  bool thirdCheckboxIsChecked() const { return isChecked(2); }
  bool thirdCheckboxIsHidden() const { return window_->checkBox(2).hidden; }
  void checkFirstCheckbox() { window_->checkBox(0).checked = true; }
  void checkSecondCheckbox() { window_->checkBox(1).checked = true; }
  void checkThirdCheckbox() { window_->checkBox(2).checked = true; }
  void uncheckThirdCheckbox() { window_->checkBox(2).checked = false; }
  void enableThirdCheckbox() { window_->checkBox(2).enabled = true; }
  void disableThirdCheckbox() { window_->checkBox(2).enabled = false; }
  bool linkWasClicked() const { return text_.linkWasClicked; }
  AlertInternalLinkTextField& textField() { return text_; }

  // Called with the pressed button; set by the run that uses the alert.
  std::function<void(Button)> buttonCallback;

 private:
  void showCheckbox(std::size_t index, const std::string& text);
  bool isChecked(std::size_t index) const;

  std::shared_ptr<kiv::platform::ui::Alert> window_;
  AlertInternalLinkTextField text_;
  std::weak_ptr<AlertDelegate> delegate_;
};

// Made for one showing: configure it, then call runModal() or showWindow() once. Main thread only.
// The check-box queries and linkWasClicked() stay valid after the window has closed. Titled with the
// product's name (ProductNames).
class Alert {
 public:
  using Button = AlertViewController::Button;

  Alert();

  void setAlertDelegate(const std::shared_ptr<AlertDelegate>& delegateClass) {
    viewController_->setDelegate(delegateClass);
  }
  void setMessageText(const std::string& text) { viewController_->setMessageText(text); }
  void setMessageText(const LinkString& text) { viewController_->setMessageText(text); }
  void setOkButtonText(const std::string& text) { viewController_->setOkButtonText(text); }
  void setCancelButtonText(const std::string& text) { viewController_->setCancelButtonText(text); }
  void setOtherButtonText(const std::string& text) { viewController_->setOtherButtonText(text); }
  void setFirstCheckboxText(const std::string& text) { viewController_->setFirstCheckboxText(text); }
  void setSecondCheckboxText(const std::string& text) { viewController_->setSecondCheckboxText(text); }
  void setThirdCheckboxText(const std::string& text) { viewController_->setThirdCheckboxText(text); }
  bool firstCheckboxIsChecked() const { return viewController_->firstCheckboxIsChecked(); }
  bool secondCheckboxIsChecked() const { return viewController_->secondCheckboxIsChecked(); }
  bool thirdCheckboxIsChecked() const { return viewController_->thirdCheckboxIsChecked(); }
  bool thirdCheckboxIsHidden() const { return viewController_->thirdCheckboxIsHidden(); }
  void checkFirstCheckbox() { viewController_->checkFirstCheckbox(); }
  void checkSecondCheckbox() { viewController_->checkSecondCheckbox(); }
  void checkThirdCheckbox() { viewController_->checkThirdCheckbox(); }
  void uncheckThirdCheckbox() { viewController_->uncheckThirdCheckbox(); }
  void enableThirdCheckbox() { viewController_->enableThirdCheckbox(); }
  void disableThirdCheckbox() { viewController_->disableThirdCheckbox(); }
  static std::string defaultOkButtonText();
  static std::string defaultCancelButtonText();
  void setTitle(const std::string& title) { window_->title = title; }
  void setAccessibilityIdentifier(const std::string& identifier) { window_->accessibilityId = identifier; }
  bool linkWasClicked() const { return viewController_->linkWasClicked(); }

  // Shows the alert modally and answers the pressed button (cancel when the modal loop ended
  // otherwise).
  Button runModal();
  // Shows the alert as a window and returns at once; the handler gets the pressed button after
  // the window has closed.
  void showWindow(std::function<void(Button)> completionHandler);

  const std::shared_ptr<kiv::platform::ui::Alert>& window() const { return window_; }
  const std::shared_ptr<AlertViewController>& viewController() const { return viewController_; }

 private:
  std::shared_ptr<kiv::platform::ui::Alert> window_;
  std::shared_ptr<AlertViewController> viewController_;
};

}  // namespace kiv::ui
