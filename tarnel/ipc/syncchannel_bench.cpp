// Measures the engine's own server set-up for the sync application's channel (ThriftIpcManager,
// SyncToTarnelProcessor, the receiver wrapper) against the raw Unix-domain socket it runs on, in
// the same run: a stream of two-way `sendFileData` calls of 1 MiB chunks into a receiver that
// discards them against a plain copy of the same bytes, and a small two-way call (`onlineStatus`)
// against a one-byte ping-pong. Prints both figures and their ratios.
//
//   syncchannel_bench [megabytes per round, default 1024] [round trips per round, default 20000]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "SyncToTarnel.h"
#include "shared/IPC/ipcbenchsupport.h"
#include "shared/IPC/ipctransport.h"
#include "shared/logging/logger.h"
#include "tarnel/exitsignal/exitsignal.h"
#include "tarnel/ipc/engineipcreceiverwrapper.h"
#include "tarnel/ipc/synctotarnelhandler.h"
#include "tarnel/ipc/thriftipcmanager.h"

namespace {

namespace bench = kiv::ipc::bench;

// Counts the bytes and drops them, as a receiver that writes nowhere.
class DiscardingReceiver : public kiv::SyncToTarnelHandler, public kiv::SyncToTarnelNull {
 public:
  void sendFileData(const int64_t, const std::string& data, const int64_t) override { bytes += data.size(); }
  void onlineStatus(const kiv::OnlineStatus::type) override {}
  std::atomic<std::uint64_t> bytes{0};
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int trips = argc > 2 ? std::atoi(argv[2]) : 20000;
  kiv::logging::detail::setEnabledLevel(kiv::logging::Level::warning);
  const std::filesystem::path folder = bench::makeTempFolder("syncchannelbench");
  const std::string rawPath = (folder / "raw").string();

  bench::Timings best;
  std::uint64_t received = 0;
  {
    kiv::ExitSignal exitSignal;
    auto receiver = std::make_shared<DiscardingReceiver>();
    kiv::ThriftIpcManager engine((folder / ".Bench_SyncToTarnel").string(),
                                 (folder / ".Bench_TarnelToSync").string(),
                                 std::make_shared<kiv::SyncToTarnelProcessor>(
                                     std::make_shared<kiv::EngineIpcReceiverWrapper>(receiver)),
                                 exitSignal);
    engine.startServer();
    bench::RawServer raw(rawPath, megabytes * bench::kChunk);

    // The sync application's end.
    kiv::ipc::ClientChannel channel = kiv::ipc::createClient((folder / ".Bench_SyncToTarnel").string());
    channel.transport->open();
    kiv::SyncToTarnelClient client(channel.protocol);
    const std::string chunk(bench::kChunk, 'x');
    best = bench::measureRounds(
        raw, megabytes, trips,
        [&] {
          for (std::size_t i = 0; i < megabytes; ++i) {
            client.sendFileData(1, chunk, static_cast<int64_t>(i * bench::kChunk));
          }
        },
        [&] {
          for (int i = 0; i < trips; ++i) {
            client.onlineStatus(kiv::OnlineStatus::ONLINE);
          }
        });
    channel.transport->close();
    received = receiver->bytes;
  }
  std::filesystem::remove_all(folder);
  if (received != bench::kRounds * megabytes * bench::kChunk) {
    std::fprintf(stderr, "the engine received %llu bytes, not %llu\n",
                 static_cast<unsigned long long>(received),
                 static_cast<unsigned long long>(bench::kRounds * megabytes * bench::kChunk));
    return 1;
  }

  bench::printRatios("sendFileData 1 MiB chunks through the engine's server", "onlineStatus call", megabytes,
                     trips, best);
  return 0;
}
