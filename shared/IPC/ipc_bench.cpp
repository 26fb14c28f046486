// Measures our Thrift transport against the raw Unix-domain socket it runs on, in the same run:
// one-way `sendFileData` of 1 MiB chunks against a plain copy of the same bytes, received whole
// chunk by chunk, and a small two-way call against a ping-pong of its bytes, both timed in alternating
// slices. Prints both figures and their ratios.
//
//   ipc_bench [megabytes per round, default 1024] [round trips per round, default 20000]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <thrift/server/TSimpleServer.h>

#include "SyncToTarnel.h"
#include "shared/IPC/ipcbenchsupport.h"
#include "shared/IPC/ipctransport.h"
#include "shared/IPC/serverthread.h"

namespace {

namespace bench = kiv::ipc::bench;

class CountingHandler : public kiv::SyncToTarnelNull {
 public:
  void sendFileDataAsync(const int64_t, const std::string& data, const int64_t) override {
    bytes += data.size();
  }
  void onlineStatus(const kiv::OnlineStatus::type) override {}
  std::atomic<std::uint64_t> bytes{0};
};

struct ThriftServer {
  explicit ThriftServer(const std::string& path)
      : serving(
            std::make_shared<apache::thrift::server::TSimpleServer>(
                std::make_shared<kiv::SyncToTarnelProcessor>(handler), kiv::ipc::createServerTransport(path),
                kiv::ipc::createTransportFactory(), kiv::ipc::createProtocolFactory()),
            "ThriftServer") {}
  std::shared_ptr<CountingHandler> handler = std::make_shared<CountingHandler>();
  kiv::ipc::ServerThread serving;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int trips = argc > 2 ? std::atoi(argv[2]) : 20000;
  const std::filesystem::path folder = bench::makeTempFolder("ipcbench");
  const std::string rawPath = (folder / "raw").string();
  const std::string thriftPath = (folder / ".Bench_SyncToTarnel").string();

  bench::Timings best;
  {
    bench::RawServer raw(rawPath, megabytes * bench::kChunk);
    ThriftServer server(thriftPath);
    kiv::ipc::ClientChannel channel = kiv::ipc::createClient(thriftPath);
    channel.transport->open();
    kiv::SyncToTarnelClient client(channel.protocol);
    const std::string chunk(bench::kChunk, 'x');
    best = bench::measureRounds(
        raw, megabytes, trips,
        [&] {
          for (std::size_t i = 0; i < megabytes; ++i) {
            client.sendFileDataAsync(1, chunk, static_cast<int64_t>(i * bench::kChunk));
          }
          client.onlineStatus(kiv::OnlineStatus::ONLINE);  // returns once all were handled
        },
        [&](int calls) {
          for (int i = 0; i < calls; ++i) {
            client.onlineStatus(kiv::OnlineStatus::ONLINE);
          }
        });
    if (server.handler->bytes != bench::kRounds * megabytes * bench::kChunk) {
      std::fprintf(stderr, "the server received %llu bytes, not %llu\n",
                   static_cast<unsigned long long>(server.handler->bytes.load()),
                   static_cast<unsigned long long>(bench::kRounds * megabytes * bench::kChunk));
      return 1;
    }
  }
  std::filesystem::remove_all(folder);

  bench::printRatios("sendFileDataAsync 1 MiB chunks", "onlineStatus call", megabytes, trips, best);
  return 0;
}
