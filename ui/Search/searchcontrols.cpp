/*
 * Turns the state of the search window's small controls into nodes for the renderer. Pointer,
 * window and tint changes only update stored values such as the alpha; a later call of node reads
 * them, so a change shows when the node is built again. In SearchButton a tint takes the alpha
 * over from the pointer, while SearchPopUpButton follows the pointer alone. Colours that depend on
 * the appearance are either asked for at drawing, as the button's tint is, or stored when an event
 * arrives, as the text field's is.
 */
#include "ui/Search/searchcontrols.h"

#include <cmath>

namespace kiv::ui {

namespace kpui = kiv::platform::ui;

namespace {

// Turns the node's text input into a bool: "1" is entering, any other text leaving. An empty
// callback is skipped, as calling it would throw.
kpui::Node::Input hoverInput(std::function<void(bool entered)> onHover) {
  return [onHover = std::move(onHover)](const std::string& entered) {
    if (onHover) {
      onHover(entered == "1");
    }
  };
}

}  // namespace

Colour accentBlue(bool darkMode) {
  return darkMode ? kAccentBlueDark : kAccentBlue;
}

// The appearance is read inside the lambda, so one stored tint gives the right blue after a switch
// between light and dark.
SearchButton::Tint SearchButton::defaultTintColor() {
  return [] { return accentBlue(inDarkMode()); };
}

void SearchButton::setTint(std::optional<Tint> tint) {
  tint_ = std::move(tint);
  // Kept once, at the first call even if that call removes a tint. Later setImage calls don't
  // replace it.
  if (!originalImage_) {
    originalImage_ = image_;
  }
  // A tint without an image takes the other branch and stays dimmed, though tint_ is set.
  if (tint_ && !image_.empty()) {
    alphaValue_ = kHighlightedAlpha;
  } else {
    image_ = *originalImage_;
    alphaValue_ = kDimmedAlpha;
  }
  needsDisplay_ = true;
}

void SearchButton::viewDidMoveToWindow() {
  if (!tint_) {
    alphaValue_ = kDimmedAlpha;
  }
}

void SearchButton::updateTrackingAreas() {
  tracking_ = kHoverTrackingOptions;
}

// Hovering changes the alpha only while there is no tint, so the pointer leaving can't dim a
// tinted button.
void SearchButton::mouseEntered() {
  if (!tint_) {
    alphaValue_ = kHighlightedAlpha;
  }
}

void SearchButton::mouseExited() {
  if (!tint_) {
    alphaValue_ = kDimmedAlpha;
  }
}

kpui::Node SearchButton::node(const std::string& accessibilityId, kpui::Node::Action onClick,
                              std::function<void(bool entered)> onHover) const {
  kpui::Node node = kpui::button(accessibilityId, "", std::move(onClick));
  // A tinted button draws the image kept by setTint, not one set since; an untinted button draws
  // the current image.
  const std::string& shown = tint_ && originalImage_ ? *originalImage_ : image_;
  if (!shown.empty()) {
    node.prop("image", shown);
  }
  node.prop("alpha", kpui::numberText(alphaValue_));
  const bool tinted = tint_ && !image_.empty();
  node.prop("tinted", tinted ? "true" : "false");
  if (tinted) {
    node.prop("tintColor", (*tint_)().hex());
  }
  return node.input("hover", hoverInput(std::move(onHover)));
}

void SearchPopUpButton::viewDidMoveToWindow() {
  alphaValue_ = kDimmedAlpha;
}

void SearchPopUpButton::updateTrackingAreas() {
  tracking_ = kHoverTrackingOptions;
}

void SearchPopUpButton::mouseEntered() {
  alphaValue_ = kHighlightedAlpha;
}

void SearchPopUpButton::mouseExited() {
  alphaValue_ = kDimmedAlpha;
}

// floor rounds down for negative values too: a 15 wide image in a width of 10 gives -2.5 and so
// -3, where a cast to int would give -2.
Point SearchPopUpButton::imageOrigin(Size bounds, Size image) {
  return {std::floor((bounds.width - image.width) / 2), std::floor((bounds.height - image.height) / 2)};
}

kpui::Node SearchPopUpButton::node(const std::string& accessibilityId, kpui::Node::Action onClick,
                                   std::function<void(bool entered)> onHover) const {
  kpui::Node node = kpui::button(accessibilityId, "", std::move(onClick));
  node.prop("drawsControl", "false").prop("alpha", kpui::numberText(alphaValue_));
  // Without an image the node has no image properties at all, but it still takes clicks and
  // hovering.
  if (overriddenImage) {
    const Point origin = imageOrigin(bounds, overriddenImage->size);
    node.prop("image", overriddenImage->name)
        .prop("imageX", kpui::numberText(origin.x))
        .prop("imageY", kpui::numberText(origin.y))
        .prop("imageWidth", kpui::numberText(overriddenImage->size.width))
        .prop("imageHeight", kpui::numberText(overriddenImage->size.height));
  }
  return node.input("hover", hoverInput(std::move(onHover)));
}

kpui::Node SearchButtonViewController::view(const std::string& accessibilityId) const {
  kpui::Node image(kpui::kind::kImage, accessibilityId + ".image");
  image.prop("image", imageView.image);
  if (imageView.tint) {
    image.prop("tintColor", imageView.tint->hex());
  }
  return kpui::Node(kpui::kind::kHStack, accessibilityId)
      .prop("width", kpui::numberText(fittingSize.width))
      .prop("height", kpui::numberText(fittingSize.height))
      .child(std::move(image))
      .child(kpui::label(accessibilityId + ".text", textField.text));
}

kpui::Node SearchBlueTextField::node(const std::string& accessibilityId, const std::string& text) const {
  kpui::Node node = kpui::label(accessibilityId, text);
  // There is no colour until the field has moved to a window or its appearance has changed; until
  // then the property is left out.
  if (textColor_) {
    node.prop("textColor", textColor_->hex());
  }
  return node;
}

// The bar is taken by value, so the caller's node keeps its text and children. Properties other
// than "text" and "fill" pass through unchanged.
kpui::Node SearchProgressTextFieldCell::draw(kpui::Node bar) {
  if (inDarkMode()) {
    bar.props.erase("text");
    bar.children.clear();
    bar.prop("fill", kWhiteColour.hex());
  }
  return bar;
}

kpui::Node ButtonLink::node(const std::string& accessibilityId, const std::string& title,
                            kpui::Node::Action onClick) {
  return kpui::button(accessibilityId, title, std::move(onClick))
      .prop("style", "link")
      .prop("cursor", "pointingHand");
}

}  // namespace kiv::ui
