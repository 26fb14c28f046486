/*
 * Builds the node trees for the two kinds of preferences row. Both put a text column on the left
 * and a control on the right, with a spacer between them, and pass the result through one shared
 * frame so that the rows line up. The structs are plain values: body() copies what the control's
 * action needs into the node, so a row can be a temporary.
 */
#include "ui/Preferences/preferencesrows.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;
using kpui::Node;

namespace {

// The shared frame: default padding, a rounded outline, 586 points wide, at least 64 high.
Node preferencesRowFrame(Node content) {
  content.prop("padding", "default")
      .prop("outline", "rounded 10")
      .prop("width", "586")
      .prop("minHeight", "64")
      .prop("alignment", "center");
  return content;
}

Node preferencesRowText(const std::string& text, const std::string& font) {
  return kpui::label({}, text).prop("font", font);
}

}  // namespace

Node PreferencesItemRowView::body() const {
  // The column's identifier derives from the button's, so button identifiers must differ between
  // rows for the columns to differ too.
  Node texts(kpui::kind::kVStack, buttonIdentifier + ".text");
  texts.prop("alignment", "leading").prop("spacing", "0").prop("accessibilityElement", "combine");
  // With a subtitle the first line joins both texts, for example title "Location" and subtitle
  // "Disk" read "Location: Disk" in two font weights. The 6 points below the line are the same in
  // both branches.
  if (subtitle) {
    Node line(kpui::kind::kHStack, {});
    line.prop("alignment", "center").prop("spacing", "0").prop("paddingBottom", "6");
    line.child(preferencesRowText(title + ": ", "system 14 medium"));
    line.child(preferencesRowText(*subtitle, "system 14 light"));
    texts.child(std::move(line));
  } else {
    texts.child(preferencesRowText(title, "system 14 medium").prop("paddingBottom", "6"));
  }
  texts.child(preferencesRowText(description, "system 12 light").prop("wraps", "true"));

  Node button = kpui::button(buttonIdentifier, buttonTitle, buttonAction);
  button.prop("style", "bordered").prop("accessibilityHint", buttonAccessibilityHint);
  Node row(kpui::kind::kHStack, {});
  row.child(std::move(texts)).child(Node(kpui::kind::kSpacer, {})).child(std::move(button));
  return preferencesRowFrame(std::move(row));
}

Node PreferencesToggleRowView::body() const {
  Node texts(kpui::kind::kVStack, toggleIdentifier + ".text");
  texts.prop("alignment", "leading").prop("spacing", "6").prop("accessibilityElement", "combine");
  texts.child(preferencesRowText(title, "system 14 medium"));
  texts.child(preferencesRowText(description, "system 12 light").prop("wraps", "true"));

  Node toggle(kpui::kind::kCheckBox, toggleIdentifier);
  toggle.prop("style", "switch")
      .prop("labelHidden", "true")
      .prop("state", isOn ? "on" : "off")
      .prop("accessibilityLabel", title)
      .prop("accessibilityHint", description);
  // The new value is worked out from the state that was drawn: a switch drawn off calls set(true).
  // The closure never updates its copy, so a redraw with the new isOn is needed before the next
  // click can go the other way.
  toggle.action("click", [set = setOn, on = isOn] {
    // Calling an empty std::function would throw, so a row without a setter ignores clicks.
    if (set) {
      set(!on);
    }
  });
  Node row(kpui::kind::kHStack, {});
  row.child(std::move(texts)).child(Node(kpui::kind::kSpacer, {})).child(std::move(toggle));
  return preferencesRowFrame(std::move(row));
}

}  // namespace kiv::ui
