/*
 * Checks the node trees made by the onboarding view functions, without opening a window: each test
 * builds a tree, looks nodes up by accessibility id and compares their properties, which are
 * strings. The video and animated image cases read real files from the bundle's slides folder, so
 * they depend on those resources being present. The last test turns to the items themselves and
 * asks which of them make a window controller.
 */
#include "ui/FTUX/ftuxviews.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/support/testsupport.h"
#include "ui/FTUX/whatsnewitems.h"

namespace kiv::ui {
namespace {

namespace fs = std::filesystem;
namespace kpui = kiv::platform::ui;

// The ids of a node's children, in order.
std::vector<std::string> childIds(const kpui::Node& node) {
  // A child without an id adds an empty string, so spacers keep their place in the list.
  std::vector<std::string> ids;
  for (const auto& child : node.children) {
    ids.push_back(child.accessibilityId);
  }
  return ids;
}

TEST(FTUXViews, VideosFollowTheColourSchemeAndAMissingFileLeavesItsFrameEmpty) {
  struct Case {
    FTUXColorScheme scheme;
    const char* name;
    const char* file;  // the poster's video, or nothing when none is shown
  };
  // The last case names a file that is not in the bundle, for which no video may appear.
  for (const auto& c : {Case{FTUXColorScheme::light, "ftux_share", "ftux_share+light.mp4"},
                        Case{FTUXColorScheme::dark, "ftux_share", "ftux_share+dark.mp4"},
                        Case{FTUXColorScheme::dark, "ftux_missing", nullptr}}) {
    SCOPED_TRACE(c.name);
    // Kept in a variable because find() returns a pointer into this tree.
    const kpui::Node frame = FTUXModalVideo(c.scheme, FTUXVideoData{c.name, 426, 240, "Video"});
    const kpui::Node* video = frame.find("Video");
    if (!c.file) {
      // Passes both when no node has the id and when the node with it is something other than a
      // video.
      EXPECT_FALSE(video && video->kind == kpui::kind::kVideo);
      continue;
    }
    ASSERT_TRUE(video);
    EXPECT_EQ(video->kind, kpui::kind::kVideo);
    EXPECT_EQ(fs::path(video->props.at("path")).filename(), c.file);
    EXPECT_TRUE(fs::exists(video->props.at("poster")));
    EXPECT_EQ(video->props.at("width"), "426");
    EXPECT_EQ(video->props.at("accessibilityHidden"), "true");
  }
}

TEST(FTUXViews, AnimatedImagesAreNotHiddenFromAccessibilityStillOnesAre) {
  const kpui::Node animated = FTUXModalImage(FTUXImageData{"hideUnhide.gif", 426, true, "Animated"});
  ASSERT_TRUE(animated.find("Animated"));
  EXPECT_EQ(animated.find("Animated")->props.at("animated"), "true");
  // The property must be absent, not merely set to another value.
  EXPECT_FALSE(animated.find("Animated")->props.count("accessibilityHidden"));
  const kpui::Node still = FTUXModalImage(FTUXImageData{"FPEFTUX2Coauth", 426, false, "Still"});
  ASSERT_TRUE(still.find("Still"));
  EXPECT_EQ(still.find("Still")->props.at("accessibilityHidden"), "true");
}

TEST(FTUXViews, ButtonsSitAtTheTrailingEdgeInListOrderWithTheirKeys) {
  // An empty button list still has to give a complete window with media, title and button pane.
  const kpui::Node none = FTUXModalWindow(FTUXImageData{"x", 426, false, "Media"}, "Title", "Sub", {});
  EXPECT_TRUE(none.find("Media"));
  EXPECT_EQ(none.find("FTUXModalTitle")->props.at("text"), "Title");
  EXPECT_EQ(childIds(*none.find("FTUXButtonPane")), std::vector<std::string>{""});  // the space only

  // The two actions add different amounts, so the total tells which one ran: 1 for cancel, 10 for
  // confirm, 11 for both.
  int pressed = 0;
  const kpui::Node two = FTUXModalWindow(FTUXImageData{"x", 426, false, "Media"}, "Title", "Sub",
                                         {FTUXCancelButton(
                                              "Not Now", [&] { pressed += 1; }, "Cancel"),
                                          FTUXConfirmButton(
                                              "OK", [&] { pressed += 10; }, "Confirm")});
  const kpui::Node* pane = two.find("FTUXButtonPane");
  EXPECT_EQ(childIds(*pane), (std::vector<std::string>{"", "Cancel", "Confirm"}));
  // Child 0 is the spacer, so the buttons start at index 1. Their keys come from FTUXCancelButton
  // and FTUXConfirmButton, as no hotkey is passed here.
  EXPECT_EQ(pane->children[1].props.at("keyboardShortcut"), "escape");
  EXPECT_EQ(pane->children[2].props.at("keyboardShortcut"), "return");
  pane->children[2].actions.at("click")();
  EXPECT_EQ(pressed, 10);
}

TEST(FTUXViews, ThePrimaryButtonAndTheTitleCarryTheBrandColour) {
  // The action is left empty, which is fine as long as the button is only looked at and not
  // clicked.
  EXPECT_EQ(FTUXPrimaryButton(FTUXColorScheme::light, {}, "Close", "B").props.at("textColor"), "white");
  EXPECT_EQ(FTUXPrimaryButton(FTUXColorScheme::dark, {}, "Close", "B").props.at("textColor"), "black");
  const kpui::Node title = FTUXTitle(true, "Kiv Drive");
  EXPECT_EQ(title.props.at("text"), "What's New in Kiv Drive");
  // "What's New in " has 14 characters and "Kiv Drive" has 9, so the span runs from 14 up to but
  // not including 23. The offsets count the text after the markup is removed.
  EXPECT_EQ(title.props.at("brandSpan"), "14-23");
  EXPECT_EQ(FTUXTitle(false, "Kiv Drive").props.at("text"), "Welcome to Kiv Drive");
}

TEST(FTUXViews, ItemsWithoutTheirWillShowFlagMakeNoWindow) {
  kiv::test::ScopedHome home;
  EXPECT_FALSE(FTUXSpotlightSearch(false).createWindowController({}));
  EXPECT_FALSE(FPECoAuthWhatsNewFTUX().createWindowController({}));
  // The pop-over items make no window even with their flag set, because they are queued as
  // pop-overs.
  EXPECT_FALSE(FPESendToSignPopoverFTUX(true).createWindowController({}));
  EXPECT_FALSE(FPEThumbnailsPopoverFTUX(true).createWindowController({}));
  // The same item as in the first check, now with its flag, so the flag alone makes the
  // difference.
  auto spotlight = FTUXSpotlightSearch(true).createWindowController({});
  ASSERT_TRUE(spotlight);
  EXPECT_EQ(spotlight->window()->title(), "Kiv");
}

}  // namespace
}  // namespace kiv::ui
