/*
 * Builds an alert window with three buttons and a set of check boxes, and reports which button
 * closed it. Alert owns the window and its controller; the setters fill in texts and reveal hidden
 * controls, then runModal or showWindow stores a callback and shows the window. The window's
 * response becomes a button tag, which the controller checks and hands to that callback. Clicked
 * links go to the text field, which decides whether to reveal, open or ignore them.
 */
#include "ui/Views/alert.h"

#include "platform/foundation/urlcomponents.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/workspace.h"
#include "shared/logging/lumlog.h"
#include "ui/Model/fileurl.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/webappurls.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

namespace {

constexpr int kNormalWindowLevel = 0;
// The constructor indexes this list for each check box, so it needs at least kCheckBoxCount
// entries.
const char* const kCheckboxIds[] = {"AlertCheckbox1", "AlertCheckbox2", "AlertCheckbox3"};

std::string lowercase(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return text;
}

// The local path a link names (an absolute path or a file: URL), if it names one.
std::optional<std::string> localPath(const std::string& link) {
  if (!link.empty() && link.front() == '/') {
    return link;
  }
  return pathForFileURL(link);
}

}  // namespace

// Returns true when the link has been dealt with, which includes one that was deliberately not
// opened, and false when it is no address or has no scheme.
bool AlertInternalLinkTextField::textViewClickedOnLink(const std::string& link) {
  const auto path = localPath(link);
  // A web address may carry sign-in values; a path is shown as it is.
  LUM_LOG_INFO << "Clicked link: " << (path ? link : sanitizeURL(link));
  // Set before the link is examined, so it records the click itself even if nothing gets opened.
  linkWasClicked = true;
  auto& workspace = kpui::Workspace::shared();
  if (path) {
    // Local items are shown in the file viewer, never opened: a link in a message must not run
    // or open a file on a click.
    if (auto window = window_.lock()) {
      window->level = kNormalWindowLevel;  // so that the file viewer can come to the front
    }
    revealPathInFileViewer(*path);
    return true;
  }
  const auto url = kp::UrlComponents::parse(link);
  if (!url || !url->scheme) {
    return false;
  }
  const std::string scheme = lowercase(*url->scheme);
  if (scheme != "http" && scheme != "https") {
    LUM_LOG_WARNING << "Not opening a link of scheme " << scheme;
    return true;
  }
  workspace.openURL(link);
  return true;
}

AlertViewController::AlertViewController(std::shared_ptr<kpui::Alert> window)
    : window_(std::move(window)), text_(window_) {
  // The order of adding gives the tags, which buttonHandler casts straight to Button; changing it
  // would report the wrong button.
  window_->addButton("OK");      // tag 0
  window_->addButton("Cancel");  // tag 1
  window_->addButton("Other");   // tag 2
  for (std::size_t i = 0; i < kpui::Alert::kCheckBoxCount; ++i) {
    window_->checkBox(i).accessibilityId = kCheckboxIds[i];
  }
}

// Relies on the buttons the constructor added. Afterwards only OK is visible; the other controls
// stay hidden until a setter gives them a text.
void AlertViewController::viewDidLoad() {
  window_->button(0).accessibilityId = "AlertButtonOK";
  window_->button(1).accessibilityId = "AlertButtonCancel";
  window_->button(2).accessibilityId = "AlertButtonOther";
  window_->button(0).title = Alert::defaultOkButtonText();
  window_->button(1).hidden = true;
  window_->button(2).hidden = true;
  for (std::size_t i = 0; i < kpui::Alert::kCheckBoxCount; ++i) {
    window_->checkBox(i).hidden = true;
  }
}

void AlertViewController::buttonHandler(std::optional<int> senderTag) {
  if (!senderTag) {
    LUM_LOG_ERROR << "Failed to get button";
    return;
  }
  const int tag = *senderTag;
  // The tag is logged before it is judged, so the caption is looked up only for an existing
  // button; an unknown tag is logged with an empty one.
  const std::string caption =
      tag >= 0 && static_cast<std::size_t>(tag) < window_->buttons().size() ? window_->button(tag).title : "";
  LUM_LOG_INFO << "Clicked button " << caption << "=" << tag;
  if (tag < 0 || tag > 2) {
    LUM_LOG_ERROR << "Unknown tag " << tag;
    return;
  }
  if (buttonCallback) {
    buttonCallback(static_cast<Button>(tag));
  }
}

void AlertViewController::secondCheckboxPress(const kpui::Alert::CheckBox* sender) {
  if (auto delegate = delegate_.lock()) {
    delegate->secondCheckboxStateChanged(sender);
  }
}

void AlertViewController::setMessageText(const std::string& text) {
  window_->messageText = text;
  // Links set for an earlier message belong to its text and must not outlive it.
  window_->clearLinkText();
}

void AlertViewController::setMessageText(const LinkString& text) {
  std::vector<kpui::Alert::Link> links;
  std::vector<kpui::Alert::Range> bold;
  for (const auto& span : text.spans) {
    // A link without an address is put in neither list and stays plain text; a span of another
    // style is shown bold. The positions refer to text.text, so that string has to reach the
    // window unchanged.
    if (span.style == LinkString::Style::link && !span.url.empty()) {
      links.push_back({span.begin, span.end, span.url});
    } else if (span.style != LinkString::Style::link) {
      bold.emplace_back(span.begin, span.end);
    }
  }
  window_->messageText = text.text;
  window_->setLinkText(text.text, std::move(links), std::move(bold));
}

void AlertViewController::setOkButtonText(const std::string& text) {
  window_->button(0).title = text;
}

void AlertViewController::setCancelButtonText(const std::string& text) {
  window_->button(1).title = text;
  window_->button(1).hidden = false;
}

void AlertViewController::setOtherButtonText(const std::string& text) {
  window_->button(2).title = text;
  window_->button(2).hidden = false;
}

void AlertViewController::showCheckbox(std::size_t index, const std::string& text) {
  window_->checkBox(index).title = text;
  window_->checkBox(index).hidden = false;
}

bool AlertViewController::isChecked(std::size_t index) const {
  const auto& box = window_->checkBox(index);
  // A hidden box counts as unchecked, whatever state it holds, because the user could not see it.
  return !box.hidden && box.checked;
}

Alert::Alert()
    : window_(std::make_shared<kpui::Alert>()),
      viewController_(std::make_shared<AlertViewController>(window_)) {
  viewController_->viewDidLoad();
  // The controller owns the window, and the window stores these callbacks. A strong pointer in
  // them would close a circle and neither object would ever be freed.
  std::weak_ptr<AlertViewController> weak = viewController_;
  window_->onLinkClicked([weak](const std::string& url) {
    if (auto controller = weak.lock()) {
      controller->textField().textViewClickedOnLink(url);
    }
  });
  // Index 1 is the second check box, the one whose changes the delegate is told about.
  window_->checkBox(1).onToggle = [weak, window = std::weak_ptr<kpui::Alert>(window_)] {
    auto controller = weak.lock();
    auto alert = window.lock();
    if (controller && alert) {
      controller->secondCheckboxPress(&alert->checkBox(1));
    }
  };
  window_->title = ProductNames().appDisplayName;
  window_->accessibilityId = "AlertWindow";
}

std::string Alert::defaultOkButtonText() {
  return localizedString("OK", "Default ok button text");
}

std::string Alert::defaultCancelButtonText() {
  return localizedString("Cancel", "Default cancel button text");
}

namespace {

std::optional<int> tagOf(int response) {
  // Button responses count up from kFirstButtonReturn, so that value gives tag 0 and the next one
  // tag 1. An abort belongs to no button and gives no tag; other values outside the range are
  // rejected by buttonHandler.
  const int tag = response - kpui::Alert::kFirstButtonReturn;
  return response == kpui::Alert::kModalResponseAbort ? std::nullopt : std::optional<int>(tag);
}

}  // namespace

Alert::Button Alert::runModal() {
  // Starts as cancel, which is what the caller gets when the window is aborted or the tag is
  // unknown. It is shared because the callback stays in the controller after this function has
  // returned.
  auto result = std::make_shared<Button>(Button::cancel);
  viewController_->buttonCallback = [result](Button button) { *result = button; };
  kpui::Application::shared().activate(true);
  const int response = window_->runModal();
  if (const auto tag = tagOf(response)) {
    viewController_->buttonHandler(*tag);
  }
  return *result;
}

void Alert::showWindow(std::function<void(Button)> completionHandler) {
  // Replaces the callback of an earlier showing. An aborted window never reaches it, so the
  // completion handler is not called then.
  viewController_->buttonCallback = [completionHandler](Button button) {
    if (completionHandler) {
      completionHandler(button);
    }
  };
  kpui::Application::shared().activate(true);
  // The window's completion keeps the controller until a button closes it.
  window_->showWindow([controller = viewController_](int response) {
    if (const auto tag = tagOf(response)) {
      controller->buttonHandler(*tag);
    }
  });
}

}  // namespace kiv::ui
