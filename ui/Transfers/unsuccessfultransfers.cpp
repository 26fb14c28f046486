/*
 * Turns the localized failure sentence into plain text and link spans once, when the constructor
 * runs viewDidLoad, and builds a label node from that stored result at each call of view(), whose
 * click leads to the callback given at construction.
 */
#include "ui/Transfers/unsuccessfultransfers.h"

#include "ui/Model/localizedstrings.h"

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

void UnsuccessfulTransfersController::viewDidLoad() {
  const std::string text = localizedString(
      "Recent uploads or downloads have failed. Open <no-url>Problem Items</no-url> for more details.",
      "Text of the unsuccessful transfers group; the tagged words are a link to the problem items window");
  problemItemsView_ = LUMUIHelper::linkString(text, {{"no-url", std::nullopt}});
}

// Answers true even when no callback was given, so the click counts as handled either way.
bool UnsuccessfulTransfersController::textViewClickedOnLink(const std::string&) const {
  if (showProblemItems_) {
    showProblemItems_();
  }
  return true;
}

kpui::Node UnsuccessfulTransfersController::view() const {
  kpui::Node node(kpui::kind::kLabel, "UnsuccessfulTransfersView");
  node.prop("text", problemItemsView_.text);
  // Counts links only: spans of another style are skipped without using up a number, so the
  // properties run "link.0", "link.1" without gaps.
  int n = 0;
  for (const auto& span : problemItemsView_.spans) {
    if (span.style == LinkString::Style::link) {
      node.prop("link." + std::to_string(n++), std::to_string(span.begin) + "-" + std::to_string(span.end));
    }
  }
  node.action("click", [this] { textViewClickedOnLink(""); });
  return node;
}

}  // namespace kiv::ui
