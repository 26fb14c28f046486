// Measuring aids of the IPC benchmark programs: the raw limit of a plain Unix-domain socket (a copy
// of whole chunks and a round trip of a small call's bytes), the sync application's window of
// one-way chunks, the alternating best-of-rounds loop and the printed ratios.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <thrift/server/TSimpleServer.h>
#include <thrift/transport/TBufferTransports.h>

#include "SyncToTarnel.h"
#include "TarnelToSync.h"
#include "shared/IPC/ipctransport.h"
#include "shared/IPC/serverthread.h"

namespace kiv::ipc::bench {

using Clock = std::chrono::steady_clock;
inline constexpr std::size_t kChunk = 1 << 20;
inline constexpr int kRounds = 5;

inline double seconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A fresh folder "/tmp/<prefix>-XXXXXX"; a benchmark that cannot have one ends with status 1.
inline std::filesystem::path makeTempFolder(const std::string& prefix) {
  std::string folderTemplate = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(folderTemplate.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return folderTemplate;
}

namespace detail {

inline sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

inline int listenAt(const std::string& path) {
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

inline int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = addressOf(path);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    std::perror("raw connect");
    std::exit(1);
  }
  return fd;
}

inline void writeAll(int fd, const char* data, std::size_t size) {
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
inline std::size_t readSome(int fd, char* data, std::size_t size) {
  ssize_t n = ::recv(fd, data, size, 0);
  if (n < 0) {
    std::perror("raw recv");
    std::exit(1);
  }
  return static_cast<std::size_t>(n);
}

// False at the end of the stream before the first byte.
inline bool readFully(int fd, char* data, std::size_t size) {
  for (std::size_t filled = 0; filled < size;) {
    const std::size_t n = readSome(fd, data + filled, size - filled);
    if (n == 0) {
      if (filled == 0) {
        return false;
      }
      std::fprintf(stderr, "raw recv: the stream ended inside a message\n");
      std::exit(1);
    }
    filled += n;
  }
  return true;
}

}  // namespace detail

// The bytes of a small two-way call on the wire, each way: what the raw round trip moves instead.
struct CallBytes {
  std::uint32_t request = 1;
  std::uint32_t reply = 1;
};

// The bytes of `onlineStatus`, the small call the benchmarks make, and of its reply.
inline CallBytes onlineStatusBytes() {
  auto memory = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  auto protocol = createProtocolFactory()->getProtocol(memory);
  kiv::SyncToTarnelClient(protocol).send_onlineStatus(kiv::OnlineStatus::ONLINE);
  CallBytes bytes;
  bytes.request = memory->available_read();
  memory->resetBuffer();
  protocol->writeMessageBegin("onlineStatus", apache::thrift::protocol::T_REPLY, 0);
  kiv::SyncToTarnel_onlineStatus_result().write(protocol.get());
  protocol->writeMessageEnd();
  bytes.reply = memory->available_read();
  return bytes;
}

// The raw limit: a plain socket server in a thread. Each connection starts with a mode byte: 'c'
// reads `copyBytes` as chunks of kChunk bytes, each whole in a reused buffer before the next, as a
// receiver that is handed chunks must hold them, and answers one byte; 's' reads them as they come
// into the start of that buffer, so that the bytes land in the same few cache-hot pages, a speed no
// receiver of whole chunks can have (printed beside, for reference); 'p' takes the sizes of a
// request and a reply and answers each request whole with a reply whole until the end of the
// stream, 'q' ends the server.
class RawServer {
 public:
  RawServer(const std::string& path, std::size_t copyBytes)
      : path_(path), listener_(detail::listenAt(path)), thread_([this, copyBytes] { serve(copyBytes); }) {}
  ~RawServer() {
    int fd = detail::connectTo(path_);
    detail::writeAll(fd, "q", 1);
    ::close(fd);
    thread_.join();
    ::close(listener_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  // Connecting counts: a channel's copy includes its set-up too. `streamed`: mode 's'.
  double copySeconds(std::size_t chunks, bool streamed = false) {
    const std::string chunk(kChunk, 'x');
    return seconds([&] {
      int fd = detail::connectTo(path_);
      detail::writeAll(fd, streamed ? "s" : "c", 1);
      for (std::size_t i = 0; i < chunks; ++i) {
        detail::writeAll(fd, chunk.data(), chunk.size());
      }
      char ack;
      detail::readSome(fd, &ack, 1);
      ::close(fd);
    });
  }

  // Round trips that move the bytes of a call and of its reply.
  double pingPongSeconds(int trips, CallBytes bytes) {
    int fd = detail::connectTo(path_);
    char header[1 + sizeof bytes] = {'p'};
    std::memcpy(header + 1, &bytes, sizeof bytes);
    detail::writeAll(fd, header, sizeof header);
    std::string request(bytes.request, 'p');
    std::string reply(bytes.reply, '\0');
    const double result = seconds([&] {
      for (int i = 0; i < trips; ++i) {
        detail::writeAll(fd, request.data(), request.size());
        if (!detail::readFully(fd, reply.data(), reply.size())) {
          std::fprintf(stderr, "raw recv: the server ended the stream\n");
          std::exit(1);
        }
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
      detail::readSome(fd, &mode, 1);
      if (mode == 'q') {
        ::close(fd);
        return;
      }
      if (mode == 'c') {
        for (std::size_t left = copyBytes; left > 0;) {
          const std::size_t chunk = std::min(left, buffer.size());
          for (std::size_t filled = 0; filled < chunk;) {
            filled += detail::readSome(fd, buffer.data() + filled, chunk - filled);
          }
          left -= chunk;
        }
        detail::writeAll(fd, "k", 1);
      } else if (mode == 's') {
        for (std::size_t left = copyBytes; left > 0;) {
          left -= detail::readSome(fd, buffer.data(), std::min(left, buffer.size()));
        }
        detail::writeAll(fd, "k", 1);
      } else {
        CallBytes bytes;
        if (detail::readFully(fd, reinterpret_cast<char*>(&bytes), sizeof bytes)) {
          std::string request(bytes.request, '\0');
          const std::string reply(bytes.reply, 'r');
          while (detail::readFully(fd, request.data(), request.size())) {
            detail::writeAll(fd, reply.data(), reply.size());
          }
        }
      }
      ::close(fd);
    }
  }

  std::string path_;
  int listener_;
  std::thread thread_;
};

// How many one-way chunks the sync application sends ahead of the engine's acknowledgements, as
// our stand-in does.
inline constexpr std::uint64_t kChunkWindow = 8;

// The sending side of a window of one-way chunks: acknowledge() from the thread that receives the
// acknowledgements, the rest from the sending thread.
class AckWindow {
 public:
  void acknowledge() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++acknowledged_;
    changed_.notify_all();
  }
  // Waits until the next chunk fits into the window, and counts it as sent.
  void awaitRoom() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return sent_ - acknowledged_ < kChunkWindow; });
    ++sent_;
  }
  // Waits until every chunk sent is acknowledged.
  void awaitAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return acknowledged_ == sent_; });
  }
  std::uint64_t acknowledged() {
    std::lock_guard<std::mutex> lock(mutex_);
    return acknowledged_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t sent_ = 0;
  std::uint64_t acknowledged_ = 0;
};

// The sync application's TarnelToSync server in a benchmark: serves on its own thread from
// construction to destruction and counts the engine's chunk acknowledgements into `window`.
class AckServer {
 public:
  AckServer(const std::string& path, AckWindow& window)
      : serving_(std::make_shared<apache::thrift::server::TSimpleServer>(
                     std::make_shared<kiv::TarnelToSyncProcessor>(std::make_shared<Counter>(window)),
                     createServerTransport(path), createTransportFactory(), createProtocolFactory()),
                 "AckServer") {}
  AckServer(const AckServer&) = delete;
  AckServer& operator=(const AckServer&) = delete;

 private:
  class Counter : public kiv::TarnelToSyncNull {
   public:
    explicit Counter(AckWindow& window) : window_(window) {}
    void reportSendFileDataAsyncStatus(const int64_t, const kiv::SendFileDataAsyncStatus&) override {
      window_.acknowledge();
    }

   private:
    AckWindow& window_;
  };

  ServerThread serving_;
};

// The best round of each side, in seconds; the round trips as seconds for `trips` of them.
struct Timings {
  double rawCopy = 1e300;
  double rawStream = 1e300;
  double rawPing = 1e300;
  double copy = 1e300;
  double call = 1e300;
  double windowed = 1e300;  // only when measured
  CallBytes callBytes;      // what each raw round trip moved
};

// A round's small calls are timed in this many slices, each raw slice next to a channel slice: a
// burst of load from elsewhere (a preempted thread costs more than a whole call) then spoils a
// slice of each side instead of a whole round of one, and the best slices compare like with like.
inline constexpr int kCallSlices = 10;

// Runs kRounds rounds. Rounds alternate between the raw socket and the measured channel so that
// load from elsewhere hits both alike: `copy` sends `megabytes` chunks of kChunk bytes and returns
// once all were handled, `call(n)` makes n small two-way calls (`trips` a round), and `windowed`,
// when given, sends the chunks as `copy` does in another way. The raw round trips move the bytes
// of `onlineStatus` and its reply, the call the benchmarks make.
inline Timings measureRounds(RawServer& raw, std::size_t megabytes, int trips,
                             const std::function<void()>& copy, const std::function<void(int)>& call,
                             const std::function<void()>& windowed = {}) {
  Timings best;
  best.callBytes = onlineStatusBytes();
  const int slice = std::max(1, trips / kCallSlices);
  const double perRound = static_cast<double>(trips) / slice;
  for (int round = 0; round < kRounds; ++round) {
    best.rawCopy = std::min(best.rawCopy, raw.copySeconds(megabytes));
    best.rawStream = std::min(best.rawStream, raw.copySeconds(megabytes, true));
    best.copy = std::min(best.copy, seconds(copy));
    if (windowed) {
      best.windowed = std::min(best.windowed, seconds(windowed));
    }
    for (int done = 0; done < trips; done += slice) {
      best.rawPing = std::min(best.rawPing, raw.pingPongSeconds(slice, best.callBytes) * perRound);
      best.call = std::min(best.call, seconds([&] { call(slice); }) * perRound);
    }
  }
  return best;
}

// " (target >= 0.85, met)": the target and whether `ratio` meets it.
inline std::string verdict(double ratio, const char* comparison, double target) {
  const bool met = comparison[0] == '>' ? ratio >= target : ratio <= target;
  char text[64];
  std::snprintf(text, sizeof text, " (target %s %.2f, %s)", comparison, target, met ? "met" : "NOT met");
  return text;
}

// The targets of the channel: data at least this share of a raw copy, a small call at most this
// multiple of a raw round trip.
inline constexpr double kCopyTarget = 0.85;
inline constexpr double kCallTarget = 1.1;

// Prints the figures and their ratios; `copyName`, `windowedName` and `callName` name the
// measured sides. The data target applies to the windowed copy when there is one, else to the copy.
inline void printRatios(const char* copyName, const char* callName, std::size_t megabytes, int trips,
                        const Timings& best, const char* windowedName = nullptr) {
  const double mib = static_cast<double>(megabytes);
  const double copyRatio = best.rawCopy / best.copy;
  const double callRatio = best.call / best.rawPing;
  std::printf("data path: raw copy %.0f MiB/s, %s %.0f MiB/s, ratio %.2f%s\n", mib / best.rawCopy, copyName,
              mib / best.copy, copyRatio, windowedName ? "" : verdict(copyRatio, ">=", kCopyTarget).c_str());
  if (windowedName) {
    const double windowedRatio = best.rawCopy / best.windowed;
    std::printf("data path: raw copy %.0f MiB/s, %s %.0f MiB/s, ratio %.2f%s\n", mib / best.rawCopy,
                windowedName, mib / best.windowed, windowedRatio,
                verdict(windowedRatio, ">=", kCopyTarget).c_str());
  }
  const double fastest = best.windowed < best.copy ? best.windowed : best.copy;
  std::printf(
      "data path, for reference: raw copy streamed into cache-hot pages %.0f MiB/s, the fastest "
      "channel copy %.2f of it\n",
      mib / best.rawStream, best.rawStream / fastest);
  std::printf("round trip: raw ping-pong of %u and %u bytes %.2f us, %s %.2f us, ratio %.2f%s\n",
              best.callBytes.request, best.callBytes.reply, best.rawPing / trips * 1e6, callName,
              best.call / trips * 1e6, callRatio, verdict(callRatio, "<=", kCallTarget).c_str());
}

}  // namespace kiv::ipc::bench
