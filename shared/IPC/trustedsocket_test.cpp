// The client end refuses a server that runs as another user and stays closed, and waits for room in
// a full listen queue instead of taking it for a connection.
#include "shared/IPC/trustedsocket.h"

#include <chrono>
#include <future>

#include <gtest/gtest.h>
#include <thrift/transport/TTransportException.h>

#include "shared/IPC/ipctestsupport.h"
#include "testing/support/testsupport.h"

namespace kiv::ipc {
namespace {

using apache::thrift::transport::TTransportException;
using namespace kiv::ipc::test;

TEST(TrustedSocketTest, RefusesAServerOfAnotherUser) {
  if (!isRoot()) {
    GTEST_SKIP() << "needs root to run a server as another user";
  }
  kiv::test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string path = (dir.path() / ".Drive_TarnelToSync").string();
  const sockaddr_un address = unixAddress(path);
  int ready[2];
  int stop[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(stop), 0);

  // Listens as nobody, reports readiness, accepts, and waits until told to stop.
  pid_t child = startAsNobody([&]() -> int {
    ::close(ready[0]);
    ::close(stop[1]);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(address.sun_path, 0666) != 0 || ::listen(fd, 4) != 0) {
      return 2;
    }
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) {
      return 3;
    }
    int connection = ::accept(fd, nullptr, nullptr);
    (void)connection;
    (void)!::read(stop[0], &byte, 1);
    return 0;
  });
  ::close(ready[1]);
  ::close(stop[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user's server did not start";

  TrustedSocket socket(path);
  socket.setConnTimeout(kTestTimeoutMs);
  try {
    socket.open();
    ADD_FAILURE() << "talked to a server of uid " << kNobody;
  } catch (const TTransportException& e) {
    EXPECT_EQ(e.getType(), TTransportException::NOT_OPEN);
    EXPECT_NE(std::string(e.what()).find("uid " + std::to_string(kNobody)), std::string::npos) << e.what();
  }
  EXPECT_FALSE(socket.isOpen());

  ::close(stop[1]);
  ::close(ready[0]);
  EXPECT_EQ(waitChild(child), 0);
}

// Linux refuses a non-blocking connect to a full queue with EAGAIN and never completes it; taken for
// a connect in progress it left an unconnected socket whose credentials read as uid 4294967295.
TEST(TrustedSocketTest, FullListenQueueTimesOutAndRoomLaterLetsItConnect) {
  kiv::test::TempDir dir;
  const std::string path = (dir.path() / ".Drive_TarnelToSync").string();
  FullListener listener(path);

  constexpr int kTimeoutMs = 300;
  TrustedSocket socket(path);
  socket.setConnTimeout(kTimeoutMs);
  const auto start = std::chrono::steady_clock::now();
  try {
    socket.open();
    ADD_FAILURE() << "connected to a full listen queue";
  } catch (const TTransportException& e) {
    EXPECT_EQ(e.getType(), TTransportException::NOT_OPEN);
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("4294967295"), std::string::npos) << e.what();
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kTimeoutMs));
  EXPECT_FALSE(socket.isOpen());

  // A place that frees up while open() waits is taken.
  socket.setConnTimeout(kTestTimeoutMs);
  auto opened = std::async(std::launch::async, [&] { socket.open(); });
  EXPECT_EQ(opened.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "open() returned while the queue was full";
  listener.acceptOne();
  ASSERT_EQ(opened.wait_for(std::chrono::milliseconds(kTestTimeoutMs)), std::future_status::ready);
  EXPECT_NO_THROW(opened.get());
  EXPECT_TRUE(socket.isOpen());
}

}  // namespace
}  // namespace kiv::ipc
