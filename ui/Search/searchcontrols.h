// The small controls that give the search window its look: buttons dimmed until the pointer is
// over them or tinted in the accent blue, a pop-up button that shows only an image, the
// update-available button's content, a text field in the accent blue, the progress bar's cell and
// a link-like button. Each keeps the few values its look depends on and gives the node the
// renderer draws; pointer and appearance changes come in through the methods named after the
// events.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/ui/core/node.h"
#include "ui/Model/lumuihelper.h"
#include "ui/Views/colour.h"

namespace kiv::ui {

// The accent blue of the light and of the dark appearance.
inline constexpr Colour kAccentBlue{0, 0.3804, 0.8353, 1};
inline constexpr Colour kAccentBlueDark{0.5, 0.69, 0.92, 1};
Colour accentBlue(bool darkMode);

inline constexpr double kDimmedAlpha = 0.45;
inline constexpr double kHighlightedAlpha = 1.0;
// The tracking area of the hovering controls: entered and exited, while the application is
// active, assumed inside, in the visible rectangle.
inline constexpr std::uint32_t kHoverTrackingOptions = 0x341;

struct Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// Main thread only, as all of these.
class SearchButton {
 public:
  using Tint = std::function<Colour()>;
  // A tint that answers the accent blue of the appearance shown at the time it is asked.
  static Tint defaultTintColor();

  // The image the button shows when it is not tinted.
  void setImage(std::string image) { image_ = std::move(image); }
  const std::string& image() const { return image_; }
  const std::optional<std::string>& originalImage() const { return originalImage_; }
  // Every assignment, none included: the first keeps the untinted image; a tint draws it in the
  // tint's colour at full alpha, none puts it back dimmed.
  void setTint(std::optional<Tint> tint);
  bool isTinted() const { return tint_.has_value(); }
  double alphaValue() const { return alphaValue_; }
  bool needsDisplay() const { return needsDisplay_; }
  std::optional<std::uint32_t> tracking() const { return tracking_; }

  void viewDidMoveToWindow();
  void updateTrackingAreas();
  void mouseEntered();
  void mouseExited();

  // A button with "image", "alpha", "tinted" and, when tinted, "tintColor" (the tint's colour now,
  // so an appearance change shows at the next drawing); its "hover" input ("1" entering, "0"
  // leaving) is the pointer's.
  kiv::platform::ui::Node node(const std::string& accessibilityId, kiv::platform::ui::Node::Action onClick,
                               std::function<void(bool entered)> onHover) const;

 private:
  std::string image_;
  std::optional<std::string> originalImage_;
  std::optional<Tint> tint_;
  double alphaValue_ = kHighlightedAlpha;
  bool needsDisplay_ = false;
  std::optional<std::uint32_t> tracking_;
};

class SearchPopUpButton {
 public:
  struct Image {
    std::string name;
    Size size;
  };
  std::optional<Image> overriddenImage;
  // The button's bounds, which the image is centred in.
  Size bounds;

  double alphaValue() const { return alphaValue_; }
  std::optional<std::uint32_t> tracking() const { return tracking_; }
  void viewDidMoveToWindow();
  void updateTrackingAreas();
  void mouseEntered();
  void mouseExited();

  // Where the image's corner goes: centred, rounded down, so a larger image lies partly outside.
  static Point imageOrigin(Size bounds, Size image);
  // Nothing of the pop-up button itself is drawn ("drawsControl" false): only the overridden
  // image ("image", placed at "imageX" and "imageY"), or nothing.
  kiv::platform::ui::Node node(const std::string& accessibilityId, kiv::platform::ui::Node::Action onClick,
                               std::function<void(bool entered)> onHover) const;

 private:
  double alphaValue_ = kHighlightedAlpha;
  std::optional<std::uint32_t> tracking_;
};

// The update-available button's content: an image and a text.
struct SearchButtonViewController {
  struct ImageView {
    std::string image;
    std::optional<Colour> tint;  // the blue copy: drawn pixels in this colour
  } imageView;
  struct TextField {
    std::string text;
  } textField;
  // The size the content needs.
  Size fittingSize{88, 22};

  kiv::platform::ui::Node view(const std::string& accessibilityId) const;
};

// A button whose size is that of its first subview when it has one.
struct SearchViewButton {
  static Size intrinsicContentSize(const std::optional<Size>& firstSubviewFittingSize, Size base) {
    return firstSubviewFittingSize ? *firstSubviewFittingSize : base;
  }
};

// A text field whose text is the accent blue of its appearance.
class SearchBlueTextField {
 public:
  void viewDidMoveToWindow() { textColor_ = accentBlue(inDarkMode()); }
  void viewDidChangeEffectiveAppearance() { textColor_ = accentBlue(inDarkMode()); }
  const std::optional<Colour>& textColor() const { return textColor_; }
  kiv::platform::ui::Node node(const std::string& accessibilityId, const std::string& text) const;

 private:
  std::optional<Colour> textColor_;
};

// The progress bar's cell: a plain white bar in the dark appearance, else the bar as laid out.
struct SearchProgressTextFieldCell {
  static kiv::platform::ui::Node draw(kiv::platform::ui::Node bar);
};

// A button drawn as a link, with the pointing-hand cursor over its bounds.
struct ButtonLink {
  static kiv::platform::ui::Node node(const std::string& accessibilityId, const std::string& title,
                                      kiv::platform::ui::Node::Action onClick);
};

}  // namespace kiv::ui
