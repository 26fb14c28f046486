/*
 * Builds the node trees of three windows from scratch on each body() call, keeping no state
 * between calls. The setup tree is a snapshot of its model: a click on the switch writes to the
 * model, and the new value becomes visible only when body() runs again. Save and Cancel leave
 * through the callbacks that the owner supplied. The success tree first works out which part of
 * its text is a link and then writes that range and its URL as numbered properties, while the
 * error tree draws a given message with one button.
 */
#include "ui/KnownFolderRedirection/knownfolderredirectionviews.h"

#include "ui/Model/knownfolderredirectionstrings.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Views/buttonfooterview.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;
using kpui::Node;
using Strings = KnownFolderRedirectionStrings;

namespace {

Node kfrDivider() {
  return Node(kpui::kind::kBox, {}).prop("divider", "true");
}

Node kfrText(const std::string& id, const std::string& text, const std::string& font) {
  return kpui::label(id, text).prop("font", font).prop("wraps", "true").prop("alignment", "leading");
}

// A button row: a flexible space, then the buttons.
Node kfrButtonRow(std::vector<Node> buttons, const std::string& padding) {
  // The spacer goes in first and takes the free width, which pushes the buttons to the trailing
  // edge in the order of the vector. The vector is taken by value, so its nodes can be moved into
  // the row.
  Node row(kpui::kind::kHStack, {});
  row.prop("alignment", "center").prop("padding", padding);
  row.child(Node(kpui::kind::kSpacer, {}));
  for (auto& button : buttons) {
    row.child(std::move(button));
  }
  return row;
}

}  // namespace

Node KnownFolderRedirectionSetupView::body() const {
  const auto& model = *viewModel;
  Node root(kpui::kind::kVStack, "KnownFolderRedirectionSetupView");
  root.prop("alignment", "center").prop("spacing", "0").prop("width", "500");
  root.child(kfrText("KnownFolderRedirectionSetupTitle", Strings::setupTitle(), "system 16 medium"));
  root.child(kfrText("KnownFolderRedirectionSetupDescription", Strings::setupDescription(), "system 13"));

  Node toggle(kpui::kind::kCheckBox, "KnownFolderRedirectionToggleButton");
  toggle.prop("style", "switch")
      .prop("labelHidden", "true")
      .prop("accessibilityLabel", LocalizedStrings::knownFolderRedirectionTitle())
      .prop("state", model.isKnownFolderRedirectionActive() ? "on" : "off");
  // A disabled switch gets no click action at all, so the state must be read before the action is
  // attached.
  if (model.isToggleButtonDisabled()) {
    toggle.prop("disabled", "true");
  } else {
    // The weak pointer keeps the node tree from holding the model alive, and a click after the
    // model is gone does nothing. The disabled check is repeated because the state may have
    // changed since this tree was built, for example to claiming.
    toggle.action("click", [weak = std::weak_ptr<KnownFolderRedirectionViewModel>(viewModel)] {
      if (auto m = weak.lock(); m && !m->isToggleButtonDisabled()) {
        m->setKnownFolderRedirectionActive(!m->isKnownFolderRedirectionActive());
      }
    });
  }
  Node switchRow(kpui::kind::kHStack, {});
  switchRow.prop("alignment", "center").prop("spacing", "12").prop("outline", "rounded 10");
  switchRow.child(
      Node(kpui::kind::kImage, {}).prop("symbol", "menubar.dock.rectangle").prop("color", "secondary"));
  switchRow.child(kpui::label({}, LocalizedStrings::knownFolderRedirectionTitle()).prop("font", "system 13"));
  switchRow.child(Node(kpui::kind::kSpacer, {}));
  switchRow.child(std::move(toggle));
  root.child(std::move(switchRow));

  // The row exists only while claiming or releasing, the two states for which progressMessage()
  // picks a message.
  if (model.isInProgress()) {
    Node progress(kpui::kind::kHStack, "KnownFolderRedirectionProgressRow");
    progress.prop("alignment", "top").prop("spacing", "12").prop("width", "436");
    progress.child(Node(kpui::kind::kProgressRing, "KnownFolderRedirectionProgressIndicator")
                       .prop("animating", "true")
                       .prop("scale", "0.7"));
    progress.child(kfrText("KnownFolderRedirectionProgressMessage", model.progressMessage(), "system 13")
                       .prop("color", "secondary"));
    root.child(std::move(progress));
  }
  // Unavailable is not an in-progress state, so a tree holds the progress row or this banner,
  // never both.
  if (model.state() == KnownFolderRedirectionState::unavailable) {
    Node banner(kpui::kind::kHStack, "KnownFolderRedirectionExternalDriveErrorBanner");
    banner.prop("alignment", "center").prop("spacing", "8").prop("background", "red 0.1");
    banner.child(
        Node(kpui::kind::kImage, {}).prop("symbol", "exclamationmark.triangle.fill").prop("color", "red"));
    banner.child(kfrText("KnownFolderRedirectionExternalDriveErrorMessage",
                         Strings::unavailableExternalDriveMessage(), "system 12"));
    root.child(std::move(banner));
  }
  root.child(kfrDivider());

  std::vector<Node> buttons;
  buttons.push_back(ButtonView(LocalizedStrings::cancel(), cancelAction, "KnownFolderRedirectionCancelButton",
                               std::nullopt, false));
  // Copied when the tree is built, so Save passes on the value that was drawn and not what the
  // model holds at the click. A tree drawn with the switch off calls save(false) even if the model
  // has since turned on; the tree must be rebuilt after each toggle change.
  const bool active = model.isKnownFolderRedirectionActive();
  buttons.push_back(ButtonView(
                        LocalizedStrings::save(), [save = saveAction, active] { save(active); },
                        "KnownFolderRedirectionSaveButton", std::string("return"), model.isSaveDisabled())
                        .prop("style", "borderedProminent"));
  root.child(kfrButtonRow(std::move(buttons), "24 20"));
  return root;
}

// Spans count bytes of the std::string, with the end one past the last byte: a 28-byte name found
// at offset 5 gives the span 5 to 33. Text that lacks the name, such as a translation that words
// it differently, stays plain without a span, and so does text without a URL.
LinkString KnownFolderRedirectionSuccessView::successMessage(
    const std::optional<std::string>& parentFolderURL) {
  LinkString message{Strings::successMessage(), {}};
  if (parentFolderURL) {
    const std::string name = Strings::kRedirectedFoldersName;
    if (const auto at = message.text.find(name); at != std::string::npos) {
      message.spans.push_back({at, at + name.size(), LinkString::Style::link, *parentFolderURL});
    }
  }
  return message;
}

Node KnownFolderRedirectionSuccessView::body() const {
  Node root(kpui::kind::kVStack, "KnownFolderRedirectionSuccessView");
  root.prop("alignment", "center").prop("spacing", "0").prop("width", "500").prop("minHeight", "200");
  root.child(kfrText("KnownFolderRedirectionSuccessTitle", Strings::successTitle(), "system 16 medium"));
  const LinkString message = successMessage(parentFolderURL);
  Node text = kfrText("KnownFolderRedirectionSuccessMessage", message.text, "system 13");
  // Each span becomes a pair of properties with the same number: the span 5 to 33 at index 0 is
  // written as "link.0" with "5-33", and its target as "url.0".
  for (std::size_t n = 0; n < message.spans.size(); ++n) {
    const auto& span = message.spans[n];
    text.prop("link." + std::to_string(n), std::to_string(span.begin) + "-" + std::to_string(span.end));
    text.prop("url." + std::to_string(n), span.url);
  }
  // The action belongs to the whole text node and opens the first span's URL, which is enough
  // because successMessage() makes one span at most. The URL and the callback are copied, so the
  // click does not depend on this view still existing.
  if (!message.spans.empty()) {
    // Opening the link is handled here: nothing else opens it.
    text.action("click", [open = openParentFolderAction, url = message.spans.front().url] { open(url); });
  }
  root.child(std::move(text));
  // Takes up what the text leaves of the minimum height, so the divider and the buttons sit at the
  // bottom.
  root.child(Node(kpui::kind::kSpacer, {}));
  root.child(kfrDivider());
  std::vector<Node> buttons;
  buttons.push_back(ButtonView(Strings::detailsButtonLabel(), detailsAction,
                               "KnownFolderRedirectionSuccessDetailsButton", std::nullopt, false));
  buttons.push_back(ButtonView(LocalizedStrings::done(), closeAction,
                               "KnownFolderRedirectionSuccessDoneButton", std::string("return"), false)
                        .prop("style", "borderedProminent"));
  root.child(kfrButtonRow(std::move(buttons), "24 20"));
  return root;
}

// The message is drawn as handed in, with no fallback for an empty one; the owner picks the
// wording.
Node KnownFolderRedirectionErrorView::body() const {
  Node root(kpui::kind::kVStack, "KnownFolderRedirectionErrorView");
  root.prop("alignment", "center").prop("spacing", "0").prop("width", "300").prop("minHeight", "160");
  root.child(kfrText("KnownFolderRedirectionErrorMessage", errorMessage, "system 13"));
  root.child(kfrDivider());
  std::vector<Node> buttons;
  buttons.push_back(ButtonView(LocalizedStrings::close(), closeAction,
                               "KnownFolderRedirectionErrorCloseButton", std::string("return"), false)
                        .prop("style", "borderedProminent"));
  root.child(kfrButtonRow(std::move(buttons), "20"));
  return root;
}

}  // namespace kiv::ui
