/*
 * Tests of the notification center over real sockets in a shared folder, with centers in this
 * process, hand-written client connections and the `kiv-distnotify` program run as a child, at
 * times under another uid. Delivery is asynchronous, so an observer fills an Inbox from a center's
 * thread or a queue, and the test polls its size with waitUntil before it looks inside. That
 * something did not arrive is shown by a later event: a good post that does arrive, or flush(),
 * which returns once the earlier posts of that center are written or given up. The cases that need
 * a second user skip themselves unless they run as root.
 */
#include "platform/distnotify/distnotify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/dispatch/clock.h"
#include "platform/distnotify/message.h"
#include "platform/foundation/plisttestsupport.h"
#include "platform/foundation/socket.h"
#include "platform/foundation/uniquefd.h"
#include "testing/support/testsupport.h"

namespace {

namespace dn = kp::distnotify;
namespace fs = std::filesystem;
using kiv::test::waitUntil;

// runTool uses this number as the group id too.
constexpr uid_t kNobody = 65534;

// What one observer received, read from the test's thread.
struct Inbox {
  // Observers run on a center's receiving thread or on a queue, while the test's thread reads:
  // every access to `received` takes this lock.
  std::mutex mutex;
  std::vector<dn::Notification> received;

  dn::Center::Observer observer() {
    return [this](const dn::Notification& n) {
      std::lock_guard<std::mutex> lock(mutex);
      // Keeps a copy, because the reference is good only for the length of the call.
      received.push_back(n);
    };
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return received.size();
  }
  // Returns a copy, so that the caller holds nothing that a later push_back could move. An index
  // not yet received throws std::out_of_range, hence the wait on size() first.
  dn::Notification at(std::size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return received.at(i);
  }
};

class DistNotifyTest : public ::testing::Test {
 protected:
  DistNotifyTest() {
    // Other users' processes must reach the folder, as they do on a machine.
    ::chmod(home_.platformRoot().c_str(), 0755);
    // defaultFolder() makes a missing folder with mode 1777, so a tool running under another uid
    // can place its own socket there.
    folder_ = dn::Center::defaultFolder();
  }

  // Runs kiv-distnotify with `args` as `uid`; returns its exit status and what it printed.
  std::pair<int, std::string> runTool(uid_t uid, const std::vector<std::string>& args) {
    const std::string program = kiv::test::builtProgram("kiv-distnotify").string();
    // The array holds pointers into `program` and `args`, not copies: both have to stay unchanged
    // until the child has called execv, which also needs the closing null entry.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    // Other threads may be running (centers, std::async), so everything that allocates is done
    // before the fork and the child goes straight to system calls.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      // The group goes first: once the uid is given up, the process may no longer change its gid.
      // Status 126 tells the tests that switching user failed, and 127 that the program could not
      // be started.
      if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) {
        ::_exit(126);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    // Reads to the end of the pipe before waitpid: a child with more output than the pipe holds
    // would otherwise block for ever. The end comes only because the parent has closed its own
    // writing end.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and gives -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
  }

  // Observer sockets in place (one still being set up has a name that starts with ".").
  std::size_t socketCount() {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      // A center binds its socket under a dotted name and renames it after listen, so a socket
      // counted here already takes connections.
      n += entry.is_socket() && entry.path().filename().string()[0] != '.' ? 1 : 0;
    }
    return n;
  }

  kiv::test::ScopedHome home_;
  fs::path folder_;
};

TEST_F(DistNotifyTest, EveryObservingCenterGetsThePostWithItsUserInfo) {
  // Two centers in one process have a socket each, so one post makes two connections.
  dn::Center first(folder_);
  dn::Center second(folder_);
  Inbox a;
  Inbox b;
  Inbox other;
  // Without a queue the observer runs on the receiving thread of `first`; `b` below gets its calls
  // through a serial queue. Both ways have to keep the post order.
  first.addObserver("com.example.ping", nullptr, a.observer());
  const auto queue = kp::dispatch::Queue::serial("test.observer");
  second.addObserver("com.example.ping", queue.get(), b.observer());
  second.addObserver("com.example.other", nullptr, other.observer());
  // The socket is bound under umask 0177, which leaves 0600; only an observer of other users'
  // posts widens it.
  EXPECT_EQ(fs::status(*first.socketPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const kp::Dict info{{"inodeIDs", kp::Array{kp::Value("12"), kp::Value("x")}},
                      {"kivThumbnails", kp::Dict{{"12", kp::Data{{0, 1, 2, 255}}}}},
                      {"isUploaded", true}};
  // This center observes nothing, so it has no socket and no receiving thread, just its queue for
  // posts.
  dn::Center poster(folder_);
  poster.post("com.example.ping", info);
  poster.post("com.example.ping");
  poster.post("com.example.ping", kp::Dict{});
  ASSERT_TRUE(waitUntil([&] { return a.size() == 3 && b.size() == 3; }));
  for (Inbox* inbox : {&a, &b}) {
    EXPECT_EQ(inbox->at(0).userInfo, info);
    EXPECT_EQ(inbox->at(0).senderUid, ::geteuid());
    EXPECT_EQ(inbox->at(0).senderPid, ::getpid());
    EXPECT_FALSE(inbox->at(1).userInfo) << "no user info stays none";
    EXPECT_EQ(inbox->at(2).userInfo, kp::Dict{}) << "an empty one stays empty";
  }
  poster.flush();
  // `other` shares a center with `b`, so these messages did reach its process: the comparison of
  // names has to keep them from it.
  EXPECT_EQ(other.size(), 0u);
}

TEST_F(DistNotifyTest, ARemovedObserverHearsNothingMore) {
  dn::Center center(folder_);
  Inbox kept;
  Inbox removed;
  center.addObserver("n", nullptr, kept.observer());
  const auto token = center.addObserver("n", nullptr, removed.observer());
  // The receiving thread picks the matching registrations when a message is delivered, so one
  // erased before the post cannot be among them.
  center.removeObserver(token);
  center.post("n");
  ASSERT_TRUE(waitUntil([&] { return kept.size() == 1; }));
  EXPECT_EQ(removed.size(), 0u);
}

TEST_F(DistNotifyTest, ADeadObserversSocketIsSkippedAndRemoved) {
  // A socket file whose process is gone: bound, never listening, closed.
  const fs::path dead = folder_ / dn::wire::socketName(::geteuid(), 999999, 7);
  {
    kp::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    const sockaddr_un address = kp::unixAddress(dead.string());
    // Closing the descriptor leaves the file behind, and a connect to it gives ECONNREFUSED, which
    // deliver() takes as the sign of a dead observer. The name carries our own uid, since a plain
    // post passes over other users' sockets.
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  // Files of other forms are no observers' and stay.
  const fs::path stray = folder_ / "README";
  std::fclose(std::fopen(stray.c_str(), "w"));

  dn::Center center(folder_);
  Inbox inbox;
  center.addObserver("n", nullptr, inbox.observer());
  center.post("n");
  ASSERT_TRUE(waitUntil([&] { return inbox.size() == 1; }));
  // The folder is walked in no fixed order, so the inbox may fill before the dead socket's turn
  // comes; flush waits for the whole walk.
  center.flush();
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(stray));
}

// A link in the folder named like an observer's socket never carries a post to where it points.
TEST_F(DistNotifyTest, LinksInTheFolderAreNotFollowed) {
  kiv::test::TempDir elsewhere;
  const fs::path target = elsewhere / "daemon.sock";
  // Non-blocking, so that the accept at the end fails at once when no connection is there instead
  // of hanging the test.
  kp::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
  const sockaddr_un address = kp::unixAddress(target.string());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  // The name carries our uid and so passes the check of the owner; it is lstat, seeing a link and
  // not a socket, that stops the post.
  fs::create_symlink(target, folder_ / dn::wire::socketName(::geteuid(), 1, 2));

  dn::Center center(folder_);
  Inbox inbox;
  center.addObserver("n", nullptr, inbox.observer());
  center.post("n");
  ASSERT_TRUE(waitUntil([&] { return inbox.size() == 1; }));
  center.flush();
  EXPECT_LT(::accept(listener.get(), nullptr, nullptr), 0) << "the post went through the link";
}

// Bytes a peer of our own user may write to an observer's socket; none is delivered and the
// center goes on receiving.
TEST_F(DistNotifyTest, MalformedFramesAreDroppedAndReceivingGoesOn) {
  dn::Center center(folder_);
  Inbox inbox;
  center.addObserver("n", nullptr, inbox.observer());
  // Puts the body's length in front as four bytes, highest first: "hello" becomes 0, 0, 0, 5 and
  // then the five letters.
  auto frame = [](const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           body;
  };
  const std::string valid = dn::wire::encodeFrame({"n", kp::Dict{{"k", kp::Value("v")}}});
  const std::string xml =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>name</key><string>n</string></dict></plist>";
  auto objects = kiv::test::topDictionary({"name", "userInfo"});
  objects.push_back(kiv::test::asciiOf("n"));
  // The dictionary refers to objects by position, key 5 and value 6, so the order of the appends
  // matters: "k" comes right after it and the arrays follow. The explicit length keeps the zero
  // bytes in the string.
  objects.push_back(std::string("\xd1\x00\x05\x00\x06", 5));  // {"k": the arrays}
  objects.push_back(kiv::test::asciiOf("k"));
  kiv::test::appendSharedArrays(objects, 40);
  const std::string bomb = kiv::test::binaryList(objects);
  // The cases fail at different steps of readFrom. The first claims 4294967295 bytes against a
  // limit of 4194304, the truncated one meets the end of the connection early, and the doubled one
  // holds more than 4 + length bytes. The others have a right length and are left to decodeBody.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a length above the limit", std::string("\xff\xff\xff\xff", 4) + "bplist00"},
      {"a truncated frame", valid.substr(0, valid.size() - 3)},
      {"two frames in one connection", valid + valid},
      {"not a property list", frame("hello")},
      {"an XML property list", frame(xml)},
      {"user info that is not a dictionary",
       frame(kp::binaryPlist({{"name", kp::Value("n")}, {"userInfo", kp::Value("text")}}))},
      {"a name that is not UTF-8", frame(kp::binaryPlist({{"name", kp::Value("\xff\xfe")}}))},
      {"no name", frame(kp::binaryPlist({{"userInfo", kp::Dict{}}}))},
      {"user info whose shared arrays expand to 2^40 values", frame(bomb)},
  };
  for (const auto& c : cases) {
    const int fd = kiv::test::rawConnect(center.socketPath()->string());
    ASSERT_GE(fd, 0) << c.what;
    ::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
  // Comes from the same process as the bad connections, so it is delivered only if each of those
  // was discarded and holds nothing back.
  center.post("n");
  ASSERT_TRUE(waitUntil([&] { return inbox.size() == 1; }));
  // `valid` carries a dictionary and would have been delivered earlier, so an empty userInfo in
  // first place rules it out.
  EXPECT_FALSE(inbox.at(0).userInfo) << "only the real post arrived";
}

// A burst of one user's posts comes faster than the center reads: each arrives all the same.
TEST_F(DistNotifyTest, ABurstOfOneUsersPostsAllArrive) {
  dn::Center center(folder_);
  Inbox inbox;
  center.addObserver("n", nullptr, inbox.observer());
  const std::string valid = dn::wire::encodeFrame({"n", kp::Dict{{"k", kp::Value("v")}}});
  // More than the 8 connections one user may have open, yet below the listen backlog of 64, so no
  // connect here meets a full backlog.
  constexpr std::size_t kPosts = 40;
  for (std::size_t i = 0; i < kPosts; ++i) {
    const int fd = kiv::test::rawConnect(center.socketPath()->string());
    ASSERT_GE(fd, 0);
    ::send(fd, valid.data(), valid.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
  // Holds because acceptOne reads a connection at once, which frees its place. Bytes sent before
  // the close can still be read after it.
  EXPECT_TRUE(waitUntil([&] { return inbox.size() == kPosts; }))
      << inbox.size() << " of " << kPosts << " arrived";
}

// A poster's message may be read after that of its next connection: the center accepted the
// first before its bytes were there and the second with its bytes at once. They still arrive in
// post order. On a manual clock, so that no read deadline drops the slow one meanwhile.
TEST_F(DistNotifyTest, APostersMessagesArriveInPostOrderWhateverOrderTheyAreRead) {
  struct ManualTime {
    kp::dispatch::ManualClock clock;
    ManualTime() { kp::dispatch::setClock(&clock); }
    ~ManualTime() { kp::dispatch::setClock(nullptr); }
  } time;
  {
    // The inner block ends the center and its thread while the manual clock is still installed.
    dn::Center center(folder_);
    Inbox inbox;
    center.addObserver("n", nullptr, inbox.observer());
    const std::string first = dn::wire::encodeFrame({"n", kp::Dict{{"i", kp::Value(1)}}});
    const std::string second = dn::wire::encodeFrame({"n", kp::Dict{{"i", kp::Value(2)}}});
    kp::UniqueFd slow(kiv::test::rawConnect(center.socketPath()->string()));
    ASSERT_GE(slow.get(), 0);
    // Three bytes are less than the four of the length, so this connection stays open and waiting.
    ASSERT_EQ(::send(slow.get(), first.data(), 3, MSG_NOSIGNAL), 3);
    kp::UniqueFd quick(kiv::test::rawConnect(center.socketPath()->string()));
    ASSERT_GE(quick.get(), 0);
    ASSERT_EQ(::send(quick.get(), second.data(), second.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(second.size()));
    // The center closes a connection once it has read its message: both are accepted by then.
    char byte;
    // A result of 0 is the center closing its end after reading the second message whole. That
    // message is now held back, since the earlier connection of the same process has none yet.
    ASSERT_EQ(::recv(quick.get(), &byte, 1, 0), 0);
    ASSERT_EQ(::send(slow.get(), first.data() + 3, first.size() - 3, MSG_NOSIGNAL),
              static_cast<ssize_t>(first.size() - 3));
    // Completing the first message releases both: deliverInOrder hands over 1, drops its
    // connection, and finds 2 ready behind it.
    ASSERT_TRUE(waitUntil([&] { return inbox.size() == 2; })) << inbox.size() << " of 2 arrived";
    EXPECT_EQ(inbox.at(0).userInfo, (kp::Dict{{"i", kp::Value(1)}}));
    EXPECT_EQ(inbox.at(1).userInfo, (kp::Dict{{"i", kp::Value(2)}}));
  }
}

TEST_F(DistNotifyTest, PostsRefuseWhatCannotBeSent) {
  // The frame is encoded in post() itself, before anything is queued, so the exceptions reach the
  // caller.
  dn::Center center(folder_);
  EXPECT_THROW(center.post(""), std::invalid_argument);
  EXPECT_THROW(center.post(std::string(dn::kMaxNameBytes + 1, 'n')), std::invalid_argument);
  // The data alone is as large as the limit, so the name and the encoding around it push the
  // message over.
  EXPECT_THROW(center.post("n", kp::Dict{{"big", kp::Data{std::vector<std::uint8_t>(dn::kMaxMessageBytes)}}}),
               std::invalid_argument);
}

// kiv-distnotify as the outside client: wait prints what a post carried, bytes included; a post
// of the tool reaches a center.
TEST_F(DistNotifyTest, TheToolWaitsForAPostAndPostsOne) {
  dn::Center center(folder_);
  // runTool blocks until the tool exits, so it runs on a thread of its own while this one posts.
  std::future<std::pair<int, std::string>> waiting = std::async(std::launch::async, [&] {
    return runTool(::geteuid(), {"wait", "a", "b", "--timeout", "20"});
  });
  // `center` observes nothing yet, so the one socket is the tool's. A post made before it was
  // there would be lost, as nothing stores posts for later observers.
  ASSERT_TRUE(waitUntil([&] { return socketCount() == 1; }));
  center.post("b", kp::Dict{{"bytes", kp::Data{{'h', 'i', '!'}}}, {"flag", false}});
  const auto [status, text] = waiting.get();
  EXPECT_EQ(status, 0);
  const auto json = nlohmann::json::parse(text.substr(text.find('\n') + 1));
  EXPECT_EQ(text.substr(0, text.find('\n')), "listening");
  EXPECT_EQ(json["name"], "b");
  // "aGkh" is the base64 form of the three bytes "hi!"; in the post below, "AAE=" stands for the
  // bytes 0 and 1.
  EXPECT_EQ(json["userInfo"]["bytes"]["$data"], "aGkh");
  EXPECT_EQ(json["userInfo"]["flag"], false);

  Inbox inbox;
  center.addObserver("c", nullptr, inbox.observer());
  EXPECT_EQ(runTool(::geteuid(), {"post", "c", R"({"inodeID": "5", "n": [1, {"$data": "AAE="}]})"}).first, 0);
  ASSERT_TRUE(waitUntil([&] { return inbox.size() == 1; }));
  const kp::Dict expected{{"inodeID", kp::Value("5")}, {"n", kp::Array{kp::Value(1), kp::Data{{0, 1}}}}};
  EXPECT_EQ(inbox.at(0).userInfo, expected);

  // No post of that name comes, so the wait runs out after 0.2 seconds and the tool exits with 1.
  EXPECT_EQ(runTool(::geteuid(), {"wait", "nothing", "--timeout", "0.2"}).first, 1);
}

// Posts stay with their user: another user's post never reaches our observer, and ours reach
// another user's observer only from root and only when asked.
TEST_F(DistNotifyTest, OtherUsersAreReachedOnlyFromRootWhenAsked) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a process as another user";
  }
  dn::Center center(folder_);
  Inbox inbox;
  center.addObserver("n", nullptr, inbox.observer());
  const auto [status, text] = runTool(kNobody, {"post", "n", R"({"from": "nobody"})"});
  ASSERT_NE(status, 126) << "cannot run as another user here";
  // Posting is best-effort: the tool succeeds although no observer gets the message.
  EXPECT_EQ(status, 0);

  std::future<std::pair<int, std::string>> waiting = std::async(std::launch::async, [&] {
    return runTool(kNobody, {"wait", "m", "--timeout", "20"});
  });
  // One socket is the center's own, the other the waiting tool's.
  ASSERT_TRUE(waitUntil([&] { return socketCount() == 2; }));
  // Without kPostToAllSessions the walk passes over the tool's socket, as its name carries another
  // uid.
  center.post("m");
  center.flush();
  center.post("m", kp::Dict{{"to", kp::Value("all")}}, dn::kDeliverImmediately | dn::kPostToAllSessions);
  const auto [waitStatus, waited] = waiting.get();
  EXPECT_EQ(waitStatus, 0);
  // The tool prints the post that ended its wait; had the plain one reached it, there would be no
  // "to" in the text.
  EXPECT_NE(waited.find(R"("to":"all")"), std::string::npos) << waited;
  center.post("n");
  ASSERT_TRUE(waitUntil([&] { return inbox.size() == 1; }));
  EXPECT_FALSE(inbox.at(0).userInfo) << "the other user's post never arrived";
}

// A root observer that asks for them hears other users' posts to all sessions, with the sender's
// uid; the center's other observers still do not.
TEST_F(DistNotifyTest, AnObserverAskingForOtherUsersPostsGetsThemWithTheirUid) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a process as another user";
  }
  dn::Center center(folder_);
  Inbox open, plain;
  center.addObserver("ack", nullptr, plain.observer());
  // The socket was opened owner-only by the line before; this registration widens it to 0666,
  // without which the other user could not connect.
  center.addObserver("ack", nullptr, open.observer(), true);
  // The tool needs the option too, or it would pass over a socket that is not its own user's.
  const auto [status, text] = runTool(kNobody, {"post", "ack", R"({"from": "nobody"})", "--all-sessions"});
  ASSERT_NE(status, 126) << "cannot run as another user here";
  EXPECT_EQ(status, 0) << text;
  ASSERT_TRUE(waitUntil([&] { return open.size() == 1; }));
  EXPECT_EQ(open.at(0).senderUid, kNobody);
  EXPECT_EQ(open.at(0).userInfo, (kp::Dict{{"from", kp::Value("nobody")}}));
  center.post("ack");
  ASSERT_TRUE(waitUntil([&] { return open.size() == 2 && plain.size() == 1; }));
  // Had the other user's post reached `plain`, it would stand first here with that user's uid.
  EXPECT_EQ(plain.at(0).senderUid, ::geteuid());
}

}  // namespace
