/*
 * Builds the footer as a row of nodes: ButtonView makes each button and body() adds the padding
 * around it. Nothing is kept between calls, so a changed field shows only in a newly built row.
 */
#include "ui/Views/buttonfooterview.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

kpui::Node ButtonView(const std::string& title, std::function<void()> action, const std::string& identifier,
                      const std::optional<std::string>& keyboardShortcut, bool disabled) {
  kpui::Node node(kpui::kind::kButton, identifier);
  node.prop("title", title);
  if (keyboardShortcut) {
    node.prop("keyboardShortcut", *keyboardShortcut);
  }
  // Disabled wins over a given action, so there is no click to call; an enabled button without an
  // action gets none either, as calling an empty std::function would throw.
  if (disabled) {
    node.prop("disabled", "true");
  } else if (action) {
    node.action("click", std::move(action));
  }
  return node;
}

kpui::Node ButtonFooterView::body() const {
  kpui::Node row(kpui::kind::kHStack, {});
  row.prop("alignment", "center").prop("paddingTop", "19.5").prop("paddingBottom", "19.5");
  if (leadingButton) {
    row.child(ButtonView(leadingButton->title, leadingButton->action, leadingButton->identifier, std::nullopt,
                         false)
                  .prop("paddingLeading", "24"));
  }
  row.child(kpui::Node(kpui::kind::kSpacer, {}));
  row.child(ButtonView(trailingButtonTitle, trailingButtonAction, trailingButtonIdentifier,
                       trailingButtonKeyboardShortcut, trailingButtonDisabled)
                .prop("paddingLeading", "24")
                .prop("paddingTrailing", "24"));
  return row;
}

}  // namespace kiv::ui
