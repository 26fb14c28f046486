/*
 * Keeps a window's state and moves it through showing, losing the key and closing, in step with
 * the shared application. Showing hands the application a reference; closing clears the state
 * first, then tells the application and then the closed handlers. Where handlers run, the window
 * holds a reference to itself and calls copies of them, because a handler may release the owner or
 * change the handlers. Frames are kept in the user defaults as four numbers in text, and the JSON
 * functions describe the current state.
 */
#include "platform/ui/core/window.h"

#include <cstdio>
#include <exception>

#include <nlohmann/json.hpp>

#include "platform/defaults/userdefaults.h"
#include "platform/ui/core/application.h"

namespace kiv::platform::ui {

std::shared_ptr<Window> Window::create(std::string identifier) {
  // The constructor is private, so std::make_shared cannot reach it. Creating windows here also
  // puts each in a shared_ptr, which shared_from_this() needs.
  return std::shared_ptr<Window>(new Window(std::move(identifier)));
}

Node Window::content() const {
  // Without a content function an empty box stands in, so callers get a tree either way.
  return content_ ? content_() : Node(kind::kBox, {});
}

void Window::show() {
  visible_ = true;
  key_ = true;
  Application::shared().windowShown(shared_from_this());
}

void Window::close() {
  if (!visible_) {
    return;
  }
  // Cleared before anyone is told, so a handler that calls close() again returns at the check
  // above and the handlers run once.
  visible_ = false;
  key_ = false;
  auto self = shared_from_this();  // the application's reference goes next
  Application::shared().windowClosed(*this);
  // A handler may call onClosed(), which could reallocate the vector being walked; one added that
  // way first runs at the next close.
  const auto handlers = closed_;
  for (const auto& handler : handlers) {
    handler();
  }
}

void Window::performClose() {
  if (!visible_) {
    return;
  }
  if (shouldClose_) {
    const auto self = shared_from_this();  // the handler may drop its owner's reference
    // The copy keeps the function alive if it replaces the should-close handler while running. If
    // it closes the window itself, the close() below does nothing.
    const auto ask = shouldClose_;
    if (!ask()) {
      return;
    }
  }
  close();
}

void Window::resignKey() {
  if (!key_) {
    return;
  }
  key_ = false;
  const auto self = shared_from_this();  // a handler may close the window and drop its owner
  const auto handlers = resignedKey_;
  for (const auto& handler : handlers) {
    handler();
  }
}

namespace {

std::string frameKey(const std::string& name) {
  return "NSWindow Frame " + name;
}

}  // namespace

std::optional<Window::Frame> Window::savedFrame() const {
  // Without a name the defaults are not consulted at all.
  const auto defaults = frameAutosaveName_.empty() ? nullptr : UserDefaults::standard();
  const auto text = defaults ? defaults->string(frameKey(frameAutosaveName_)) : std::nullopt;
  Frame frame;
  char rest = 0;
  // The extra %c catches text after the fourth number: "1 2 3 4 5" converts five fields and is
  // refused, while trailing spaces still give four. Width and height must be 1 to 100000; x and y
  // may be negative.
  if (!text ||
      std::sscanf(text->c_str(), "%d %d %d %d %c", &frame.x, &frame.y, &frame.width, &frame.height, &rest) !=
          4 ||
      frame.width <= 0 || frame.height <= 0 || frame.width > 100000 || frame.height > 100000) {
    return std::nullopt;
  }
  return frame;
}

void Window::saveFrame(const Frame& frame) const {
  const auto defaults = frameAutosaveName_.empty() ? nullptr : UserDefaults::standard();
  if (!defaults) {
    return;
  }
  // A failure to store costs a warning only, since the caller can go on without a kept frame.
  try {
    defaults->set(frameKey(frameAutosaveName_),
                  Value(std::to_string(frame.x) + " " + std::to_string(frame.y) + " " +
                        std::to_string(frame.width) + " " + std::to_string(frame.height)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "WARNING: the frame of window %s was not kept: %s\n", identifier_.c_str(), e.what());
  }
}

void Window::setStandardButtonHidden(StandardButton button, bool hidden) {
  hidden_[static_cast<int>(button)] = hidden;
}

bool Window::isStandardButtonHidden(StandardButton button) const {
  return hidden_[static_cast<int>(button)];
}

nlohmann::json Window::toJson() const {
  nlohmann::json json = frameJson();
  // Runs the content function, which frameJson() does not.
  json["content"] = content().toJson();
  return json;
}

nlohmann::json Window::frameJson() const {
  // In the order of StandardButton, whose values index hidden_: close is 0, zoom 1, miniaturize 2.
  // A change to the enum must be matched here.
  static const char* const kButtonNames[] = {"close", "zoom", "miniaturize"};
  auto hidden = nlohmann::json::array();
  for (int i = 0; i < 3; ++i) {
    if (hidden_[i]) {
      hidden.push_back(kButtonNames[i]);
    }
  }
  nlohmann::json json{{"identifier", identifier_},
                      {"title", title_},
                      {"visible", visible_},
                      {"key", key_},
                      {"centered", centered_},
                      {"hiddenButtons", hidden},
                      {"styleMask", styleMask_},
                      {"titlebarTransparent", titlebarTransparent_},
                      {"level", level_},
                      {"contentSize", {contentWidth_, contentHeight_}},
                      {"frameOffset", {offsetX_, offsetY_}}};
  if (!frameAutosaveName_.empty()) {
    json["frameAutosaveName"] = frameAutosaveName_;
  }
  return json;
}

}  // namespace kiv::platform::ui
