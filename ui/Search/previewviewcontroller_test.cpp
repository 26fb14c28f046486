/*
 * Checks that giving the preview container an item and calling updatePreview fills, shows or hides
 * the detail view it embeds. The fixture hands the detail controller over through prepare, then
 * lets viewDidLoad hide it. The tests set preview.item before updatePreview, since that call reads
 * the stored item. One detail controller lives through several updates within a test, so what an
 * earlier item left behind is part of what is checked.
 */
#include "ui/Search/previewviewcontroller.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "platform/kivlogger/logrecorder.h"

namespace kiv::ui {
namespace {

namespace kp = kiv::platform;

// A manager without a link whose cache the test fills.
std::shared_ptr<ThumbnailManager> previewThumbnails() {
  // With no link and a send that answers no request id, no picture can come from a fetch. main
  // runs its task at once, so no queue has to be drained before an expectation.
  ThumbnailManager::Environment environment;
  environment.now = [] { return std::chrono::system_clock::time_point{}; };
  environment.hasLink = [] { return false; };
  environment.send = [](std::shared_ptr<AsyncRequest>, double) { return std::optional<std::int32_t>(); };
  environment.main = [](ThumbnailManager::Task task) { task(); };
  environment.metric = [](Metrics::MetricName, const Metrics::Params&) {};
  return std::make_shared<ThumbnailManager>(environment);
}

ItemInfo previewItem(const std::string& name) {
  ItemInfo item;
  ItemIdentifier id;
  id.__set_id("p1");
  id.__set_itemType(0);
  id.__set_fileSystem(1);
  item.__set_id(id);
  item.__set_name(name);
  // 1797552000 is exactly 20805 days of 86400 seconds after the epoch: midnight UTC on December
  // 18, 2026. One day more gives the modification date.
  item.__set_createdAt(1797552000);
  item.__set_modifiedAt(1797552000 + 86400);
  return item;
}

struct PreviewFixture : ::testing::Test {
  // Both dates fall on midnight UTC, so a zone west of it would show the day before. Fixing TZ
  // keeps the expected weekdays independent of the machine, and tzset makes the C library take up
  // the change.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // prepare comes first: viewDidLoad can only hide a detail view the container already knows.
    preview.prepare(detail);
    preview.viewDidLoad();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
  std::shared_ptr<ThumbnailManager> thumbnails = previewThumbnails();
  std::shared_ptr<DefaultPreviewViewController> detail = std::make_shared<DefaultPreviewViewController>();
  PreviewViewController preview;
};

TEST_F(PreviewFixture, ShowsDatesSizeAndPeople) {
  EXPECT_TRUE(detail->viewHidden);
  preview.updatePreview(*thumbnails);
  EXPECT_TRUE(detail->viewHidden);  // no item: the pane stays empty

  auto item = previewItem("notes.txt");
  item.__set_size(1500000);
  item.__set_creatorName("Ann Lee");
  item.__set_modifierName("Anonymous User");
  preview.item = item;
  preview.updatePreview(*thumbnails);
  EXPECT_FALSE(detail->viewHidden);
  EXPECT_EQ(detail->createdLabel.text, "Friday, December 18, 2026");
  EXPECT_EQ(detail->modifiedLabel.text, "Saturday, December 19, 2026");
  // Sizes use decimal units: 1500000 / 1000000 is 1.5, where units of 1024 would give about 1.43.
  EXPECT_EQ(detail->sizeLabel.text, "1.5 MB");
  EXPECT_EQ(detail->createdByLabel.text, "Ann Lee");
  EXPECT_EQ(detail->modifiedByLabel.text, "Anonymous User");
  EXPECT_EQ(detail->fileNameLabel.text, "notes.txt");
  EXPECT_EQ(detail->sizeLabel.accessibilityId, "SearchPreviewSizeLabel");
  EXPECT_EQ(detail->createdBy.accessibilityId, "SearchPreviewCreatedByTitle");
  EXPECT_FALSE(detail->hiddenViewVisible);
  const auto view = preview.view();
  // Stops the test on null, because the next line reads through the pointer.
  ASSERT_NE(view.find("SearchPreviewModifiedByLabel"), nullptr);
  EXPECT_EQ(view.find("SearchPreviewModifiedByLabel")->props.at("text"), "Anonymous User");

  // Unknown size and people; zero bytes is a size; hidden items show the notice.
  item = previewItem("empty.txt");
  // The container holds a copy, so later changes to the local item reach it only by assigning it
  // again.
  preview.item = item;
  preview.updatePreview(*thumbnails);
  EXPECT_EQ(detail->sizeLabel.text, "Unknown");
  EXPECT_EQ(detail->createdByLabel.text, "Anonymous User");
  // Setting zero marks the field as present, which is what separates "Zero KB" from the "Unknown"
  // of a size never set.
  item.__set_size(0);
  item.__set_hiddenState(2);
  preview.item = item;
  preview.updatePreview(*thumbnails);
  EXPECT_EQ(detail->sizeLabel.text, "Zero KB");
  EXPECT_TRUE(detail->hiddenViewVisible);
  EXPECT_NE(preview.view().find("SearchPreviewIsHiddenIcon"), nullptr);
}

TEST_F(PreviewFixture, ThumbnailIconOrThePreviousImage) {
  auto item = previewItem("photo.png");
  preview.item = item;
  preview.updatePreview(*thumbnails);
  EXPECT_EQ(detail->imageView.accessibilityId, "SearchPreviewImageIcon");
  EXPECT_EQ(detail->imageView.image->name(), "icon.image");

  // The 48 bytes are 4 x 3 pixels of four bytes each. The width of 4 is what later tells this
  // picture from the icons.
  thumbnails->setThumbnailDataInCacheForRequest(kp::Image::encodePng(4, 3, std::string(48, '\1')),
                                                itemModifiedDate(item), item.id);
  preview.updatePreview(*thumbnails);
  EXPECT_EQ(detail->imageView.accessibilityId, "SearchPreviewImageThumbnail");
  EXPECT_EQ(detail->imageView.image->width(), 4u);

  // A name without a type keeps the picture shown before.
  auto untyped = previewItem("trailing.");
  // A different id keeps the thumbnail cached for p1 from being found for this item.
  untyped.id.__set_id("p2");
  preview.item = untyped;
  preview.updatePreview(*thumbnails);
  // The identifier turns to the icon's although the old thumbnail is still shown, so the
  // identifier alone doesn't tell which picture is there.
  EXPECT_EQ(detail->imageView.accessibilityId, "SearchPreviewImageIcon");
  EXPECT_EQ(detail->imageView.image->width(), 4u);

  // Folders show the folder image.
  auto folder = previewItem("Plans");
  folder.id.__set_itemType(1);
  preview.item = folder;
  preview.updatePreview(*thumbnails);
  EXPECT_EQ(detail->imageView.image->name(), "icon.folder");
  EXPECT_EQ(detail->imageView.accessibilityId, "SearchPreviewImageIcon");
}

TEST(PreviewViewController, OtherSegueDestinationIsLogged) {
  kp::kivlogger::LogRecorder log;
  PreviewViewController preview;
  // The container is itself a ViewController but not the detail type, so the argument compiles and
  // only the check at run time turns it down.
  preview.prepare(std::make_shared<PreviewViewController>());
  EXPECT_EQ(preview.defaultController, nullptr);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Failed to get destination controller"});
}

}  // namespace
}  // namespace kiv::ui
