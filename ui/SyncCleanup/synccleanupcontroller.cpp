/*
 * Runs the one window that takes a user through removing Kiv Sync and clearing its old folder.
 * showState decodes a JSON state, and setState turns it into a Layout of texts, button titles and
 * picture choice, plus a state for the progress ring. The window's content callback, view, builds
 * its node tree from that stored layout and from the ring and button objects, so a change becomes
 * visible by altering those and requesting a redraw. Clicks and closing go out through handlers
 * that receive the current state, and what happens next is left to them. showState clears the
 * button and close handlers, so a caller that wants them installs them after it.
 */
#include "ui/SyncCleanup/synccleanupcontroller.h"

#include <cmath>
#include <cstdio>

#include "platform/foundation/formatters.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/workspace.h"
#include "shared/logging/lumlog.h"
#include "ui/Model/appcontext.h"
#include "ui/Model/localizedstrings.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;
using Identifier = SyncCleanupUIState::Identifier;

namespace {

// The maker's community help page that the rename failure points to.
constexpr const char* kCommunityHelpURL = "https://community.kiv.com/kiv-drive";

// Components run from 0 to 1 with alpha last, so kWhite is opaque and kClear is fully transparent.
const SyncUninstallerButton::Colour kBlue{0, 0.3804, 0.8353, 1};
const SyncUninstallerButton::Colour kDarkerBlue{0, 0.3294, 0.7216, 1};
const SyncUninstallerButton::Colour kWhite{1, 1, 1, 1};
const SyncUninstallerButton::Colour kClear{0, 0, 0, 0};

// The ring and buttons hold a plain window pointer that may still be null, so the null test has to
// come before the call.
bool visible(const kpui::Window* window) {
  return window != nullptr && window->isVisible();
}

// Marks the whole application for redisplay, not one window or widget.
void redraw() {
  kpui::Application::shared().setNeedsDisplay();
}

// Carries no spans, so textNode adds neither formatting nor a click action for it.
LinkString plain(const std::string& text) {
  return LinkString{text, {}};
}

// The url becomes the target of the link tag in the text. A text without that tag can still pass
// through here for its bold parts.
LinkString markedUp(const std::string& text, const std::string& url) {
  return LUMUIHelper::linkString(text, {{"link", url}});
}

std::string t(std::string_view key, std::string_view comment) {
  return localizedString(key, comment);
}

}  // namespace

// Derives all three colours from the style, so they stay consistent only when the style is changed
// through this method and not by writing the field. A secondary button is blue text on a clear
// background, highlighted or not.
void SyncUninstallerButton::setStyle(Style newStyle) {
  style = newStyle;
  backgroundColor = style == Style::primary ? kBlue : kClear;
  highlightedBackgroundColor = style == Style::primary ? kDarkerBlue : kClear;
  textColor = style == Style::primary ? kWhite : kBlue;
  if (visible(window)) {
    redraw();
  }
}

// The timer callback holds a bare this pointer, so the timer has to be removed before the object
// goes away. For the same reason the object must not be moved while the ring turns.
SyncUninstallerProgress::~SyncUninstallerProgress() {
  stopRotation();
}

// Starts or stops the rotation timer to match the new kind. Calling it repeatedly with rising
// percentages is cheap: startRotation returns early when a timer exists, so the ring keeps its
// angle and does not jump.
void SyncUninstallerProgress::setState(State state) {
  state_ = state;
  switch (state_.kind) {
    case Kind::none:
      stopRotation();
      break;
    case Kind::indeterminate:
    case Kind::progress:
      startRotation();
      break;
    // Requests a redraw whether or not the window is visible, then returns to skip the
    // visibility-dependent redraw below.
    case Kind::done:
      stopRotation();
      redraw();
      return;
  }
  if (visible(window)) {
    redraw();
  }
}

// Gives text only for a measured progress of at least 1, so 0 yields nothing and 42 yields "42%".
// There is no upper clamp. view hides the percent label when this is empty.
std::optional<std::string> SyncUninstallerProgress::progressText() const {
  if (state_.kind == Kind::progress && state_.percent >= 1) {
    return std::to_string(state_.percent) + "%";
  }
  return std::nullopt;
}

void SyncUninstallerProgress::startRotation() {
  // One timer at most: a second would turn the ring twice as fast, and the handle of the first
  // would be lost.
  if (rotateTimer_) {
    return;
  }
  rotateTimer_ = kpui::Application::shared().mainLoop().addTimer(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(kRotateInterval), true,
      [this] { timerAction(); });
}

void SyncUninstallerProgress::stopRotation() {
  if (!rotateTimer_) {
    return;
  }
  // The handle is dereferenced here, so it can be reset only after the source is removed. Setting
  // the angle to 0 makes the next run start from the same position.
  kpui::Application::shared().mainLoop().removeSource(*rotateTimer_);
  rotateTimer_.reset();
  rotate_ = 0;
  if (visible(window)) {
    redraw();
  }
}

// Each tick turns the ring by -5, so a full turn takes 72 ticks: the 71st gives -355, and the 72nd
// reaches -360 and wraps to 0. The angle therefore stays above -360 and at or below 0.
void SyncUninstallerProgress::timerAction() {
  rotate_ -= 5;
  if (rotate_ <= -360) {
    rotate_ = 0;
  }
  if (visible(window)) {
    redraw();
  }
}

// Builds the ring afresh from the current state and angle. Both running kinds share the gradient
// style and differ only in the percent text, which view adds as a separate label.
kpui::Node SyncUninstallerProgress::node() const {
  kpui::Node ring(kpui::kind::kProgressRing, "SyncCleanupProgressBar");
  const char* style = "none";
  if (state_.kind == Kind::progress || state_.kind == Kind::indeterminate) {
    style = "gradientRing";
  } else if (state_.kind == Kind::done) {
    style = "checkMark";
  }
  ring.prop("style", style);
  // The cast drops the decimals that std::to_string would print for a floating-point angle, giving
  // "-45" for example.
  ring.prop("rotation", std::to_string(static_cast<int>(rotate_)));
  ring.prop("animating", isRotating() ? "true" : "false");
  // The gradient runs from clear (the first 30 %) to opaque blue; the mark is green.
  ring.prop("color", kBlue.hex());
  ring.prop("doneColor", SyncUninstallerButton::Colour{0.149, 0.7608, 0.5059, 1}.hex());
  ring.prop("ringWidth", "6");
  return ring;
}

// The controller is created on first use and never deleted, which keeps the this pointers captured
// by its window callbacks valid until the process ends. Setup runs inside the static's
// initialiser, so windowDidLoad must not call shared(): that would re-enter the unfinished
// initialisation.
SyncCleanupController& SyncCleanupController::shared() {
  static SyncCleanupController* controller = [] {
    auto* made = new SyncCleanupController;
    made->windowDidLoad();
    return made;
  }();
  return *controller;
}

// The ring and buttons borrow the window pointer while window_ keeps ownership. They need it to
// skip redraws while the window is hidden.
SyncCleanupController::SyncCleanupController() : window_(kpui::Window::create("SyncCleanupWindow")) {
  progress_.window = window_.get();
  primaryButton_.window = window_.get();
  secondaryButton_.window = window_.get();
}

// One-time setup, called by shared() right after construction. The title set here is a default
// that showState replaces once a context is known, and the none state leaves an empty layout until
// a real one arrives.
void SyncCleanupController::windowDidLoad() {
  window_->setTitle(ProductNames().appDisplayName);
  window_->setContentSize(480, 420);
  secondaryButton_.setStyle(SyncUninstallerButton::Style::secondary);
  window_->setShouldClose([this] { return windowShouldClose(); });
  window_->setContent([this] { return view(); });
  setState(SyncCleanupUIState::of(Identifier::none));
}

void SyncCleanupController::showWindow() {
  window_->show();
}

void SyncCleanupController::close() {
  window_->close();
}

// Rebuilds the layout from nothing for each state, so whatever a case leaves unset is gone from
// the window: a button without a title is hidden, and so is the lower text field. No text carries
// over from the previous state. The ring is the exception, as it starts from its current state and
// changes only where a case assigns it.
void SyncCleanupController::setState(const SyncCleanupUIState& state) {
  state_ = state;
  Layout layout;
  // A lambda, so the byte count is formatted only in the two cases that show it.
  const auto bytes = [&] { return kp::formatByteCount(state.freedBytes); };
  // Links to the user's folder carry this value as their url, and textViewClickedOnLink compares
  // against the same value to recognise them.
  const std::string open = openRootURL;
  const std::string uninstalled =
      t("Kiv Sync was uninstalled.",
        "The header text of the Kiv Sync cleanup dialog for telling the user their uninstall of Kiv Sync was "
        "successful");
  const auto allContent = [&] {
    return markedUp(
        t("All of your content is available in your new <link>Kiv folder.</link>",
          "The helper text of the Kiv Sync cleanup dialog for telling the user we completely cleaned "
          "their Kiv Sync folder"),
        open);
  };
  const auto cleaning = [&] {
    return t(
        "Kiv Sync was uninstalled.\nRestoring disk space\u2026",
        "The header text of the Kiv Sync cleanup dialog for telling the user we're cleaning the old Kiv Sync "
        "folder");
  };
  using Content = Layout::Content;
  SyncUninstallerProgress::State ring = progress_.state();  // unchanged unless the state says
  switch (state.identifier) {
    // Leaves the layout empty, which blanks the status and detail texts and hides both buttons.
    case Identifier::none:
      break;
    case Identifier::uninstallStart:
      layout.status =
          t("Let's uninstall Kiv Sync",
            "The header text of the Kiv Sync cleanup dialog for telling the user we're about to uninstall");
      layout.detail =
          plain(t("Now that you have the latest version of Kiv Drive, you can safely remove Kiv Sync "
                  "from your computer.",
                  "The description text of the Kiv Sync cleanup dialog for telling the user we're about "
                  "to uninstall"));
      layout.primaryTitle = LocalizedStrings::continue_();
      layout.content = Content::image;
      layout.imageName = "uninstall";
      break;
    case Identifier::uninstallInProgress:
      layout.status =
          t("Uninstalling Kiv Sync\u2026",
            "The header text of the Kiv Sync cleanup dialog for telling the user we're uninstalling Kiv "
            "Sync");
      layout.detail =
          plain(t("Removing the Kiv Sync application from your Mac.",
                  "The description text of the Kiv Sync cleanup dialog for telling the user we're "
                  "uninstalling Kiv Sync"));
      layout.content = Content::progress;
      // The percentage is ignored for this kind, since progressText answers only for
      // Kind::progress. The ring turns with no number beside it.
      ring = {SyncUninstallerProgress::Kind::indeterminate, 0};
      break;
    case Identifier::uninstallComplete:
      layout.status = uninstalled;
      layout.detail =
          plain(t("The Kiv Sync application was removed from your computer.\nPlease review your old "
                  "\"Kiv Sync\" folder to potentially free up disk space.",
                  "The description text of the Kiv Sync cleanup dialog for telling the user their "
                  "uninstall of Kiv Sync was successful"));
      layout.primaryTitle = LocalizedStrings::review();
      layout.content = Content::image;
      layout.imageName = "remove_folder";
      ring = {SyncUninstallerProgress::Kind::done, 0};
      break;
    // With no old folder to look through, the button offers to close instead of review, and the
    // ring's check mark takes the place of the folder picture.
    case Identifier::uninstallCompleteNoSyncFolder:
      layout.status = uninstalled;
      layout.detail =
          plain(t("The Kiv Sync application was removed from your computer.",
                  "Kiv Sync uninstaller detail text for when the app was uninstalled successfully"));
      layout.primaryTitle = LocalizedStrings::close();
      layout.content = Content::progress;
      ring = {SyncUninstallerProgress::Kind::done, 0};
      break;
    case Identifier::uninstallError:
      layout.status =
          t("Cannot complete uninstall.",
            "The header text of the Kiv Sync cleanup dialog for telling the user we're encountering "
            "issues uninstalling Kiv Sync");
      layout.detail =
          plain(t("Please close any Kiv files, restart your computer, to re-attempt uninstallation. "
                  "There may have been a problem accessing or renaming the \"Kiv Sync\" folder.",
                  "Kiv Sync uninstaller detail text for when an error has occurred."));
      layout.primaryTitle = LocalizedStrings::close();
      break;
    case Identifier::uninstallCompleteSilent:
      layout.status = uninstalled;
      layout.detail =
          markedUp(t("<b>Your administrator uninstalled Kiv Sync.</b>\nPlease review your old \"Kiv "
                     "Sync\" folder to potentially free up disk space.",
                     "The description text of the Kiv Sync cleanup dialog for telling the IT admin's "
                     "uninstall of Kiv Sync was successful"),
                   open);
      // Makes textNode emit a LinkText node instead of a plain label, so the bold span can be
      // shown.
      layout.detailMarkedUp = true;
      layout.primaryTitle = LocalizedStrings::review();
      layout.content = Content::image;
      layout.imageName = "remove_folder";
      ring = {SyncUninstallerProgress::Kind::done, 0};
      break;
    // Both cleanup states share everything except the detail text, which tells the user whether an
    // administrator removed the application.
    case Identifier::cleanupInProgress:
    case Identifier::cleanupInProgressSilent:
      layout.status = cleaning();
      layout.detail =
          state.identifier == Identifier::cleanupInProgress
              ? markedUp(t("Now that you are using Kiv Drive, we can clean up your Kiv Sync content. "
                           "<b>Don't worry, "
                           "we will only remove files that are already saved to Kiv.</b>",
                           "The description text of the Kiv Sync cleanup dialog for telling the user we're "
                           "cleaning "
                           "the old Kiv Sync folder"),
                         open)
              : markedUp(
                    t("Your admin has removed Kiv Sync from your computer, and installed Kiv Drive. <b>Don't "
                      "worry, we will only remove files that are already saved to Kiv.</b>",
                      "The description text of the Kiv Sync cleanup dialog for telling the user we're "
                      "cleaning "
                      "the old Kiv Sync folder after the admin uninstalled Kiv Sync"),
                    open);
      layout.detailMarkedUp = true;
      layout.content = Content::progress;
      layout.progressField = allContent();
      // The only case that passes a real percentage. At 0 the ring already turns but the label
      // stays hidden until the value reaches 1.
      ring = {SyncUninstallerProgress::Kind::progress, state.percent};
      break;
    case Identifier::cleanupComplete:
      layout.status =
          t("Disk clean up complete!",
            "The header text of the Kiv Sync cleanup dialog for telling the user we completely cleaned "
            "their Kiv Sync folder");
      layout.detail =
          plain(localizedFormat("Good news! All of your Kiv Sync content was saved to Kiv and was "
                                "cleaned up. This restored %@ of your disk space.",
                                "The description text of the Kiv Sync cleanup dialog for telling the "
                                "user we completely cleaned their Kiv Sync folder",
                                {bytes()}));
      layout.primaryTitle = LocalizedStrings::close();
      layout.content = Content::progress;
      layout.progressField = allContent();
      ring = {SyncUninstallerProgress::Kind::done, 0};
      break;
    // The braces give archive its own scope. Without them the jump to the next case label would
    // cross its initialisation, which C++ rejects.
    case Identifier::cleanupCompleteWithLeftovers: {
      layout.status =
          t("One last step\u2026",
            "The header text of the Kiv Sync cleanup dialog for telling the user we partially cleaned "
            "their Kiv Sync folder");
      const std::string archive = localizedFormat(
          "Archived - %@",
          "Used for the name of the Kiv Sync Archive directory, with %@ replaced with the Kiv Sync "
          "product name",
          {"Kiv Sync"});
      // The arguments fill the two placeholders in order: the freed size first, then the archive
      // folder's name.
      layout.detail =
          plain(localizedFormat("You freed up %@ on your hard disk! Please review the remaining Kiv Sync "
                                "content in your \"%@\" folder "
                                "and either complete the upload through Kiv Drive or delete it.",
                                "The description text of the Kiv Sync cleanup dialog for telling the user we "
                                "partially cleaned their Kiv "
                                "Sync folder",
                                {bytes(), archive}));
      layout.primaryTitle = LocalizedStrings::review();
      layout.content = Content::progress;
      ring = {SyncUninstallerProgress::Kind::done, 0};
      break;
    }
    case Identifier::cleanupRenameFailed:
      layout.status =
          t("Cannot complete uninstall.",
            "The header text of the Kiv Sync cleanup dialog for telling the user we're encountering "
            "issues uninstalling Kiv Sync");
      layout.detail = markedUp(
          t("We were unable to complete the uninstallation of Kiv Sync. <b>Please ensure all files and "
            "folders from "
            "your Kiv Sync folder are closed and retry the uninstall.</b> If this issue persists, please try "
            "restarting your computer.\n\n<link>Get help on the Kiv Community</link>",
            "The description text of the Kiv Sync cleanup dialog for telling the user we're encountering "
            "issues "
            "uninstalling Kiv Sync"),
          kCommunityHelpURL);
      layout.detailMarkedUp = true;
      layout.primaryTitle = LocalizedStrings::close();
      // The only state that sets a secondary title, so the second button shows up here alone.
      layout.secondaryTitle =
          t("Retry Uninstall", "Title of the button to retry the Kiv Sync uninstaller after it failed");
      // Stops the timer in case the ring was still turning when the rename failed.
      ring = {SyncUninstallerProgress::Kind::none, 0};
      break;
  }
  // The layout is stored before the ring changes, because progress_.setState can request a redraw
  // itself and view reads both. The final redraw is still needed, since the ring may skip its own
  // when the window is not visible.
  layout_ = std::move(layout);
  progress_.setState(ring);
  redraw();
}

// Writes each span as a numbered property: a link covering 10 to 21 as the first span becomes
// "span.0" with the value "10-21 link". A link span also gets the url and a click action.
kpui::Node SyncCleanupController::textNode(const std::string& id, const LinkString& text, bool marked) const {
  kpui::Node node(marked ? "LinkText" : kpui::kind::kLabel, id);
  node.prop("text", text.text);
  node.prop("textAlignment", "center");
  node.prop("maxWidth", "420");
  for (std::size_t i = 0; i < text.spans.size(); ++i) {
    const auto& span = text.spans[i];
    const std::string key = "span." + std::to_string(i);
    node.prop(key, std::to_string(span.begin) + "-" + std::to_string(span.end) + " " +
                       (span.style == LinkString::Style::link ? "link" : "bold"));
    if (span.style == LinkString::Style::link) {
      node.prop("link", span.url);
      // The action keeps its own copy of the url, because the layout holding the span is replaced
      // by the next setState while the node may still exist. The result of textViewClickedOnLink
      // is ignored.
      node.action("click", [url = span.url] { SyncCleanupController::shared().textViewClickedOnLink(url); });
    }
  }
  return node;
}

// Reads stored state and changes nothing, so it can run as often as the window asks. The progress
// field and both buttons are always in the tree and are merely hidden when unused; the contents of
// the middle box vary.
kpui::Node SyncCleanupController::view() const {
  kpui::Node root(kpui::kind::kVStack, "SyncCleanupView");
  root.child(kpui::label("SyncCleanupStatusField", layout_.status)
                 .prop("font", "bold 16")
                 .prop("textAlignment", "center")
                 .prop("maxWidth", "420"));
  root.child(textNode("SyncCleanupDetailField", layout_.detail, layout_.detailMarkedUp));
  kpui::Node content(kpui::kind::kBox, "SyncCleanupContentView");
  if (layout_.content == Layout::Content::progress) {
    kpui::Node inProgress(kpui::kind::kVStack, "SyncCleanupInProgressView");
    inProgress.child(progress_.node());
    // The label is created even without text, with an empty string, and hidden just below.
    kpui::Node percent = kpui::label("SyncCleanupProgressPercent", progress_.progressText().value_or(""));
    if (!progress_.progressText()) {
      percent.prop("hidden", "true");
    }
    inProgress.child(std::move(percent));
    content.child(std::move(inProgress));
  } else if (layout_.content == Layout::Content::image) {
    content.child(kpui::Node(kpui::kind::kImage, "SyncCleanupImageView").prop("image", layout_.imageName));
  }
  root.child(std::move(content));
  kpui::Node progressField =
      textNode("SyncCleanupProgressField", layout_.progressField.value_or(LinkString{}), true);
  if (!layout_.progressField) {
    progressField.prop("hidden", "true");
  }
  root.child(std::move(progressField));
  kpui::Node buttons(kpui::kind::kHStack, "SyncCleanupButtons");
  // Builds either button from its title, its colours and a pointer to the controller method that
  // handles the click. The action pointer is captured by value because the click comes long after
  // this lambda has gone.
  const auto button = [&](const std::string& id, const std::optional<std::string>& title,
                          const SyncUninstallerButton& look, void (SyncCleanupController::*action)()) {
    kpui::Node node =
        kpui::button(id, title.value_or(""), [action] { (SyncCleanupController::shared().*action)(); });
    node.prop("style", look.style == SyncUninstallerButton::Style::primary ? "primary" : "secondary");
    node.prop("backgroundColor", look.backgroundColor.hex());
    node.prop("highlightedBackgroundColor", look.highlightedBackgroundColor.hex());
    node.prop("textColor", look.textColor.hex());
    node.prop("padding", std::to_string(SyncUninstallerButton::padding));
    node.prop("cornerRadius", "2");
    // A missing title means the state has no use for this button. Its actions are removed as well
    // as its visibility, so the hidden node cannot trigger a handler.
    if (!title) {
      node.prop("hidden", "true");
      node.actions.clear();
    }
    return node;
  };
  buttons.child(button("SyncCleanupSecondaryButton", layout_.secondaryTitle, secondaryButton_,
                       &SyncCleanupController::secondaryButtonAction));
  buttons.child(button("SyncCleanupPrimaryButton", layout_.primaryTitle, primaryButton_,
                       &SyncCleanupController::primaryButtonAction));
  root.child(std::move(buttons));
  return root;
}

// The same button means continue, review or close depending on the state, so the handler gets both
// the button's style and the current state to tell them apart. Without a handler the click is only
// logged.
void SyncCleanupController::primaryButtonAction() {
  if (!buttonHandler) {
    LUM_LOG_ERROR << "No handler";
    return;
  }
  buttonHandler(SyncUninstallerButton::Style::primary, state_);
}

void SyncCleanupController::secondaryButtonAction() {
  if (!buttonHandler) {
    LUM_LOG_ERROR << "No handler";
    return;
  }
  buttonHandler(SyncUninstallerButton::Style::secondary, state_);
}

// The handler is told about the closing and the state it happened in, but it cannot prevent it, as
// the result is always true.
bool SyncCleanupController::windowShouldClose() {
  if (closeHandler) {
    closeHandler(state_);
  }
  return true;
}

// Returns true when the link was the internal folder link, even if no handler is installed, so
// that url never reaches the system. Any other link is opened by the workspace and gives false.
bool SyncCleanupController::textViewClickedOnLink(const std::string& link) {
  LUM_LOG_INFO << "Clicked link: " << link;
  if (link == openRootURL) {
    if (openRootHandler) {
      openRootHandler();
    }
    return true;
  }
  // Not ours: the system opens it (the community page in the browser).
  kpui::Workspace::shared().openURL(link);
  return false;
}

// Entry point for showing a state given as JSON. Text that does not decode returns false before
// shared() is called, so no window is created and one already showing keeps its state and
// handlers.
bool SyncCleanupController::showState(const std::string& stateJson, std::weak_ptr<AppContext> context) {
  const auto state = SyncCleanupUIState::decode(stateJson);
  if (!state) {
    return false;
  }
  auto& controller = shared();
  // The temporary shared pointer from lock() keeps the context alive for this whole statement. If
  // the context has already expired, ProductNames::of receives a null pointer.
  controller.window()->setTitle(ProductNames::of(context.lock().get()).appDisplayName);
  controller.setState(*state);
  controller.window()->center();
  // Handlers left from an earlier showing are dropped so they cannot react to the new state.
  controller.buttonHandler = nullptr;
  controller.closeHandler = nullptr;
  // The context is moved only now because the title above still needed it. The capture stays weak
  // since the controller is never destroyed and a strong pointer would keep the context alive. If
  // it has expired by the time of a click, nothing happens.
  controller.openRootHandler = [context = std::move(context)] {
    if (const auto delegate = context.lock()) {
      delegate->openKivFolderInFinder();
    }
  };
  // The window is shown after its title, content and position are set, and the application is then
  // brought forward.
  controller.showWindow();
  kpui::Application::shared().activate(true);
  return true;
}

}  // namespace kiv::ui
