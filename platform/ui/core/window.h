// A top-level window of the view layer: a title, standard buttons and content built by a function.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/ui/core/node.h"

namespace kiv::platform::ui {

// Main thread only. A shown window is kept by the application until it is closed, so its owner
// may hold it weakly.
class Window : public std::enable_shared_from_this<Window> {
 public:
  enum class StandardButton { close, zoom, miniaturize };

  static std::shared_ptr<Window> create(std::string identifier = {});
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& identifier() const { return identifier_; }
  // The accessibility identifier, for a window made before its owner knew it.
  void setIdentifier(std::string identifier) { identifier_ = std::move(identifier); }
  void setTitle(std::string title) { title_ = std::move(title); }
  const std::string& title() const { return title_; }
  // Called whenever the window's tree is drawn or asked for.
  void setContent(std::function<Node()> content) { content_ = std::move(content); }
  Node content() const;

  // Orders the window front as the key window; a shown window is shown again in front.
  void show();
  // Hides it and tells the closed handlers, once per close; closing a hidden window does nothing.
  void close();
  void center() { centered_ = true; }
  // Moves the window's frame from where it is placed (centred or not) by points; y grows upwards,
  // as the frame's origin does.
  void moveFrameOrigin(int dx, int dy) {
    offsetX_ += dx;
    offsetY_ += dy;
  }
  bool isVisible() const { return visible_; }
  bool isCentered() const { return centered_; }
  int frameOffsetX() const { return offsetX_; }
  int frameOffsetY() const { return offsetY_; }

  // The style bits of the window (kFullSizeContentView: the content extends under the title bar)
  // and whether the title bar is drawn transparent. A new window is titled, closable,
  // miniaturizable and resizable; without kClosable it has no close button and the user cannot
  // close it (its owner still can).
  static constexpr std::uint64_t kTitled = 0x1;
  static constexpr std::uint64_t kClosable = 0x2;
  static constexpr std::uint64_t kMiniaturizable = 0x4;
  static constexpr std::uint64_t kResizable = 0x8;
  static constexpr std::uint64_t kFullSizeContentView = 0x8000;
  void setStyleMask(std::uint64_t mask) { styleMask_ = mask; }
  std::uint64_t styleMask() const { return styleMask_; }
  void setTitlebarAppearsTransparent(bool transparent) { titlebarTransparent_ = transparent; }
  bool titlebarAppearsTransparent() const { return titlebarTransparent_; }

  // The size of the content area in points; 0 by 0 until set.
  void setContentSize(int width, int height) {
    contentWidth_ = width;
    contentHeight_ = height;
  }
  int contentWidth() const { return contentWidth_; }
  int contentHeight() const { return contentHeight_; }

  // The window's level: kNormalLevel, or kFloatingLevel to stay above the other windows.
  static constexpr int kNormalLevel = 0;
  static constexpr int kFloatingLevel = 3;
  void setLevel(int level) { level_ = level; }
  int level() const { return level_; }

  void setStandardButtonHidden(StandardButton button, bool hidden);
  bool isStandardButtonHidden(StandardButton button) const;

  // Asked by the close button (performClose) before the window closes; false keeps it open.
  void setShouldClose(std::function<bool()> shouldClose) { shouldClose_ = std::move(shouldClose); }
  // The close button: closes the window unless its should-close handler refuses.
  void performClose();

  // Handlers called, in the order added, after the window has closed.
  void onClosed(std::function<void()> handler) { closed_.push_back(std::move(handler)); }

  // The key window takes the keyboard: a shown window is key until the user moves to another
  // window or application, which a drawing backend (or a driver) tells through resignKey(). The
  // handlers run, in the order added, each time a key window resigns.
  bool isKey() const { return key_; }
  void resignKey();
  // The key window again (a visible window the user went back to); no handlers are told.
  void becomeKey() { key_ = visible_; }
  void onResignKey(std::function<void()> handler) { resignedKey_.push_back(std::move(handler)); }

  // The name under which the window's frame is kept in the user defaults ("NSWindow Frame
  // <name>"): a window with one opens where it was last moved or resized to.
  void setFrameAutosaveName(std::string name) { frameAutosaveName_ = std::move(name); }
  const std::string& frameAutosaveName() const { return frameAutosaveName_; }
  // The frame kept under the autosave name, in screen pixels from the top left; nothing without
  // a name or a readable frame.
  struct Frame {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };
  std::optional<Frame> savedFrame() const;
  // Keeps the frame under the autosave name; nothing without a name.
  void saveFrame(const Frame& frame) const;

  // {"identifier", "title", "visible", "key", "centered", "hiddenButtons", "styleMask",
  // "titlebarTransparent", "level", "contentSize": [w, h], "frameOffset": [dx, dy],
  // "frameAutosaveName" (when set), "content"}.
  nlohmann::json toJson() const;
  // The same without "content": what the window itself shows around it.
  nlohmann::json frameJson() const;

 private:
  explicit Window(std::string identifier) : identifier_(std::move(identifier)) {}

  std::string identifier_;
  std::string title_;
  std::function<Node()> content_;
  bool visible_ = false;
  bool key_ = false;
  bool centered_ = false;
  std::uint64_t styleMask_ = kTitled | kClosable | kMiniaturizable | kResizable;
  bool titlebarTransparent_ = false;
  int level_ = kNormalLevel;
  int contentWidth_ = 0;
  int contentHeight_ = 0;
  int offsetX_ = 0;
  int offsetY_ = 0;
  bool hidden_[3] = {false, false, false};
  std::vector<std::function<void()>> closed_;
  std::vector<std::function<void()>> resignedKey_;
  std::function<bool()> shouldClose_;
  std::string frameAutosaveName_;
};

}  // namespace kiv::platform::ui
