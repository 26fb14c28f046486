// Measures a small engine call through TarnelIPC (handed to the client's own thread and waited
// for) against the same call made directly with the generated client, on the same kind of socket
// to the same server, in the same run. Rounds alternate so that load from elsewhere hits both
// alike; the best round of each is compared. Target: TarnelIPC at most 1.5 times the direct call.
//
//   tarnelipc_bench [calls per round, default 20000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FileProviderExt/tarnelipc.h"
#include "FileProviderExt/thriftservice.h"
#include "shared/IPC/ipctransport.h"

namespace {

class Engine : public kiv::FileProviderExtensionToTarnelNull {
 public:
  bool getPreference(const std::string&, const bool defaultValue) override { return defaultValue; }
};

template <class F>
double seconds(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
  char folderTemplate[] = "/tmp/tarnelipcbench-XXXXXX";
  if (!::mkdtemp(folderTemplate)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path folder = folderTemplate;
  ::setenv("KIV_GROUP_CONTAINER", folder.c_str(), 1);
  ::setenv("HOME", folder.c_str(), 1);

  double bestWrapped = 1e9;
  double bestDirect = 1e9;
  {
    auto server = kiv::extension::ThriftService::start(
        "FpeToTarnel", "Kiv",
        std::make_shared<kiv::FileProviderExtensionToTarnelProcessor>(std::make_shared<Engine>()));
    if (!server) {
      std::fprintf(stderr, "the engine stand-in did not start\n");
      return 1;
    }
    kiv::extension::TarnelIPC wrapped({}, "Kiv");
    kiv::ipc::ClientChannel channel = kiv::ipc::createClient((folder / ".Kiv_FpeToTarnel").string());
    channel.transport->open();
    kiv::FileProviderExtensionToTarnelClient direct(channel.protocol);
    for (int round = 0; round < 5; ++round) {
      bestDirect = std::min(bestDirect, seconds([&] {
                              for (int i = 0; i < calls; ++i) {
                                direct.getPreference("spotlightSearchIntegrationEnabled", false);
                              }
                            }));
      bestWrapped = std::min(bestWrapped, seconds([&] {
                               for (int i = 0; i < calls; ++i) {
                                 wrapped.getPreference("spotlightSearchIntegrationEnabled", false);
                               }
                             }));
    }
    channel.transport->close();
    wrapped.shutdown();
    server->stop();
  }
  std::filesystem::remove_all(folder);

  const double ratio = bestWrapped / bestDirect;
  std::printf(
      "getPreference, %d calls per round: direct %.1f us/call, TarnelIPC %.1f us/call, ratio %.2f (target <= "
      "1.5)\n",
      calls, bestDirect / calls * 1e6, bestWrapped / calls * 1e6, ratio);
  return 0;
}
