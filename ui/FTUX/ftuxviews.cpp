/*
 * Builds the onboarding dialogs as trees of nodes whose look is given by string properties.
 * FTUXModalWindow stacks a content pane (media, title, subtitle) on a button pane, and the pane
 * picks the image or video view by the kind of media it is given. Video and animated image files
 * are found through ftuxSlidePath(), while still images are passed on by name. The functions keep
 * no state: colour scheme, texts and actions come in as arguments, so a change of any of them
 * needs a newly built tree.
 */
#include "ui/FTUX/ftuxviews.h"

#include <cmath>
#include <filesystem>

#include "platform/foundation/bundle.h"
#include "ui/Model/localizedstrings.h"
#include "ui/Model/lumuihelper.h"
#include "ui/Views/animatedimageview.h"
#include "ui/Views/videoplayerview.h"

namespace kiv::ui {

namespace kp = kiv::platform;
namespace kpui = kiv::platform::ui;

namespace {

// Properties are strings, so sizes are rounded to the nearest whole point: 425.6 becomes "426".
std::string points(double value) {
  return std::to_string(static_cast<long>(std::lround(value)));
}

// Compiles only while each kind of media has a `width`; a new kind needs one too.
double mediaWidth(const FTUXMediaData& media) {
  return std::visit([](const auto& data) { return data.width; }, media);
}

// The media's view, in its rounded frame.
kpui::Node ftuxMediaView(const FTUXMediaData& media, FTUXColorScheme scheme) {
  if (const auto* image = std::get_if<FTUXImageData>(&media)) {
    return FTUXModalImage(*image);
  }
  // Whatever is not an image has to be a video: with a third kind in the variant std::get would
  // throw std::bad_variant_access here.
  return FTUXModalVideo(scheme, std::get<FTUXVideoData>(media));
}

}  // namespace

// Empty only when there is no main bundle. Whether the file exists is not checked, so a non-empty
// result may still name a missing file.
std::string ftuxSlidePath(const std::string& fileName) {
  const auto bundle = kp::Bundle::main();
  if (!bundle) {
    return {};
  }
  return (bundle->path() / "Contents" / "Resources" / kFTUXSlidesFolder / fileName).string();
}

kpui::Node FTUXModalWindow(const FTUXMediaData& mediaData, const std::string& title,
                           const std::string& subtitle, const std::vector<FTUXButtonData>& buttons,
                           FTUXColorScheme scheme) {
  // The stack adds no spacing of its own. The distance between text and buttons comes from the
  // panes: 24 below the content and 24 above the buttons.
  return kpui::Node(kpui::kind::kVStack, "FTUXModalWindow")
      .prop("spacing", "0")
      .prop("fixedSize", "true")
      .child(FTUXContentPane(mediaData, title, subtitle, scheme))
      .child(FTUXButtonPane(buttons));
}

kpui::Node FTUXContentPane(const FTUXMediaData& mediaData, const std::string& title,
                           const std::string& subtitle, FTUXColorScheme scheme) {
  // The media decides the width. Title and subtitle are limited to the same value, so with 426
  // wide media a long text wraps and does not widen the dialog.
  return kpui::Node(kpui::kind::kVStack, "FTUXContentPane")
      .prop("spacing", "0")
      .prop("alignment", "center")
      .prop("width", points(mediaWidth(mediaData)))
      .prop("paddingTop", "24")
      .prop("paddingBottom", "24")
      .prop("paddingLeading", "32")
      .prop("paddingTrailing", "32")
      .child(ftuxMediaView(mediaData, scheme))
      .child(FTUXModalTitle(title).prop("maxWidth", points(mediaWidth(mediaData))))
      .child(FTUXModalSubtitle(subtitle).prop("maxWidth", points(mediaWidth(mediaData))));
}

kpui::Node FTUXButtonPane(const std::vector<FTUXButtonData>& buttons) {
  kpui::Node pane(kpui::kind::kHStack, "FTUXButtonPane");
  pane.prop("paddingTop", "24")
      .prop("paddingLeading", "32")
      .prop("paddingTrailing", "32")
      .prop("paddingBottom", "32");
  // The spacer comes first and takes up the free room, which pushes the buttons to the trailing
  // edge in list order. It is there even without buttons, so the first button is the pane's second
  // child.
  pane.child(kpui::Node(kpui::kind::kSpacer, {}));
  for (const auto& button : buttons) {
    pane.child(FTUXButton(button.label, button.action, button.hotkey, button.accessibilityIdentifier));
  }
  return pane;
}

kpui::Node FTUXModalTitle(const std::string& title) {
  // "FTUXModalTitle" serves twice: as the accessibility id that tests look up, and below as the
  // name of the colour. Renaming one does not rename the other.
  return kpui::label("FTUXModalTitle", title)
      .prop("font", "system 20 medium")
      .prop("kerning", "0.34")
      .prop("color", "FTUXModalTitle")
      .prop("textAlignment", "center")
      .prop("wraps", "true")
      .prop("paddingTop", "25")
      .prop("paddingBottom", "10")
      .prop("paddingLeading", "4")
      .prop("paddingTrailing", "4");
}

kpui::Node FTUXModalSubtitle(const std::string& subtitle) {
  return kpui::label("FTUXModalSubtitle", subtitle)
      .prop("font", "system 14")
      .prop("kerning", "-0.08")
      .prop("color", "FTUXModalSubtitle")
      .prop("textAlignment", "center")
      .prop("wraps", "true")
      .prop("paddingBottom", "5");
}

// An animated image is a file in the slides folder, named with its extension, such as
// "hideUnhide.gif"; a still one is an image name handed to the image node.
kpui::Node FTUXModalImage(const FTUXImageData& imageData) {
  kpui::Node frame(kpui::kind::kVStack, {});
  frame.prop("width", points(imageData.width)).prop("cornerRadius", "10");
  if (imageData.isAnimated) {
    const std::string path = ftuxSlidePath(imageData.name);
    if (path.empty()) {
      // Without a path the empty frame is returned, so the caller still gets a node of the right
      // width to place above the title.
      return frame;
    }
    kpui::Node image = animatedImageView(path);
    // The view is made from the path alone, so the id is put on afterwards.
    image.accessibilityId = imageData.accessibilityIdentifier;
    image.prop("width", points(imageData.width)).prop("size", points(imageData.width));
    return frame.child(std::move(image));
  }
  // Still images are hidden from accessibility; the animated ones above are not.
  return frame.child(kpui::Node(kpui::kind::kImage, imageData.accessibilityIdentifier)
                         .prop("image", imageData.name)
                         .prop("contentMode", "fill")
                         .prop("width", points(imageData.width))
                         .prop("accessibilityHidden", "true"));
}

kpui::Node FTUXModalVideo(FTUXColorScheme scheme, const FTUXVideoData& videoData) {
  kpui::Node frame(kpui::kind::kVStack, {});
  frame.prop("cornerRadius", "10");
  // The file depends on the scheme: "ftux_share" becomes "ftux_share+dark.mp4" or
  // "ftux_share+light.mp4". Both variants have to be in the slides folder under exactly these
  // names.
  const std::string file = videoData.name + (scheme == FTUXColorScheme::dark ? "+dark" : "+light") + ".mp4";
  const std::string path = ftuxSlidePath(file);
  // As with images, no path leaves an empty frame; this one has no width of its own, because the
  // width is set on the video.
  if (path.empty()) {
    return frame;
  }
  kpui::Node video = videoPlayerView(path);
  video.accessibilityId = videoData.accessibilityIdentifier;
  video.prop("width", points(videoData.width))
      .prop("height", points(videoData.height))
      .prop("accessibilityHidden", "true");
  return frame.child(std::move(video));
}

kpui::Node FTUXButton(const std::string& label, std::function<void()> action, const FTUXHotkey& hotkey,
                      const std::string& accessibilityIdentifier) {
  kpui::Node button = kpui::button(accessibilityIdentifier, label, std::move(action));
  button.prop("padding", "4");
  // Without a hotkey the property is left out altogether, so the button answers to clicks only.
  if (hotkey) {
    button.prop("keyboardShortcut", *hotkey);
  }
  return button;
}

kpui::Node FTUXPrimaryButton(FTUXColorScheme scheme, std::function<void()> action, const std::string& title,
                             const std::string& accessibilityIdentifier) {
  // The background is the same in both schemes; only the text changes, to black on dark and white
  // on light.
  return kpui::button(accessibilityIdentifier, title, std::move(action))
      .prop("style", "plain")
      .prop("background", "KivBlue")
      .prop("textColor", scheme == FTUXColorScheme::dark ? "black" : "white")
      .prop("cornerRadius", "5")
      .prop("paddingLeading", "20")
      .prop("paddingTrailing", "20")
      .prop("paddingTop", "4")
      .prop("paddingBottom", "5");
}

// The product is put into the marked-up sentence first, and the markup is then parsed into plain
// text and spans. The position of the name therefore follows from the localized sentence and is
// not fixed in code.
kpui::Node FTUXTitle(bool isUpgrade, const std::string& product) {
  const std::string marked =
      isUpgrade ? localizedFormat("What's New in <bold-kiv-blue>%@</bold-kiv-blue>", "", {product})
                : localizedFormat("Welcome to <bold-kiv-blue>%@</bold-kiv-blue>", "", {product});
  const LinkString text = LUMUIHelper::linkString(marked, {});
  kpui::Node label = kpui::label("FTUXTitle", text.text);
  label.prop("font", "system 24").prop("textAlignment", "center").prop("horizontalHugging", "750");
  for (const auto& span : text.spans) {
    if (span.style == LinkString::Style::boldBrand) {
      // Begin is inclusive and end exclusive: in "Welcome to Kiv Drive" the name starts after 11
      // characters and is 9 long, which gives "11-20".
      label.prop("brandSpan", std::to_string(span.begin) + "-" + std::to_string(span.end));
    }
  }
  return label;
}

kpui::Node FTUXTitleImage(const std::string& imageName) {
  return kpui::Node(kpui::kind::kImage, "FTUXTitleImage")
      .prop("image", imageName)
      .prop("contentMode", "fill")
      .prop("width", "426")
      .prop("fixedSize", "true");
}

}  // namespace kiv::ui
