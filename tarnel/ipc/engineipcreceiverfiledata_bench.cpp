// Measures the road of downloaded bytes into the engine: 1 MiB chunks over the real SyncToTarnel
// channel (EngineIpcManager, the receiver wrapper, the File Provider receiver with the real
// download scheduler, content cache, data file and tarnelfs.db) against the raw limit of the same
// work: a plain Unix-domain socket whose server writes the received bytes to a file in the same
// folder, in the same run. The chunks go as two-way `sendFileData` calls, and as one-way
// `sendFileDataAsync` calls a window ahead of the acknowledgements, which the engine sends back
// through an IpcSender on a TarnelToSync channel, as a sync application downloads. Prints the
// throughputs and their ratios.
//
//   engineipcreceiverfiledata_bench [MiB per round, default 1024] [rounds, default 3]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SyncToTarnel.h"
#include "shared/IPC/ipcbenchsupport.h"
#include "shared/IPC/ipctransport.h"
#include "shared/logging/logger.h"
#include "tarnel/fpe/cache/downloaderimpl.h"
#include "tarnel/ipc/engineipcmanager.h"
#include "tarnel/ipc/fpe/fpeengineipcreceivertestsupport.h"
#include "tarnel/ipc/ipcsenderimpl.h"
#include "tarnel_constants.h"

namespace kiv {
namespace {

namespace bench = ipc::bench;
namespace fs = boost::filesystem;

void check(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::exit(1);
  }
}

// The raw limit: one connection at a time sends `bytes`; the server reads them in chunks and
// writes each at its offset into a fresh file, closes it and answers one byte.
class RawFileServer {
 public:
  RawFileServer(const std::string& socketPath, fs::path filePath, std::uint64_t bytes)
      : socketPath_(socketPath),
        filePath_(std::move(filePath)),
        listener_(bench::detail::listenAt(socketPath)),
        thread_([this, bytes] { serve(bytes); }) {}
  ~RawFileServer() {
    const int fd = bench::detail::connectTo(socketPath_);
    bench::detail::writeAll(fd, "q", 1);
    ::close(fd);
    thread_.join();
    ::close(listener_);
    fs::remove(filePath_);
  }
  RawFileServer(const RawFileServer&) = delete;
  RawFileServer& operator=(const RawFileServer&) = delete;

  // The file goes afterwards, untimed, as the engine's data file does.
  double copySeconds(const std::string& chunk, std::uint64_t chunks) {
    const double taken = bench::seconds([&] {
      const int fd = bench::detail::connectTo(socketPath_);
      bench::detail::writeAll(fd, "c", 1);
      for (std::uint64_t i = 0; i < chunks; ++i) {
        bench::detail::writeAll(fd, chunk.data(), chunk.size());
      }
      char ack = 0;
      bench::detail::readSome(fd, &ack, 1);
      ::close(fd);
    });
    fs::remove(filePath_);
    return taken;
  }

 private:
  void serve(std::uint64_t bytes) {
    std::vector<char> buffer(bench::kChunk);
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      char mode = 0;
      bench::detail::readSome(fd, &mode, 1);
      if (mode != 'c') {
        ::close(fd);
        return;
      }
      const int file = ::open(filePath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      check(file >= 0, "open");
      for (std::uint64_t offset = 0; offset < bytes;) {
        std::size_t filled = 0;
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bytes - offset));
        while (filled < wanted) {
          const std::size_t got = bench::detail::readSome(fd, buffer.data() + filled, wanted - filled);
          check(got > 0, "raw recv");
          filled += got;
        }
        check(
            ::pwrite(file, buffer.data(), filled, static_cast<off_t>(offset)) == static_cast<ssize_t>(filled),
            "pwrite");
        offset += filled;
      }
      ::close(file);
      bench::detail::writeAll(fd, "k", 1);
      ::close(fd);
    }
  }

  std::string socketPath_;
  fs::path filePath_;
  int listener_;
  std::thread thread_;
};

using Engine = test::SchedulingEngine;

}  // namespace
}  // namespace kiv

int main(int argc, char** argv) {
  using namespace kiv;
  namespace fs = boost::filesystem;
  const std::uint64_t chunks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  logging::detail::setEnabledLevel(logging::Level::warning);
  const fs::path root(bench::makeTempFolder("filedatabench").string());
  // The channel's sockets live in the home folder.
  ::setenv("HOME", root.c_str(), 1);

  std::string chunk(bench::kChunk, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    chunk[i] = static_cast<char>(i * 31 + 7);
  }

  double bestRaw = 1e300;
  double bestEngine = 1e300;
  double bestWindowed = 1e300;
  double bestDirect = 1e300;  // the receiver called in-process, without the channel
  bool complete = true;
  {
    Engine engine(root);
    EngineIpcManager manager(engine.ipcSender, engine.engineParts->receiver, "Bench", engine.exitSignal,
                             engine.engineMutex);
    manager.startServer();
    RawFileServer raw((root / "raw.sock").string(), root / "cache" / "raw", chunks * bench::kChunk);

    // The sync application's end.
    ipc::ClientChannel channel = ipc::createClient(
        EngineIpcManager::getFullPipeName("Bench", g_tarnel_constants.SyncToTarnelPipeName));
    channel.transport->open();
    SyncToTarnelClient client(channel.protocol);

    // The engine's acknowledgements go back to the sync application through an IpcSender of its
    // own, as in the engine.
    bench::AckWindow window;
    const std::string ackPath = (root / "acks.sock").string();
    bench::AckServer syncServer(ackPath, window);
    IpcSenderImpl statusSender(engine.exitSignal);
    ipc::ClientChannel statusChannel = ipc::createClient(ackPath);
    statusChannel.transport->open();
    statusSender.addSyncClient(std::make_shared<TarnelToSyncClient>(statusChannel.protocol));
    engine.ipcSender.statusSender = &statusSender;

    // The engine's clock is the tests' manual one; it follows real time here, so that a download
    // stores the progress rows of a download at this speed.
    auto lastTick = std::chrono::steady_clock::now();
    const auto followRealTime = [&] {
      const auto now = std::chrono::steady_clock::now();
      engine.clock.advance(boost::chrono::nanoseconds(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastTick).count()));
      lastTick = now;
    };

    // One download of the whole file, its chunks handed over by `send` and `finish` called once
    // all are; returns the seconds.
    int files = 0;
    const auto download = [&](const std::function<void(std::int64_t, std::uint64_t)>& send,
                              const std::function<void()>& finish = {}) {
      const FSFilePtr file = engine.receiverParts->addFile("big" + std::to_string(files++));
      std::int64_t requestId = 0;
      {
        CheckableMutexLock lock(engine.engineMutex);
        engine.cache->getCacheFilePtr(*file)->invalidateDataAndSetSize(chunks * bench::kChunk);
        requestId = static_cast<std::int64_t>(engine.downloader.scheduleDownload(
            OnDemandScheduleDownloadParams(file->getInodeId(), chunks * bench::kChunk, ItemType::FILE, "")));
      }
      client.reportDownloadStarting(requestId);
      const double taken = bench::seconds([&] {
        for (std::uint64_t i = 0; i < chunks; ++i) {
          followRealTime();
          send(requestId, i * bench::kChunk);
        }
        if (finish) {
          finish();
        }
      });
      CheckableMutexLock lock(engine.engineMutex);
      engine.downloader.removeRequest(static_cast<std::uint64_t>(requestId));
      complete = complete && engine.cache->isCompletelyDownloaded(*file);
      engine.cache->deleteCacheFile(*file);
      return taken;
    };

    FpeEngineIpcReceiver& receiver = *engine.engineParts->receiver;
    for (int round = 0; round < rounds; ++round) {
      bestRaw = std::min(bestRaw, raw.copySeconds(chunk, chunks));
      bestEngine = std::min(bestEngine, download([&](std::int64_t requestId, std::uint64_t offset) {
                              client.sendFileData(requestId, chunk, static_cast<std::int64_t>(offset));
                            }));
      bestWindowed = std::min(bestWindowed, download(
                                                [&](std::int64_t requestId, std::uint64_t offset) {
                                                  window.awaitRoom();
                                                  client.sendFileDataAsync(requestId, chunk,
                                                                           static_cast<std::int64_t>(offset));
                                                },
                                                [&] { window.awaitAll(); }));
      bestDirect = std::min(bestDirect, download([&](std::int64_t requestId, std::uint64_t offset) {
                              receiver.sendFileData(requestId, chunk, static_cast<std::int64_t>(offset));
                            }));
    }
    channel.transport->close();
    engine.ipcSender.statusSender = nullptr;
    statusSender.addSyncClient(nullptr);
    statusChannel.transport->close();
  }
  fs::remove_all(root);
  if (!complete) {
    std::fprintf(stderr, "the engine's cache file is not complete\n");
    return 1;
  }

  const double mib = static_cast<double>(chunks);
  std::printf("%llu MiB in 1 MiB chunks, best of %d rounds\n", static_cast<unsigned long long>(chunks),
              rounds);
  std::printf("raw socket copy + file write:                         %8.1f MiB/s\n", mib / bestRaw);
  std::printf("two-way sendFileData through the engine's server:    %8.1f MiB/s, ratio %.3f\n",
              mib / bestEngine, bestRaw / bestEngine);
  std::printf("sendFileDataAsync, window of %llu, through the server: %8.1f MiB/s, ratio %.3f%s\n",
              static_cast<unsigned long long>(bench::kChunkWindow), mib / bestWindowed,
              bestRaw / bestWindowed,
              bench::verdict(bestRaw / bestWindowed, ">=", bench::kCopyTarget).c_str());
  std::printf("sendFileData called in-process:                      %8.1f MiB/s\n", mib / bestDirect);
  return 0;
}
