/*
 * Turns driver input into the calls a user's typing makes: the node's "type" input ends in type(),
 * and its "key" input goes through commandNamed() to press(), which asks the owner's handler.
 */
#include "platform/ui/core/textfield.h"

namespace kiv::platform::ui {

std::optional<TextField::Command> TextField::commandNamed(std::string_view name) {
  if (name == "up") {
    return Command::moveUp;
  }
  if (name == "down") {
    return Command::moveDown;
  }
  if (name == "escape") {
    return Command::cancel;
  }
  if (name == "return") {
    return Command::insertNewline;
  }
  return std::nullopt;
}

std::shared_ptr<TextField> TextField::create(std::string accessibilityId) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<TextField>(new TextField(std::move(accessibilityId)));
}

void TextField::type(std::string text) {
  if (text == text_) {
    return;
  }
  // Stored before the handler runs, so a handler that reads text() sees the new text.
  text_ = std::move(text);
  if (textChanged_) {
    textChanged_();
  }
}

bool TextField::press(Command command) {
  return command_ && command_(command);
}

Node TextField::node() const {
  // The cast is needed because node() is const while its inputs change the field;
  // shared_from_this() throws unless a shared_ptr owns it.
  std::weak_ptr<TextField> weak = std::const_pointer_cast<TextField>(shared_from_this());
  return Node(kind::kTextField, accessibilityId_)
      .prop("text", text_)
      .prop("placeholder", placeholder_)
      .prop("focused", focused_ ? "true" : "false")
      .input("type",
             [weak](const std::string& text) {
               if (auto field = weak.lock()) {
                 field->type(text);
               }
             })
      .input("key", [weak](const std::string& name) {
        const auto command = commandNamed(name);
        if (auto field = weak.lock(); field && command) {
          field->press(*command);
        }
      });
}

}  // namespace kiv::platform::ui
