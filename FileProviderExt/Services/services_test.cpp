// The services manager as laid down so far: each request is answered once, with nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FileProviderExt/Services/servicesmanager.h"
#include "FileProviderExt/extensiontestsupport.h"

namespace kiv::extension {
namespace {

namespace fp = kiv::platform::fileprovider;

TEST(ServiceManagers, EachRequestIsAnsweredOnce) {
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
