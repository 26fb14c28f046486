// The main job's exchange, run as it is shipped: testing/demo.sh starts the three stand-ins in
// a temporary HOME and must see every call through and every peer stop cleanly.
#include <gtest/gtest.h>

#include "testing/support/testsupport.h"
#include "testing/thriftjson/peerprocess.h"

namespace kiv::peers {
namespace {

using thriftjson::PeerProcess;

bool hasText(const nlohmann::json& line, const std::string& text) {
  return line.contains("text") && line["text"].get<std::string>().find(text) != std::string::npos;
}

TEST(DemoIntegration, ThreePeersExchangeTheRoadOfOneFileAndStopCleanly) {
  const std::filesystem::path buildDir =
      std::getenv("KIV_BUILD_DIR") ? std::getenv("KIV_BUILD_DIR") : KIV_BUILD_DIR;
  PeerProcess demo("/bin/bash", {std::string(KIV_SOURCE_DIR) + "/testing/demo.sh", buildDir.string()});
  // One line per hop, in the order the exchange depends on.
  const char* const hops[] = {
      R"([sync] {"event":"in","service":"TarnelToSync","method":"initFileSystemInfo","type":"oneway")",
      R"([engine] {"event":"in","service":"SyncToTarnel","method":"engineReady")",
      R"([engine] {"event":"in","service":"TarnelToSync","method":"getSyncPid","type":"reply")",
      R"([engine] {"event":"in","service":"FileProviderExtensionToTarnel","method":"fetchItemContentsAsync")",
      R"([sync] {"event":"in","service":"TarnelToSync","method":"requestFileDownload")",
      R"([engine] {"event":"in","service":"SyncToTarnel","method":"sendFileData","type":"call","seqid":2,"args":{"data":"aGVsbG8gd29ybGQ=")",
      R"([fpe] {"event":"in","service":"TarnelToFileProviderExtension","method":"reportFetchItemContentsComplete")",
      "demo: every call went through; all three peers stopped cleanly",
  };
  for (const char* hop : hops) {
    EXPECT_TRUE(demo.waitFor([&](const nlohmann::json& line) { return hasText(line, hop); },
                             std::chrono::seconds(60)))
        << hop << "\n"
        << demo.transcript();
  }
  EXPECT_EQ(demo.wait(std::chrono::seconds(60)), 0) << demo.transcript();
}

}  // namespace
}  // namespace kiv::peers
