// Measures our Thrift transport against the raw Unix-domain socket it runs on, in the same run:
// one-way `sendFileData` of 1 MiB chunks against a plain copy of the same bytes, and a small two-way
// call against a one-byte ping-pong. Prints both figures and their ratios.
//
//   ipc_bench [megabytes per round, default 1024] [round trips per round, default 20000]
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

#include <thrift/server/TSimpleServer.h>

#include "SyncToTarnel.h"
#include "shared/IPC/ipctransport.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 1 << 20;
constexpr int kRounds = 5;

class CountingHandler : public kiv::SyncToTarnelNull {
 public:
  void sendFileDataAsync(const int64_t, const std::string& data, const int64_t) override {
    bytes += data.size();
  }
  void onlineStatus(const kiv::OnlineStatus::type) override {}
  std::atomic<std::uint64_t> bytes{0};
};

// Best of several rounds: the figure least disturbed by the rest of the machine.
double bestSeconds(const std::function<void()>& round) {
  double best = 1e300;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    round();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

int listenAt(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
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
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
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

std::size_t readSome(int fd, char* data, std::size_t size) {
  ssize_t n = ::recv(fd, data, size, 0);
  if (n <= 0) {
    std::perror("raw recv");
    std::exit(1);
  }
  return static_cast<std::size_t>(n);
}

// The same bytes, copied through a plain socket into a reused buffer; one byte acknowledges the end.
double rawCopySeconds(const std::string& path, std::size_t chunks) {
  int listener = listenAt(path);
  std::thread reader([&] {
    std::vector<char> buffer(kChunk);
    for (int round = 0; round < kRounds; ++round) {
      int fd = ::accept(listener, nullptr, nullptr);
      std::size_t left = chunks * kChunk;
      while (left > 0) {
        left -= readSome(fd, buffer.data(), std::min(left, buffer.size()));
      }
      writeAll(fd, "k", 1);
      ::close(fd);
    }
  });
  const std::string chunk(kChunk, 'x');
  const double seconds = bestSeconds([&] {
    int fd = connectTo(path);
    for (std::size_t i = 0; i < chunks; ++i) {
      writeAll(fd, chunk.data(), chunk.size());
    }
    char ack;
    readSome(fd, &ack, 1);
    ::close(fd);
  });
  reader.join();
  ::close(listener);
  return seconds;
}

double rawPingPongSeconds(const std::string& path, int trips) {
  int listener = listenAt(path);
  std::thread echo([&] {
    for (int round = 0; round < kRounds; ++round) {
      int fd = ::accept(listener, nullptr, nullptr);
      char byte;
      for (int i = 0; i < trips; ++i) {
        readSome(fd, &byte, 1);
        writeAll(fd, &byte, 1);
      }
      ::close(fd);
    }
  });
  const double seconds = bestSeconds([&] {
    int fd = connectTo(path);
    char byte = 'p';
    for (int i = 0; i < trips; ++i) {
      writeAll(fd, &byte, 1);
      readSome(fd, &byte, 1);
    }
    ::close(fd);
  });
  echo.join();
  ::close(listener);
  return seconds;
}

struct ThriftServer {
  explicit ThriftServer(const std::string& path) : transport(kiv::ipc::createServerTransport(path)) {
    transport->listen();
    server = std::make_shared<apache::thrift::server::TSimpleServer>(
        std::make_shared<kiv::SyncToTarnelProcessor>(handler), transport, kiv::ipc::createTransportFactory(),
        kiv::ipc::createProtocolFactory());
    thread = std::thread([this] { server->serve(); });
  }
  ~ThriftServer() {
    server->stop();
    thread.join();
  }
  std::shared_ptr<CountingHandler> handler = std::make_shared<CountingHandler>();
  std::shared_ptr<apache::thrift::transport::TServerTransport> transport;
  std::shared_ptr<apache::thrift::server::TSimpleServer> server;
  std::thread thread;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int trips = argc > 2 ? std::atoi(argv[2]) : 20000;
  char folderTemplate[] = "/tmp/ipcbench-XXXXXX";
  if (::mkdtemp(folderTemplate) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path folder = folderTemplate;
  const std::string rawPath = (folder / "raw").string();
  const std::string thriftPath = (folder / ".Bench_SyncToTarnel").string();

  const double rawCopy = rawCopySeconds(rawPath, megabytes);
  const double rawPing = rawPingPongSeconds(rawPath, trips);

  double thriftCopy = 0;
  double thriftCall = 0;
  {
    ThriftServer server(thriftPath);
    kiv::ipc::ClientChannel channel = kiv::ipc::createClient(thriftPath);
    channel.transport->open();
    kiv::SyncToTarnelClient client(channel.protocol);
    const std::string chunk(kChunk, 'x');
    thriftCopy = bestSeconds([&] {
      for (std::size_t i = 0; i < megabytes; ++i) {
        client.sendFileDataAsync(1, chunk, static_cast<int64_t>(i * kChunk));
      }
      client.onlineStatus(kiv::OnlineStatus::ONLINE);  // returns once every chunk was handled
    });
    thriftCall = bestSeconds([&] {
      for (int i = 0; i < trips; ++i) {
        client.onlineStatus(kiv::OnlineStatus::ONLINE);
      }
    });
    if (server.handler->bytes != kRounds * megabytes * kChunk) {
      std::fprintf(stderr, "the server received %llu bytes, not %llu\n",
                   static_cast<unsigned long long>(server.handler->bytes.load()),
                   static_cast<unsigned long long>(kRounds * megabytes * kChunk));
      return 1;
    }
  }
  std::filesystem::remove_all(folder);

  const double mib = static_cast<double>(megabytes);
  std::printf(
      "data path: raw copy %.0f MiB/s, sendFileDataAsync 1 MiB chunks %.0f MiB/s, ratio %.2f (target >= "
      "0.5)\n",
      mib / rawCopy, mib / thriftCopy, rawCopy / thriftCopy);
  std::printf("round trip: raw ping-pong %.2f us, onlineStatus call %.2f us, ratio %.2f (target <= 2)\n",
              rawPing / trips * 1e6, thriftCall / trips * 1e6, thriftCall / rawPing);
  return 0;
}
