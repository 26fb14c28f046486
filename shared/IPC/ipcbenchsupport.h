// Measuring aids of the IPC benchmark programs: the raw limit of a plain Unix-domain socket (a copy
// and a one-byte round trip), the alternating best-of-rounds loop and the printed ratios.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace detail

// The raw limit: a plain socket server in a thread. Each connection starts with a mode byte: 'c'
// reads `copyBytes` into a reused buffer and answers one byte, 'p' echoes single bytes until the
// end of the stream, 'q' ends the server.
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

  // Connecting counts: a channel's copy includes its set-up too.
  double copySeconds(std::size_t chunks) {
    const std::string chunk(kChunk, 'x');
    return seconds([&] {
      int fd = detail::connectTo(path_);
      detail::writeAll(fd, "c", 1);
      for (std::size_t i = 0; i < chunks; ++i) {
        detail::writeAll(fd, chunk.data(), chunk.size());
      }
      char ack;
      detail::readSome(fd, &ack, 1);
      ::close(fd);
    });
  }

  double pingPongSeconds(int trips) {
    int fd = detail::connectTo(path_);
    detail::writeAll(fd, "p", 1);
    const double result = seconds([&] {
      char byte = 'p';
      for (int i = 0; i < trips; ++i) {
        detail::writeAll(fd, &byte, 1);
        detail::readSome(fd, &byte, 1);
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
          left -= detail::readSome(fd, buffer.data(), std::min(left, buffer.size()));
        }
        detail::writeAll(fd, "k", 1);
      } else {
        char byte;
        while (detail::readSome(fd, &byte, 1) == 1) {
          detail::writeAll(fd, &byte, 1);
        }
      }
      ::close(fd);
    }
  }

  std::string path_;
  int listener_;
  std::thread thread_;
};

// The best round of each side, in seconds.
struct Timings {
  double rawCopy = 1e300;
  double rawPing = 1e300;
  double copy = 1e300;
  double call = 1e300;
};

// Runs kRounds rounds. Rounds alternate between the raw socket and the measured channel so that
// load from elsewhere hits both alike: `copy` sends `megabytes` chunks of kChunk bytes and returns
// once all were handled, `call` makes `trips` small two-way calls.
inline Timings measureRounds(RawServer& raw, std::size_t megabytes, int trips,
                             const std::function<void()>& copy, const std::function<void()>& call) {
  Timings best;
  for (int round = 0; round < kRounds; ++round) {
    best.rawCopy = std::min(best.rawCopy, raw.copySeconds(megabytes));
    best.copy = std::min(best.copy, seconds(copy));
    best.rawPing = std::min(best.rawPing, raw.pingPongSeconds(trips));
    best.call = std::min(best.call, seconds(call));
  }
  return best;
}

// Prints both figures and their ratios; `copyName` and `callName` name the measured sides.
inline void printRatios(const char* copyName, const char* callName, std::size_t megabytes, int trips,
                        const Timings& best) {
  const double mib = static_cast<double>(megabytes);
  std::printf("data path: raw copy %.0f MiB/s, %s %.0f MiB/s, ratio %.2f (target >= 0.5)\n",
              mib / best.rawCopy, copyName, mib / best.copy, best.rawCopy / best.copy);
  std::printf("round trip: raw ping-pong %.2f us, %s %.2f us, ratio %.2f (target <= 2)\n",
              best.rawPing / trips * 1e6, callName, best.call / trips * 1e6, best.call / best.rawPing);
}

}  // namespace kiv::ipc::bench
