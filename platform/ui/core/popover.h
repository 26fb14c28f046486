// A pop-over: a small panel of content anchored below the status item, which closes only when
// its owner closes it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/ui/core/node.h"

namespace kiv::platform::ui {

class StatusItem;

class PopoverDelegate {
 public:
  virtual ~PopoverDelegate() = default;
  virtual void popoverWillShow() {}
  virtual void popoverDidClose() {}
};

// Main thread only. A shown pop-over is kept by the application until it closes.
class Popover : public std::enable_shared_from_this<Popover> {
 public:
  static std::shared_ptr<Popover> create();
  Popover(const Popover&) = delete;
  Popover& operator=(const Popover&) = delete;

  // Held weakly.
  void setDelegate(std::weak_ptr<PopoverDelegate> delegate) { delegate_ = std::move(delegate); }
  void setContent(std::function<Node()> content) { content_ = std::move(content); }
  bool hasContent() const { return static_cast<bool>(content_); }
  Node content() const;
  void setAccessibilityIdentifier(std::string id) { accessibilityId_ = std::move(id); }
  const std::string& accessibilityIdentifier() const { return accessibilityId_; }

  // Tells the delegate it will show, then shows below the item (again, when shown already: it
  // moves to the item).
  void show(const StatusItem& anchor);
  // Hides it and tells the delegate, once per showing.
  void close();
  bool isShown() const { return shown_; }
  const std::string& anchorId() const { return anchorId_; }

  // {"id", "anchor", "content"}.
  nlohmann::json toJson() const;

 private:
  Popover() = default;

  std::weak_ptr<PopoverDelegate> delegate_;
  std::function<Node()> content_;
  std::string accessibilityId_;
  std::string anchorId_;
  bool shown_ = false;
};

}  // namespace kiv::platform::ui
