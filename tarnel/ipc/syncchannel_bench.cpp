// Measures the engine's own server set-up for the sync application's channel (ThriftIpcManager,
// SyncToTarnelChunkProcessor, the receiver wrapper) against the raw Unix-domain socket it runs on, in
// the same run: 1 MiB chunks into a receiver that discards them, against a plain copy of the same
// bytes received whole chunk by chunk, sent as two-way `sendFileData` calls and as one-way
// `sendFileDataAsync` calls a window ahead of the acknowledgements the engine's IpcSender sends
// back on the other channel; and a small two-way call (`onlineStatus`) against a
// ping-pong of its bytes, timed in alternating slices. Prints the figures and their ratios.
//
//   syncchannel_bench [megabytes per round, default 1024] [round trips per round, default 20000]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "SyncToTarnel.h"
#include "TarnelToSync.h"
#include "shared/IPC/ipcbenchsupport.h"
#include "shared/IPC/ipctransport.h"
#include "shared/logging/logger.h"
#include "tarnel/ipc/engineipcreceiverwrapper.h"
#include "tarnel/ipc/ipcsenderimpl.h"
#include "tarnel/ipc/synctotarnelhandler.h"
#include "tarnel/ipc/synctotarnelprocessor.h"
#include "tarnel/ipc/thriftipcmanager.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"

namespace {

namespace bench = kiv::ipc::bench;

// Counts the bytes and drops them, as a receiver that writes nowhere; acknowledges one-way chunks
// as the engine does, through its IpcSender.
class DiscardingReceiver : public kiv::SyncToTarnelHandler, public kiv::SyncToTarnelNull {
 public:
  explicit DiscardingReceiver(kiv::IpcSender& sender) : sender_(sender) {}
  void sendFileData(const int64_t, const std::string& data, const int64_t) override { bytes += data.size(); }
  void sendFileDataAsync(const int64_t requestId, const std::string& data, const int64_t) override {
    bytes += data.size();
    kiv::SendFileDataAsyncStatus status;
    status.statusCode = kiv::SendFileDataAsyncStatusCode::CHUNK_ACK;
    sender_.reportSendFileDataAsyncStatus(requestId, status);
  }
  void onlineStatus(const kiv::OnlineStatus::type) override {}
  std::atomic<std::uint64_t> bytes{0};

 private:
  kiv::IpcSender& sender_;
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
  std::uint64_t acknowledged = 0;
  {
    bench::AckWindow window;
    // The sync application's server, before the engine connects to it.
    bench::AckServer syncServer((folder / ".Bench_TarnelToSync").string(), window);

    kiv::ExitSignal exitSignal;
    kiv::IpcSenderImpl sender(exitSignal);
    auto receiver = std::make_shared<DiscardingReceiver>(sender);
    kiv::ThriftIpcManager engine((folder / ".Bench_SyncToTarnel").string(),
                                 (folder / ".Bench_TarnelToSync").string(),
                                 std::make_shared<kiv::SyncToTarnelChunkProcessor>(
                                     std::make_shared<kiv::EngineIpcReceiverWrapper>(receiver), &sender),
                                 exitSignal);
    engine.startServer();
    engine.startSender();
    sender.addSyncClient(std::make_shared<kiv::TarnelToSyncClient>(engine.getSenderProtocol()));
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
        [&](int calls) {
          for (int i = 0; i < calls; ++i) {
            client.onlineStatus(kiv::OnlineStatus::ONLINE);
          }
        },
        [&] {
          for (std::size_t i = 0; i < megabytes; ++i) {
            window.awaitRoom();
            client.sendFileDataAsync(1, chunk, static_cast<int64_t>(i * bench::kChunk));
          }
          window.awaitAll();
        });
    channel.transport->close();
    received = receiver->bytes;
    acknowledged = window.acknowledged();
    sender.addSyncClient(nullptr);
    engine.stopSender();
  }
  std::filesystem::remove_all(folder);
  // Each round sends the chunks twice: two-way, then one-way.
  if (received != 2 * bench::kRounds * megabytes * bench::kChunk ||
      acknowledged != bench::kRounds * megabytes) {
    std::fprintf(stderr, "the engine received %llu bytes, not %llu, and acknowledged %llu chunks, not %llu\n",
                 static_cast<unsigned long long>(received),
                 static_cast<unsigned long long>(2 * bench::kRounds * megabytes * bench::kChunk),
                 static_cast<unsigned long long>(acknowledged),
                 static_cast<unsigned long long>(bench::kRounds * megabytes));
    return 1;
  }

  bench::printRatios("two-way sendFileData 1 MiB chunks through the engine's server", "onlineStatus call",
                     megabytes, trips, best, "sendFileDataAsync 1 MiB chunks, window of 8");
  return 0;
}
