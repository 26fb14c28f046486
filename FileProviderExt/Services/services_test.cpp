// The service managers as laid down so far: each request is answered once, with "server
// unreachable" for contents and nothing for thumbnails and services; the observers stop for good.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FileProviderExt/Services/contentfetcher.h"
#include "FileProviderExt/Services/globalprogressobserver.h"
#include "FileProviderExt/Services/materializedsetenumeratorobserver.h"
#include "FileProviderExt/Services/servicesmanager.h"
#include "FileProviderExt/Services/thumbnailmanager.h"
#include "FileProviderExt/extensiontestsupport.h"

namespace kiv::extension {
namespace {

namespace fp = kiv::platform::fileprovider;

TEST(ServiceManagers, EachRequestIsAnsweredOnce) {
  ContentFetcher fetcher(nullptr, nullptr);
  int fetched = 0;
  fetcher.fetchItemContentsAsync(
      "17", std::nullopt, {},
      [&](std::optional<std::filesystem::path> file, fp::ItemPtr item, std::optional<FpeError> error) {
        ++fetched;
        EXPECT_FALSE(file);
        EXPECT_FALSE(item);
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, FpeError::serverUnreachable());
      });
  EXPECT_EQ(fetched, 1);

  ThumbnailManager thumbnails(nullptr, nullptr);
  std::vector<std::string> perItem;
  int finished = 0;
  thumbnails.fetchThumbnails(
      {"17", "18"}, {64, 64},
      [&](const fp::ItemIdentifier& id, std::optional<std::string> data, std::optional<FpeError> error) {
        perItem.push_back(id);
        EXPECT_FALSE(data);
        EXPECT_FALSE(error);
      },
      [&](std::optional<FpeError> error) {
        ++finished;
        EXPECT_FALSE(error);
      });
  EXPECT_EQ(perItem, (std::vector<std::string>{"17", "18"}));
  EXPECT_EQ(finished, 1);
  EXPECT_FALSE(thumbnails.thumbnailResponse(17));

  ServicesManager services(nullptr, nullptr, nullptr);
  int offered = 0;
  services.supportedServiceSources("17",
                                   [&](std::vector<ServiceSource> sources, std::optional<FpeError> error) {
                                     ++offered;
                                     EXPECT_TRUE(sources.empty());
                                     EXPECT_FALSE(error);
                                   });
  EXPECT_EQ(offered, 1);
}

TEST(ServiceManagers, ACancellationWithNothingWaitingLeavesTheDrainedHandlerAlone) {
  ContentFetcher fetcher(nullptr, nullptr);
  int drained = 0;
  fetcher.setDownloadsDrainedHandler([&] { ++drained; });
  fetcher.cancelAllPendingDownloads(FpeError::serverUnreachable());
  EXPECT_EQ(drained, 0);
}

TEST(ServiceManagers, ObserversReportOnTheirQueueAndStopForGood) {
  test::LogLines log;
  auto uploads =
      std::make_shared<GlobalProgressObserver>(nullptr, nullptr, GlobalProgressDirection::uploading);
  EXPECT_EQ(uploads->queue().label(), "com.kiv.desktop.global_progress_observer.uploading");
  uploads->reportAllTransfersCompleted();
  uploads->queue().sync([] {});
  EXPECT_EQ(log.count("All uploading transfers completed"), 1);
  uploads->stopObserving();
  uploads->stopObserving();
  EXPECT_FALSE(uploads->isObserving());

  MaterializedSetEnumeratorObserver materialized(nullptr, nullptr);
  materialized.invalidate();
  materialized.invalidate();
  EXPECT_TRUE(materialized.isInvalidated());
}

}  // namespace
}  // namespace kiv::extension
