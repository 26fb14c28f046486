// The one window of the older product's removal: a status line, a description, a content area
// with a picture or a spinning progress ring and its percentage, a line with a link to the Kiv
// folder, and one or two buttons, laid out anew for every state it is given. The clean-up manager
// sets the states and installs the handlers that react to the buttons and to closing. Main thread
// only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/runloop.h"
#include "platform/ui/core/node.h"
#include "platform/ui/core/window.h"
#include "ui/Model/lumuihelper.h"
#include "ui/SyncCleanup/synccleanupstate.h"
#include "ui/Views/colour.h"

namespace kiv::ui {

class AppContext;

// A flat button: filled blue with a white title (primary), or clear with a blue title (secondary).
struct SyncUninstallerButton {
  enum class Style { primary, secondary };
  using Colour = kiv::ui::Colour;
  static constexpr int padding = 14;
  Style style = Style::primary;
  Colour backgroundColor;
  Colour highlightedBackgroundColor;
  Colour textColor;

  SyncUninstallerButton() { setStyle(Style::primary); }
  void setStyle(Style newStyle);
  // The window it is drawn in, redrawn on a change while it is visible.
  const kiv::platform::ui::Window* window = nullptr;
};

// The ring: a conic gradient from clear to blue that turns while spinning, or a green check mark.
class SyncUninstallerProgress {
 public:
  enum class Kind { progress, none, indeterminate, done };
  struct State {
    Kind kind = Kind::none;
    int percent = 0;
  };
  static constexpr std::chrono::microseconds kRotateInterval{33300};

  ~SyncUninstallerProgress();
  const State& state() const { return state_; }
  void setState(State state);
  // One animation step: 5 degrees back, round to 0 at a full turn.
  void timerAction();
  double rotate() const { return rotate_; }
  bool isRotating() const { return rotateTimer_.has_value(); }
  // The percentage label: shown with "N%" for a progress of 1 or more.
  std::optional<std::string> progressText() const;
  kiv::platform::ui::Node node() const;
  // The window it is drawn in, redrawn on a change while it is visible.
  const kiv::platform::ui::Window* window = nullptr;

 private:
  void startRotation();
  void stopRotation();
  State state_;
  std::optional<kiv::platform::dispatch::RunLoop::SourceId> rotateTimer_;
  double rotate_ = 0;
};

class SyncCleanupController {
 public:
  using ButtonHandler = std::function<void(SyncUninstallerButton::Style, const SyncCleanupUIState&)>;
  using CloseHandler = std::function<void(const SyncCleanupUIState&)>;

  // The link target that means the Kiv folder.
  static constexpr const char* openRootURL = "com.kiv.desktop.ui.internal://open-root";

  // The one controller, made on first use with its window loaded.
  static SyncCleanupController& shared();

  const SyncCleanupUIState& state() const { return state_; }
  // Lays the window out for the state.
  void setState(const SyncCleanupUIState& state);

  ButtonHandler buttonHandler;
  CloseHandler closeHandler;
  // The texts' link to the drive's folder.
  std::function<void()> openRootHandler;

  const std::shared_ptr<kiv::platform::ui::Window>& window() const { return window_; }
  void showWindow();
  void close();

  void primaryButtonAction();
  void secondaryButtonAction();
  // The close button's question: tells closeHandler and always lets the window close.
  bool windowShouldClose();
  // A click on a link of the texts; true when handled here (the Kiv folder).
  bool textViewClickedOnLink(const std::string& link);

  // The test hook: shows the window in the state given as JSON text, without handlers; false,
  // with nothing shown, when the text is no state.
  // The link to the drive's folder reveals the one of `context`.
  static bool showState(const std::string& stateJson, std::weak_ptr<AppContext> context);

  // What the current layout shows.
  struct Layout {
    std::string status;
    LinkString detail;
    bool detailMarkedUp = false;
    std::optional<std::string> primaryTitle;
    std::optional<std::string> secondaryTitle;
    enum class Content { nothing, progress, image } content = Content::nothing;
    std::string imageName;
    std::optional<LinkString> progressField;
  };
  const Layout& layout() const { return layout_; }
  const SyncUninstallerProgress& progressBar() const { return progress_; }
  const SyncUninstallerButton& primaryButton() const { return primaryButton_; }
  const SyncUninstallerButton& secondaryButton() const { return secondaryButton_; }

 private:
  SyncCleanupController();
  void windowDidLoad();
  kiv::platform::ui::Node view() const;
  kiv::platform::ui::Node textNode(const std::string& id, const LinkString& text, bool markedUp) const;

  std::shared_ptr<kiv::platform::ui::Window> window_;
  SyncCleanupUIState state_;
  Layout layout_;
  SyncUninstallerProgress progress_;
  SyncUninstallerButton primaryButton_;
  SyncUninstallerButton secondaryButton_;
};

}  // namespace kiv::ui
