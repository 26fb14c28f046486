// Measures the engine's own server set-up for the sync application's channel (ThriftIpcManager,
// SyncToTarnelProcessor, the receiver wrapper) against the raw Unix-domain socket it runs on, in
// the same run: a stream of two-way `sendFileData` calls of 1 MiB chunks into a receiver that
// discards them against a plain copy of the same bytes, and a small two-way call (`onlineStatus`)
// against a one-byte ping-pong. Prints both figures and their ratios.
//
//   syncchannel_bench [megabytes per round, default 1024] [round trips per round, default 20000]
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "SyncToTarnel.h"
#include "shared/IPC/ipctransport.h"
#include "shared/logging/logger.h"
#include "tarnel/exitsignal/exitsignal.h"
#include "tarnel/ipc/baseengineipcreceiver.h"
#include "tarnel/ipc/engineipcreceiverwrapper.h"
#include "tarnel/ipc/thriftipcmanager.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 1 << 20;
constexpr int kRounds = 5;

// Counts the bytes and drops them, as a receiver that writes nowhere.
class DiscardingReceiver : public kiv::BaseEngineIpcReceiver, public kiv::SyncToTarnelNull {
 public:
  void sendFileData(const int64_t, const std::string& data, const int64_t) override { bytes += data.size(); }
  void onlineStatus(const kiv::OnlineStatus::type) override {}
  std::atomic<std::uint64_t> bytes{0};
};

double seconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

int listenAt(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = addressOf(path);
  ::unlink(path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 4) != 0) {
    std::perror("raw listen");
    std::exit(1);
  }
  return fd;
}

int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = addressOf(path);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    std::perror("raw connect");
    std::exit(1);
  }
  return fd;
}

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) {
      std::perror("raw send");
      std::exit(1);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Returns 0 at the end of the stream.
std::size_t readSome(int fd, char* data, std::size_t size) {
  ssize_t n = ::recv(fd, data, size, 0);
  if (n < 0) {
    std::perror("raw recv");
    std::exit(1);
  }
  return static_cast<std::size_t>(n);
}

// The raw limit: a plain socket server in a thread. Each connection starts with a mode byte: 'c'
// reads `copyBytes` into a reused buffer and answers one byte, 'p' echoes single bytes until the
// end of the stream, 'q' ends the server.
class RawServer {
 public:
  RawServer(const std::string& path, std::size_t copyBytes)
      : path_(path), listener_(listenAt(path)), thread_([this, copyBytes] { serve(copyBytes); }) {}
  ~RawServer() {
    int fd = connectTo(path_);
    writeAll(fd, "q", 1);
    ::close(fd);
    thread_.join();
    ::close(listener_);
  }

  double copySeconds(std::size_t chunks) {
    const std::string chunk(kChunk, 'x');
    return seconds([&] {
      int fd = connectTo(path_);
      writeAll(fd, "c", 1);
      for (std::size_t i = 0; i < chunks; ++i) {
        writeAll(fd, chunk.data(), chunk.size());
      }
      char ack;
      readSome(fd, &ack, 1);
      ::close(fd);
    });
  }

  double pingPongSeconds(int trips) {
    int fd = connectTo(path_);
    writeAll(fd, "p", 1);
    const double result = seconds([&] {
      char byte = 'p';
      for (int i = 0; i < trips; ++i) {
        writeAll(fd, &byte, 1);
        readSome(fd, &byte, 1);
      }
    });
    ::close(fd);
    return result;
  }

 private:
  void serve(std::size_t copyBytes) {
    std::vector<char> buffer(kChunk);
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      char mode = 0;
      readSome(fd, &mode, 1);
      if (mode == 'q') {
        ::close(fd);
        return;
      }
      if (mode == 'c') {
        for (std::size_t left = copyBytes; left > 0;) {
          left -= readSome(fd, buffer.data(), std::min(left, buffer.size()));
        }
        writeAll(fd, "k", 1);
      } else {
        char byte;
        while (readSome(fd, &byte, 1) == 1) {
          writeAll(fd, &byte, 1);
        }
      }
      ::close(fd);
    }
  }

  std::string path_;
  int listener_;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int trips = argc > 2 ? std::atoi(argv[2]) : 20000;
  kiv::logging::detail::setEnabledLevel(kiv::logging::Level::warning);
  char folderTemplate[] = "/tmp/syncchannelbench-XXXXXX";
  if (::mkdtemp(folderTemplate) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path folder = folderTemplate;
  const std::string rawPath = (folder / "raw").string();

  // Rounds alternate between the two sides so that load from elsewhere hits both alike; the best
  // round of each side counts.
  double rawCopy = 1e300, rawPing = 1e300, engineCopy = 1e300, engineCall = 1e300;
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
    RawServer raw(rawPath, megabytes * kChunk);

    // The sync application's end.
    kiv::ipc::ClientChannel channel = kiv::ipc::createClient((folder / ".Bench_SyncToTarnel").string());
    channel.transport->open();
    kiv::SyncToTarnelClient client(channel.protocol);
    const std::string chunk(kChunk, 'x');
    for (int round = 0; round < kRounds; ++round) {
      rawCopy = std::min(rawCopy, raw.copySeconds(megabytes));
      engineCopy = std::min(engineCopy, seconds([&] {
                              for (std::size_t i = 0; i < megabytes; ++i) {
                                client.sendFileData(1, chunk, static_cast<int64_t>(i * kChunk));
                              }
                            }));
      rawPing = std::min(rawPing, raw.pingPongSeconds(trips));
      engineCall = std::min(engineCall, seconds([&] {
                              for (int i = 0; i < trips; ++i) {
                                client.onlineStatus(kiv::OnlineStatus::ONLINE);
                              }
                            }));
    }
    channel.transport->close();
    received = receiver->bytes;
  }
  std::filesystem::remove_all(folder);
  if (received != kRounds * megabytes * kChunk) {
    std::fprintf(stderr, "the engine received %llu bytes, not %llu\n",
                 static_cast<unsigned long long>(received),
                 static_cast<unsigned long long>(kRounds * megabytes * kChunk));
    return 1;
  }

  const double mib = static_cast<double>(megabytes);
  std::printf(
      "data path: raw copy %.0f MiB/s, sendFileData 1 MiB chunks through the engine's server %.0f MiB/s, "
      "ratio "
      "%.2f (target >= 0.5)\n",
      mib / rawCopy, mib / engineCopy, rawCopy / engineCopy);
  std::printf("round trip: raw ping-pong %.2f us, onlineStatus call %.2f us, ratio %.2f (target <= 2)\n",
              rawPing / trips * 1e6, engineCall / trips * 1e6, engineCall / rawPing);
  return 0;
}
