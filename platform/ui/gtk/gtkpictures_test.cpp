// The picture and colour tables of the gtk windows, loaded as the windows load them: every name of
// the picture table gives pixels, the status item's twelve pictures are twelve, decoded bytes and
// the animated busy picture load, and colours are read as the views spell them.
#include <gtest/gtest.h>

#include <gtkmm/main.h>

#include <set>
#include <string>

#include "platform/foundation/image.h"
#include "platform/ui/gtk/gtkcolours.h"
#include "platform/ui/gtk/gtkpictures.h"
#include "testing/support/testsupport.h"

namespace kiv::platform::ui::gtk {
namespace {

// The shared set-up for the picture tests. The colour test further down is a plain TEST because it
// loads no pictures.
struct GtkPictures : ::testing::Test {
  // Runs once before the suite's first test. The bundle variable is static so that it stays set
  // after this function returns, while the tests look the pictures up.
  static void SetUpTestSuite() {
    // The build tree's application bundle holds the shipped pictures.
    static kiv::test::ScopedEnv bundle("KIV_MAIN_BUNDLE", (kiv::test::buildDirectory() / "ui").string());
    // Registers the gtkmm wrapper types, without which wrapped objects such as pixbufs could not
    // be handed out; no Gtk::Main is constructed.
    Gtk::Main::init_gtkmm_internals();
  }
};

// The raw bytes, rowstride times height, as a string that a set can hold and compare. The pixbuf
// is dereferenced unchecked, so callers first make sure there is one.
std::string pixelsOf(const Picture& picture) {
  const auto& p = picture.pixbuf;
  return std::string(
      reinterpret_cast<const char*>(p->get_pixels()),
      static_cast<std::size_t>(p->get_rowstride()) * static_cast<std::size_t>(p->get_height()));
}

TEST_F(GtkPictures, EveryNameOfTheTableHasPixels) {
  ASSERT_FALSE(picturesFolder().empty()) << "no Resources/Images in the build tree's bundle";
  for (const std::string& name : pictureTableNames()) {
    const Picture picture = namedPicture(name, 32);
    ASSERT_TRUE(picture.pixbuf) << name;
    // The height is what `size` promises; the width follows from the picture's ratio and is left
    // unchecked.
    EXPECT_EQ(picture.pixbuf->get_height(), 32) << name;
    EXPECT_FALSE(picture.source.empty()) << name;
  }
  EXPECT_FALSE(namedPicture("no.such.symbol", 32));
  EXPECT_FALSE(pictureTableHas("no.such.symbol"));
}

TEST_F(GtkPictures, TheStatusItemsStatesAreDistinctPicturesInLightAndDark) {
  // Six states in two bars give twelve names; insert() reports false for bytes already seen, which
  // catches two names sharing one drawing.
  std::set<std::string> seen;
  for (const char* state :
       {"offline", "online", "update_ftux", "update_ftux_offline", "update_critical", "update"}) {
    for (const char* bar : {"", "_light"}) {
      const std::string name = std::string("menubar_") + state + bar;
      const Picture picture = namedPicture(name, 16);
      ASSERT_TRUE(picture.pixbuf) << name;
      EXPECT_TRUE(seen.insert(pixelsOf(picture)).second) << name << " looks like another state";
      // Pressed, the light bar's icon turns into a white silhouette: a picture of its own.
      Picture pressed;
      pressed.pixbuf = silhouette(picture.pixbuf, Colour{1, 1, 1, 1});
      EXPECT_NE(pixelsOf(pressed), pixelsOf(picture)) << name;
    }
  }
  EXPECT_NE(pixelsOf(namedPicture("AppIcon", 64)), pixelsOf(namedPicture("KivLogo", 64)));
}

TEST_F(GtkPictures, BytesTypesFilesAndAnimationsLoad) {
  // 5 × 3 pixels of four bytes each, 60 bytes in all. The sides differ so that swapped width and
  // height would show.
  const std::string png = kiv::platform::Image::encodePng(5, 3, std::string(5 * 3 * 4, '\x40'));
  const Picture decoded = pictureFromBytes(png);
  ASSERT_TRUE(decoded.pixbuf);
  EXPECT_EQ(decoded.pixbuf->get_width(), 5);
  EXPECT_EQ(decoded.pixbuf->get_height(), 3);
  EXPECT_EQ(decoded.source, "data");
  EXPECT_FALSE(pictureFromBytes("not a picture"));
  // A PNG's signature (8 bytes) and header chunk (25 bytes) take 33 bytes, so 30 cut the header
  // short and nothing may come out.
  EXPECT_FALSE(pictureFromBytes(png.substr(0, 30)));

  for (const char* type :
       {"public.jpeg", "com.adobe.pdf", "public.folder", "application/zip", "dyn.unknown"}) {
    const Picture icon = contentTypePicture(type, 24);
    ASSERT_TRUE(icon.pixbuf) << type;
    // rfind from position 0 can match at the start alone, so this is a prefix test. The unknown
    // type must pass it too.
    EXPECT_EQ(icon.source.rfind("type:", 0), 0u) << icon.source;
  }
  // Guards against one fallback icon answering for different types.
  EXPECT_NE(pixelsOf(contentTypePicture("public.jpeg", 24)),
            pixelsOf(contentTypePicture("public.folder", 24)));
  EXPECT_TRUE(filePicture(kiv::test::buildDirectory().string(), 24).pixbuf);
  EXPECT_FALSE(filePicture("/no/such/file", 24));

  // Width and height 0 ask for the file's own size, hence the 24 pixels expected below.
  const auto busy = pictureFromFile(
      kiv::test::buildDirectory() / "ui/Contents/Resources/common_resources/Busy.gif", 0, 0, true);
  ASSERT_TRUE(busy.animation);
  EXPECT_FALSE(busy.animation->is_static_image());
  EXPECT_EQ(busy.animation->get_width(), 24);
}

TEST(GtkColours, ColoursAreReadAsTheViewsSpellThem) {
  struct Case {
    const char* spec;
    bool dark;
    std::optional<Colour> expected;
  };
  // Channels are given out of 255, so 51 becomes 0.2, and the hex pair 80 is 128/255, about 0.502.
  // "secondaryLabel 0.5" expects 0.25: the number does not simply replace the alpha.
  const Case cases[] = {
      {"white", false, Colour{1, 1, 1, 1}},
      {"black 0.5", true, Colour{0, 0, 0, 0.5}},
      {"srgb 255 0 51", false, Colour{1, 0, 0.2, 1}},
      {"srgb 255 0 51 0.25", false, Colour{1, 0, 0.2, 0.25}},
      {"sRGB white 0.15", false, Colour{1, 1, 1, 0.15}},
      {"#ff000080", false, Colour{1, 0, 0, 128 / 255.0}},
      {"#00ff00", true, Colour{0, 1, 0, 1}},
      {"KivBlue", false, Colour{0, 0.3804, 0.8353, 1}},
      {"KivBlue", true, Colour{0.5, 0.69, 0.92, 1}},
      {"secondaryLabel 0.5", false, Colour{0, 0, 0, 0.25}},
      {"", false, std::nullopt},
      {"chartreuse-ish", false, std::nullopt},
      {"#12345", false, std::nullopt},
      {"srgb", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto colour = colourNamed(c.spec, c.dark);
    // Stops on a mismatch, so inside the `if` the expected value is known to exist.
    ASSERT_EQ(colour.has_value(), c.expected.has_value()) << c.spec;
    if (colour) {
      EXPECT_NEAR(colour->red, c.expected->red, 1e-3) << c.spec;
      EXPECT_NEAR(colour->green, c.expected->green, 1e-3) << c.spec;
      EXPECT_NEAR(colour->blue, c.expected->blue, 1e-3) << c.spec;
      EXPECT_NEAR(colour->alpha, c.expected->alpha, 1e-3) << c.spec;
    }
  }
  // Every colour the views name in two appearances has a dark value of its own.
  for (const char* named :
       {"KivBlue", "FTUXModalTitle", "FTUXModalSubtitle", "secondaryLabelColor", "gridColor"}) {
    // Optionals are compared, so a name unknown in both appearances would be equal and fail as
    // well.
    EXPECT_NE(colourNamed(named, false), colourNamed(named, true)) << named;
  }
  // 0.2 × 255 is 51, hex 33; 0.5 × 255 is 127.5, which is rounded up to 128, hex 80.
  EXPECT_EQ(markupColour(Colour{1, 0, 0.2, 0.5}), "#ff003380");
}

}  // namespace
}  // namespace kiv::platform::ui::gtk
