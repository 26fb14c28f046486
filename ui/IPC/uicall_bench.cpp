// Measures the cost of the locked client of the menu-bar channels: a small two-way UIToSync call
// (processId) through UIToSyncConnection against the same call made by the bare generated client,
// both on our trusted Unix-domain transport to the same server, in alternating rounds of one run.
// Prints the best round of each and their ratio (target: at most 1.2).
//
//   uicall_bench [calls per round, default 20000] [rounds, default 7]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

#include <thrift/server/TThreadedServer.h>

#include "UIToSync.h"
#include "shared/IPC/ipctransport.h"
#include "ui/IPC/synctouiprocessor.h"
#include "ui/IPC/uitosyncclient.h"

namespace {

using Clock = std::chrono::steady_clock;

class Handler : public kiv::uiipc::UIToSyncNull {
 public:
  int32_t processId() override { return 42; }
};

template <class Call>
double secondsFor(int calls, Call&& call) {
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    if (call() != 42) {
      std::fprintf(stderr, "a wrong answer\n");
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  std::string folderTemplate = "/tmp/uicallbench-XXXXXX";
  if (::mkdtemp(folderTemplate.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path folder = folderTemplate;
  const std::string path = (folder / ".Bench_EngineServer").string();

  double locked = std::numeric_limits<double>::max();
  double bare = std::numeric_limits<double>::max();
  {
    auto socket = kiv::ipc::createServerTransport(path);
    socket->listen();
    auto server = std::make_shared<apache::thrift::server::TThreadedServer>(
        kiv::ui::makeUIToSyncProcessor(std::make_shared<Handler>()), socket,
        kiv::ipc::createTransportFactory(), kiv::ipc::createProtocolFactory());
    std::thread serving([server] { server->serve(); });
    {
      kiv::ui::UIToSyncConnection wrapped(path);
      kiv::ipc::ClientChannel channel = kiv::ipc::createClient(path);
      channel.transport->open();
      kiv::uiipc::UIToSyncClient plain(channel.protocol);
      for (int round = 0; round < rounds; ++round) {
        locked = std::min(
            locked, secondsFor(calls, [&] { return wrapped.call([](auto& c) { return c.processId(); }); }));
        bare = std::min(bare, secondsFor(calls, [&] { return plain.processId(); }));
      }
      channel.transport->close();
    }
    server->stop();
    serving.join();
  }
  std::filesystem::remove_all(folder);

  const double lockedMicros = locked / calls * 1e6;
  const double bareMicros = bare / calls * 1e6;
  std::printf("processId round trip, best of %d rounds of %d calls\n", rounds, calls);
  std::printf("  locked client : %8.2f us/call\n", lockedMicros);
  std::printf("  bare client   : %8.2f us/call\n", bareMicros);
  std::printf("  ratio         : %8.3fx (target <= 1.2x)\n", locked / bare);
  return 0;
}
