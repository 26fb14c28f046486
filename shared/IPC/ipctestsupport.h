// Test helpers of the IPC transport: a SyncToTarnel server on our transport in a thread, clients,
// raw socket writers, a listener with a full queue, and children that run as the unprivileged user
// "nobody".
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TSimpleServer.h>
#include <thrift/transport/TBufferTransports.h>

#include "SyncToTarnel.h"
#include "shared/IPC/ipctransport.h"
#include "shared/IPC/serverthread.h"
#include "testing/support/testsupport.h"

namespace kiv::ipc::test {

inline constexpr uid_t kNobody = 65534;
inline constexpr int kTestTimeoutMs = 20000;

// Counts what reached the handler; the transport tests only care whether calls got through intact.
class RecordingHandler : public kiv::SyncToTarnelNull {
 public:
  void onlineStatus(const kiv::OnlineStatus::type) override { ++onlineStatusCalls; }
  void sendFileData(const int64_t requestId, const std::string& data, const int64_t offset) override {
    std::lock_guard<std::mutex> lock(mutex);
    lastRequestId = requestId;
    lastData = data;
    lastOffset = offset;
    ++fileDataCalls;
  }
  void sendFileDataAsync(const int64_t, const std::string& data, const int64_t) override {
    asyncBytes += data.size();
    ++asyncCalls;
  }
  void reportFileLevelEventsCompleted(const std::vector<int64_t>&) override { ++otherCalls; }
  void engineReady(const kiv::AppInfo&) override { ++otherCalls; }

  std::atomic<int> onlineStatusCalls{0};
  std::atomic<int> fileDataCalls{0};
  std::atomic<int> asyncCalls{0};
  std::atomic<std::uint64_t> asyncBytes{0};
  std::atomic<int> otherCalls{0};
  std::mutex mutex;
  int64_t lastRequestId = 0;
  std::string lastData;
  int64_t lastOffset = 0;
};

// A one-connection-at-a-time server, as the engine's, listening when the constructor returns.
class TestServer {
 public:
  TestServer(
      const std::string& path, std::shared_ptr<RecordingHandler> handler,
      std::shared_ptr<apache::thrift::transport::TTransportFactory> transports = createTransportFactory())
      : handler_(std::move(handler)),
        server_(std::make_shared<apache::thrift::server::TSimpleServer>(
            std::make_shared<kiv::SyncToTarnelProcessor>(handler_), createServerTransport(path), transports,
            createProtocolFactory())),
        serving_(server_, "TestServer") {}
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  void stop() { serving_.stop(); }
  RecordingHandler& handler() { return *handler_; }
  apache::thrift::server::TSimpleServer& server() { return *server_; }

 private:
  std::shared_ptr<RecordingHandler> handler_;
  std::shared_ptr<apache::thrift::server::TSimpleServer> server_;
  ServerThread serving_;
};

// A connected client whose reads fail the test after kTestTimeoutMs instead of hanging it.
struct TestClient {
  explicit TestClient(const std::string& path) : channel(createClient(path)) {
    channel.socket->setRecvTimeout(kTestTimeoutMs);
    channel.transport->open();
    client = std::make_unique<kiv::SyncToTarnelClient>(channel.protocol);
  }
  ClientChannel channel;
  std::unique_ptr<kiv::SyncToTarnelClient> client;
};

// One call message as a client would write it.
inline std::string serializeCall(
    const std::string& method, const std::function<void(apache::thrift::protocol::TProtocol&)>& writeArgs,
    apache::thrift::protocol::TMessageType type = apache::thrift::protocol::T_ONEWAY) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  protocol.writeMessageBegin(method, type, type == apache::thrift::protocol::T_ONEWAY ? 0 : 1);
  writeArgs(protocol);
  protocol.writeMessageEnd();
  return buffer->getBufferAsString();
}

inline std::string fileDataAsyncCall(int64_t requestId, const std::string& data, int64_t offset) {
  return serializeCall("sendFileDataAsync", [&](apache::thrift::protocol::TProtocol& p) {
    kiv::SyncToTarnel_sendFileDataAsync_pargs args;
    args.requestId = &requestId;
    args.data = &data;
    args.offset = &offset;
    args.write(&p);
  });
}

inline sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof(address.sun_path)));
  return address;
}

// A plain socket connected to the path, or -1 (errno kept); safe in a forked child.
using kiv::test::rawConnect;

// Writes everything it can; stops at the first error (the server may close early on purpose).
inline bool writeAllRaw(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A listener that never accepts, with its queue filled by connections that stay pending.
class FullListener {
 public:
  explicit FullListener(const std::string& path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = unixAddress(path);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 0) != 0) {
      ADD_FAILURE() << "cannot listen at " << path << ": " << std::strerror(errno);
      return;
    }
    for (;;) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        pending_.push_back(fd);
        continue;
      }
      const int error = errno;
      ::close(fd);
      EXPECT_EQ(error, EAGAIN) << std::strerror(error);
      break;
    }
  }
  ~FullListener() {
    for (int fd : pending_) {
      ::close(fd);
    }
    ::close(listener_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  // Accepts one pending connection, which makes room for one more.
  void acceptOne() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    pending_.push_back(fd);
  }

 private:
  int listener_ = -1;
  std::vector<int> pending_;
};

enum class ReadOutcome { closed, timedOut };

// Reads and discards until the peer closes (end of file or reset) or the time-out passes.
inline ReadOutcome drainUntilClosed(int fd, int timeoutMs = kTestTimeoutMs) {
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) {
      return ReadOutcome::timedOut;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return ReadOutcome::timedOut;
    }
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return ReadOutcome::closed;
    }
  }
}

inline bool isRoot() {
  return ::geteuid() == 0;
}

// Starts `body` in a forked child running as uid/gid nobody; its return value is the exit status.
// The process has threads, so `body` must stay async-signal-safe: system calls only, no allocation.
inline pid_t startAsNobody(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(120);
    }
    ::_exit(body());
  }
  return pid;
}

// The child's exit status, or -1 when it did not exit normally.
inline int waitChild(pid_t pid) {
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int runAsNobody(const std::function<int()>& body) {
  return waitChild(startAsNobody(body));
}

}  // namespace kiv::ipc::test
