// Measures one tick of the transfers window with 10,000 transfers (6,000 uploads and 4,000
// downloads, both groups open, so the window splits): the snapshot and activity calls over our
// trusted Unix-domain transport, the model's rebuild and the window's tree, all on the main thread,
// against the raw limit of the same two calls alone on the same connection. Prints the best round
// of each, their ratio and the tick's share of the one-second period.
//
//   transfers_bench [transfers, default 10000] [rounds, default 7]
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
#include "platform/ui/core/application.h"
#include "platform/ui/core/window.h"
#include "shared/IPC/ipctransport.h"
#include "ui/IPC/synctouiprocessor.h"
#include "ui/Transfers/transferscontroller.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace kpui = kiv::platform::ui;

// Builds both answers once, in the constructor, and hands out copies of them, so the cost of
// making the transfers stays outside the timings and each round gets the same data.
class Handler : public kiv::uiipc::UIToSyncNull {
 public:
  explicit Handler(int transfers) {
    std::vector<kiv::uiipc::Transfer> uploads;
    std::vector<kiv::uiipc::Transfer> downloads;
    for (int i = 0; i < transfers; ++i) {
      kiv::uiipc::Transfer t;
      t.__set_name("Quarterly report draft " + std::to_string(i) + ".docx");
      t.__set_size(1000000 + i);
      // The remainder stays below 1,000,000 and so below the size: transfer 200 has 583,800 of
      // 1,000,200 bytes done.
      t.__set_bytesCompleted((i * 7919) % 1000000);
      t.__set_syncEventSeqNo(i);
      (i % 5 < 3 ? uploads : downloads).push_back(std::move(t));
    }
    // The counts are read before the vectors are moved into the snapshot below; after the moves
    // their sizes could no longer be relied on. With 6,000 uploads this gives 12,000 files and
    // 6,000,000,000 bytes, which is why the sizes are widened to 64 bits before multiplying.
    snapshot_.__set_globalFileTotalCount(static_cast<std::int64_t>(uploads.size()) * 2);
    snapshot_.__set_globalByteTotalCount(static_cast<std::int64_t>(uploads.size()) * 1000000);
    snapshot_.__set_globalByteCompletedCount(static_cast<std::int64_t>(uploads.size()) * 400000);
    snapshot_.__set_downloadGlobalFileTotalCount(static_cast<std::int64_t>(downloads.size()));
    snapshot_.__set_downloadGlobalByteTotalCount(static_cast<std::int64_t>(downloads.size()) * 1000000);
    snapshot_.__set_uploadFiles(std::move(uploads));
    snapshot_.__set_downloadFiles(std::move(downloads));
    // A count above zero makes the controller's first refresh create its unsuccessful-transfers
    // part.
    snapshot_.__set_problemItemsCount(3);
    activity_.__set_uploadTimeRemaining(3600);
    activity_.__set_downloadTimeRemaining(600);
    activity_.__set_uploadBytesPerSecond(300000);
    activity_.__set_downloadBytesPerSecond(900000);
  }
  void fileTransfers(kiv::uiipc::TransferSnapshot& snapshot) override { snapshot = snapshot_; }
  void networkActivity(kiv::uiipc::NetworkActivityInfo& activity) override { activity = activity_; }

 private:
  kiv::uiipc::TransferSnapshot snapshot_;
  kiv::uiipc::NetworkActivityInfo activity_;
};

// Runs the measurement inside the running application and then ends it, so that run() in main
// returns and the results can be printed.
struct Launch : kpui::ApplicationDelegate {
  std::function<void()> body;
  void applicationDidFinishLaunching() override {
    body();
    kpui::Application::shared().terminate();
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int transfers = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  std::string folderTemplate = "/tmp/transfersbench-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
  if (::mkdtemp(folderTemplate.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path folder = folderTemplate;
  const std::string path = (folder / ".Bench_EngineServer").string();
  auto socket = kiv::ipc::createServerTransport(path);
  // Listening starts before the serving thread exists, so the client below does not depend on how
  // soon that thread gets to run.
  socket->listen();
  auto server = std::make_shared<apache::thrift::server::TThreadedServer>(
      kiv::ui::makeUIToSyncProcessor(std::make_shared<Handler>(transfers)), socket,
      kiv::ipc::createTransportFactory(), kiv::ipc::createProtocolFactory());
  std::thread serving([server] { server->serve(); });

  // Both times start at the largest double so that the first round replaces them. The smallest
  // round is kept because interruptions by other work can only lengthen a round.
  double raw = std::numeric_limits<double>::max();
  double tick = std::numeric_limits<double>::max();
  std::size_t rows = 0;
  auto launch = std::make_shared<Launch>();
  // Capturing by reference works because the body runs inside run(), while main's locals are still
  // alive.
  launch->body = [&] {
    auto client = std::make_shared<kiv::ui::UIToSyncConnection>(path);
    kiv::ui::TransfersController::Environment environment;
    // The controller gets the very client that the raw calls use, so both measurements go over one
    // connection.
    environment.client = [client] { return client; };
    environment.onlineStatus = [] { return std::optional<std::int32_t>(0); };
    environment.uploadCancellationEnabled = [] { return true; };
    environment.awakeSeconds = [] { return 0.0; };
    // Without the timer, no polling tick can fall between the timed rounds; the controller
    // refreshes when told to.
    environment.runTimers = false;
    auto controller = kiv::ui::TransfersController::create(environment);
    // Creates the window and does the first refresh, so that set-up work is done before the first
    // timed round.
    controller->showWindow();
    for (int round = 0; round < rounds; ++round) {
      auto start = Clock::now();
      kiv::uiipc::TransferSnapshot snapshot;
      kiv::uiipc::NetworkActivityInfo activity;
      client->call([&](auto& c) { c.fileTransfers(snapshot); });
      client->call([&](auto& c) { c.networkActivity(activity); });
      raw = std::min(raw, std::chrono::duration<double>(Clock::now() - start).count());

      start = Clock::now();
      // refresh() makes the same two calls itself, so the tick contains the raw cost plus the
      // model, the tables and the tree.
      controller->refresh();
      const kpui::Node content = controller->window()->content();
      tick = std::min(tick, std::chrono::duration<double>(Clock::now() - start).count());
      // Counted after the clock is read. The group header rows are included, so the number can
      // exceed the number of transfers.
      rows = content.find("TransfersUploadsTable")->children.size() +
             content.find("TransfersDownloadsTable")->children.size();
    }
    controller->window()->close();
  };
  kpui::Application::shared().setDelegate(launch);
  char name[] = "transfers_bench";
  char* args[] = {name};
  kpui::Application::shared().run(1, args);
  // Stopping comes first because join() waits for serve() to return; the folder with the socket
  // goes last.
  server->stop();
  serving.join();
  std::filesystem::remove_all(folder);

  std::printf("transfers %d, rows drawn %zu\n", transfers, rows);
  std::printf("raw calls (fileTransfers + networkActivity): %.2f ms\n", raw * 1e3);
  std::printf("tick (calls, model, rows, window tree):      %.2f ms\n", tick * 1e3);
  // The tick is in seconds and the period is one second, so 0.05 s prints as 5.0%.
  std::printf("ratio tick/raw: %.2f; share of the 1 s period: %.1f%%\n", tick / raw, tick * 100.0);
  return 0;
}
