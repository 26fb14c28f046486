// The service managers as laid down so far: each request is answered once, with nothing for
// thumbnails and services.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FileProviderExt/Services/servicesmanager.h"
#include "FileProviderExt/Services/thumbnailmanager.h"
#include "FileProviderExt/extensiontestsupport.h"

namespace kiv::extension {
namespace {

namespace fp = kiv::platform::fileprovider;

TEST(ServiceManagers, EachRequestIsAnsweredOnce) {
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
  services.supportedServiceSources("17", [&](auto sources, std::optional<FpeError> error) {
    ++offered;
    EXPECT_FALSE(sources);  // none, not an empty list
    EXPECT_FALSE(error);
  });
  EXPECT_EQ(offered, 1);
}

}  // namespace
}  // namespace kiv::extension
