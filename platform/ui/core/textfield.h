// An editable one-line text field: its text and placeholder, and what it tells its owner: each
// change the user makes to the text and the field editor's commands (the arrow keys, Escape and
// Return), which the owner may take or leave to the field.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui/core/node.h"

namespace kiv::platform::ui {

// Main thread only. Make it with create(); the node it draws holds it weakly.
class TextField : public std::enable_shared_from_this<TextField> {
 public:
  enum class Command { moveUp, moveDown, cancel, insertNewline };
  // "up", "down", "escape", "return"; nothing for another name.
  static std::optional<Command> commandNamed(std::string_view name);

  static std::shared_ptr<TextField> create(std::string accessibilityId);
  TextField(const TextField&) = delete;
  TextField& operator=(const TextField&) = delete;

  const std::string& accessibilityId() const { return accessibilityId_; }
  const std::string& text() const { return text_; }
  // By the program: the change handler is not told, as for any text set in code.
  void setText(std::string text) { text_ = std::move(text); }
  const std::string& placeholder() const { return placeholder_; }
  void setPlaceholder(std::string placeholder) { placeholder_ = std::move(placeholder); }
  bool isFocused() const { return focused_; }
  void makeFirstResponder() { focused_ = true; }

  // Told after each change of the text by the user.
  void onTextChange(std::function<void()> handler) { textChanged_ = std::move(handler); }
  // Asked for each command; true when the owner took it. A command nobody takes changes nothing.
  void onCommand(std::function<bool(Command)> handler) { command_ = std::move(handler); }

  // What the user does: replaces the whole text as typed, then tells the change handler; a text
  // equal to the present one is no change and tells nobody.
  void type(std::string text);
  // Whether the owner took the command.
  bool press(Command command);

  // kind TextField with the props "text", "placeholder" and "focused", and the inputs "type" (the
  // new text) and "key" (a command's name).
  Node node() const;

 private:
  explicit TextField(std::string accessibilityId) : accessibilityId_(std::move(accessibilityId)) {}

  const std::string accessibilityId_;
  std::string text_;
  std::string placeholder_;
  bool focused_ = false;
  std::function<void()> textChanged_;
  std::function<bool(Command)> command_;
};

}  // namespace kiv::platform::ui
