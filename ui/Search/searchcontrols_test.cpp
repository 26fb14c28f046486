// The search window's controls: what each shows at rest, under the pointer, tinted and in the dark
// appearance.
#include "ui/Search/searchcontrols.h"

#include <gtest/gtest.h>

#include <cctype>

#include "platform/ui/core/application.h"
#include "ui/Views/roundedbutton.h"

namespace kiv::ui {
namespace {

namespace kpui = kiv::platform::ui;

// The application's appearance for one test; light again afterwards.
struct Appearance {
  // The appearance belongs to the shared application and would leak into later tests; the
  // destructor puts light back however the scope is left.
  explicit Appearance(bool dark) { kpui::Application::shared().setDarkAppearance(dark); }
  ~Appearance() { kpui::Application::shared().setDarkAppearance(false); }
};

// Gives a marker for a missing property, so a test can expect its absence and a failure prints
// readably instead of throwing.
std::string propOf(const kpui::Node& node, const std::string& name) {
  const auto it = node.props.find(name);
  return it == node.props.end() ? std::string("<none>") : it->second;
}

TEST(SearchButton, DimmedUntilHoveredUnlessTintedAndTheTintFollowsTheAppearance) {
  SearchButton button;
  button.setImage("icFolder");
  button.viewDidMoveToWindow();
  button.updateTrackingAreas();
  EXPECT_EQ(button.tracking(), 0x341u);
  // The steps run in order on one button: leaving proves something only after entering has raised
  // the alpha to 1.
  const struct {
    const char* step;
    std::function<void()> act;
    double alpha;
  } plain[] = {
      {"in the window", [] {}, 0.45},
      {"entered", [&] { button.mouseEntered(); }, 1.0},
      {"left", [&] { button.mouseExited(); }, 0.45},
  };
  for (const auto& s : plain) {
    s.act();
    EXPECT_EQ(button.alphaValue(), s.alpha) << s.step;
  }

  button.setTint(SearchButton::defaultTintColor());
  EXPECT_EQ(button.alphaValue(), 1.0);
  EXPECT_TRUE(button.needsDisplay());
  button.mouseExited();
  EXPECT_EQ(button.alphaValue(), 1.0) << "a tinted button stays highlighted";
  // Only properties are read here, so the click action and the hover callback can stay empty.
  auto node = button.node("b", {}, {});
  EXPECT_EQ(propOf(node, "image"), "icFolder");
  // Each channel is the colour's fraction times 255: 0.3804 gives 97, hex 61, and 0.8353 gives
  // 213, hex d5. The last two digits are the alpha.
  EXPECT_EQ(propOf(node, "tintColor"), "#0061d5ff");
  EXPECT_EQ(propOf(node, "tinted"), "true");
  {
    // The next drawing takes the dark blue without a new tint.
    Appearance dark(true);
    // Channels round to the nearest value: 0.5 x 255 is 127.5 and becomes 128, hex 80, and 0.92 x
    // 255 is 234.6 and becomes 235, hex eb. Cutting off would give 7f and ea.
    EXPECT_EQ(propOf(button.node("b", {}, {}), "tintColor"), "#80b0ebff");
  }

  // Tinted, then untinted: the original image again, dimmed; the first image stays the original.
  button.setImage("icOther");
  // Removing the tint puts back the image kept at the first setTint, so the "icOther" set just
  // before is lost.
  button.setTint(std::nullopt);
  EXPECT_EQ(button.image(), "icFolder");
  EXPECT_EQ(button.alphaValue(), 0.45);
  EXPECT_EQ(propOf(button.node("b", {}, {}), "tintColor"), "<none>");

  // The pointer reaches the model through the node's hover input.
  bool entered = false;
  // The node is a temporary that lives until the end of the statement, long enough to call the
  // input found in it.
  button.node("b", {}, [&](bool in) { entered = in; }).inputs.at("hover")("1");
  EXPECT_TRUE(entered);
}

TEST(SearchPopUpButton, DrawsOnlyItsImageCentredAndRoundedDown) {
  SearchPopUpButton button;
  button.bounds = {28, 28};
  button.viewDidMoveToWindow();
  EXPECT_EQ(button.alphaValue(), 0.45);
  button.mouseEntered();
  EXPECT_EQ(button.alphaValue(), 1.0);
  button.mouseExited();
  EXPECT_EQ(button.alphaValue(), 0.45);
  EXPECT_EQ(propOf(button.node("g", {}, {}), "image"), "<none>") << "no image: nothing drawn";
  EXPECT_EQ(propOf(button.node("g", {}, {}), "drawsControl"), "false");

  // Halves show the rounding: (27 - 16) / 2 is 5.5 and gives 5, while (10 - 15) / 2 is -2.5 and
  // gives -3, and (10 - 13) / 2 is -1.5 and gives -2.
  const struct {
    Size bounds, image;
    Point origin;
  } cases[] = {
      {{28, 28}, {16, 16}, {6, 6}},
      {{28, 27}, {16, 16}, {6, 5}},
      {{10, 10}, {15, 13}, {-3, -2}},  // larger than the button: partly outside, clipped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SearchPopUpButton::imageOrigin(c.bounds, c.image), c.origin)
        << c.bounds.width << "x" << c.bounds.height << " / " << c.image.width << "x" << c.image.height;
  }
  button.overriddenImage = SearchPopUpButton::Image{"icSFSymbolSettings", {16, 16}};
  const auto node = button.node("g", {}, {});
  EXPECT_EQ(propOf(node, "image"), "icSFSymbolSettings");
  // (28 - 16) / 2 is 6, and a whole number is written without decimals.
  EXPECT_EQ(propOf(node, "imageX"), "6");
  EXPECT_EQ(propOf(node, "imageY"), "6");
}

TEST(SearchControls, SizesTextColourProgressBarAndLink) {
  // The parentheses around the expected Size keep the preprocessor from taking the comma in its
  // braces as one between macro arguments.
  EXPECT_EQ(SearchViewButton::intrinsicContentSize(Size{88, 22}, {10, 10}), (Size{88, 22}));
  EXPECT_EQ(SearchViewButton::intrinsicContentSize(std::nullopt, {10, 10}), (Size{10, 10}));

  SearchBlueTextField field;
  field.viewDidMoveToWindow();
  EXPECT_EQ(field.textColor(), kAccentBlue);
  // draw works on its own copy, so the light and the dark case below both start from this same
  // bar.
  const kpui::Node bar = kpui::Node(kpui::kind::kBox, "bar").prop("percentage", "40").prop("text", "x");
  EXPECT_EQ(propOf(SearchProgressTextFieldCell::draw(bar), "fill"), "<none>");
  {
    // Set before the event, because the field reads the appearance at that moment and stores the
    // colour.
    Appearance dark(true);
    field.viewDidChangeEffectiveAppearance();
    EXPECT_EQ(field.textColor(), kAccentBlueDark);
    const auto white = SearchProgressTextFieldCell::draw(bar);
    EXPECT_EQ(propOf(white, "fill"), "#ffffffff");
    EXPECT_EQ(propOf(white, "text"), "<none>");
  }
  EXPECT_EQ(propOf(ButtonLink::node("link", "What's new", {}), "cursor"), "pointingHand");
}

TEST(RoundedButton, BlueWithWhiteTextAndItsPressedLook) {
  int clicks = 0;
  // The RoundedButton is a temporary that is gone after this line, so the click at the end of the
  // test also shows that the node keeps its action by itself.
  const kpui::Node node = RoundedButton{"Log In", [&] { ++clicks; }}.body("LogIn");
  EXPECT_EQ(node.kind, kpui::kind::kButton);
  EXPECT_EQ(propOf(node, "background"), "#0061d5ff");
  EXPECT_EQ(propOf(node, "foreground"), "#ffffffff");
  EXPECT_EQ(propOf(node, "cornerRadius"), "32");
  EXPECT_EQ(propOf(node, "borderWidth"), "0");
  EXPECT_EQ(propOf(node, "font"), "Lato");
  EXPECT_EQ(propOf(node, "minWidth"), "136");
  EXPECT_EQ(propOf(node, "minHeight"), "48");
  // At rest, and what changes while it is held down.
  const struct {
    const char* name;
    const char* rest;
    const char* pressed;
  } looks[] = {{"backgroundOpacity", "1", "0.7"}, {"foregroundOpacity", "1", "0.8"}, {"scale", "1", "0.95"}};
  for (const auto& l : looks) {
    EXPECT_EQ(propOf(node, l.name), l.rest) << l.name;
    // Builds the name of the pressed variant by raising the first letter: "scale" is looked up as
    // "pressedScale". The cast to unsigned char is needed because toupper is undefined for
    // negative values.
    std::string pressed = l.name;
    pressed[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(pressed[0])));
    EXPECT_EQ(propOf(node, "pressed" + pressed), l.pressed) << l.name;
  }
  // Holding the button down changes the opacity of the background, not its colour, so no pressed
  // colour is given.
  EXPECT_EQ(propOf(node, "pressedBackground"), "<none>") << "only what changes";
  EXPECT_EQ(propOf(node, "style"), "highlightOnPress");
  EXPECT_EQ(propOf(node, "animation"), "easeInOut 0.1");
  node.actions.at("click")();
  EXPECT_EQ(clicks, 1);
}

}  // namespace
}  // namespace kiv::ui
