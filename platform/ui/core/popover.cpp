/*
 * Tracks whether a pop-over is shown and reports changes to the application and a weakly held
 * delegate. Content is built afresh by the content function at each call, or is an empty box
 * without one.
 */
#include "platform/ui/core/popover.h"

#include <nlohmann/json.hpp>

#include "platform/ui/core/application.h"
#include "platform/ui/core/statusitem.h"

namespace kiv::platform::ui {

std::shared_ptr<Popover> Popover::create() {
  return std::shared_ptr<Popover>(new Popover);
}

Node Popover::content() const {
  return content_ ? content_() : Node(kind::kBox, {});
}

void Popover::show(const StatusItem& anchor) {
  auto self = shared_from_this();
  if (auto delegate = delegate_.lock()) {
    delegate->popoverWillShow();
  }
  anchorId_ = anchor.accessibilityId();
  shown_ = true;
  Application::shared().popoverShown(self);
}

void Popover::close() {
  if (!shown_) {
    return;
  }
  // Keeps the pop-over alive when the application lets go of it below.
  auto self = shared_from_this();
  // Cleared first, so a close() made from popoverDidClose() returns at once.
  shown_ = false;
  Application::shared().popoverClosed(*this);
  if (auto delegate = delegate_.lock()) {
    delegate->popoverDidClose();
  }
}

nlohmann::json Popover::toJson() const {
  return {{"id", accessibilityId_}, {"anchor", anchorId_}, {"content", content().toJson()}};
}

}  // namespace kiv::platform::ui
