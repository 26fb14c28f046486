/*
 * Exercises URL sessions from end to end against a loopback HTTP server and local files. The
 * fixture gives each test its own folders, server and serial completion queue; load() runs a data
 * task and blocks for its result, while startDownload() returns a task and a future so that a test
 * can act during the transfer. Where a check depends on work done after a handler returns, the
 * test first drains the queue with an empty sync() block.
 */
#include "platform/net/urlsession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "platform/foundation/paths.h"
#include "platform/net/nettestsupport.h"
#include "platform/net/reachability.h"
#include "testing/support/testsupport.h"

namespace kiv::platform::net {
namespace {

using kiv::test::LoopbackHttpServer;

struct DataResult {
  std::string body;
  std::optional<UrlResponse> response;
  std::optional<UrlError> error;
};

// What a download handler saw, recorded while it ran, because the file is removed as soon as the
// handler returns.
struct DownloadResult {
  std::string contents;  // read inside the completion
  bool existed = false;
  std::filesystem::path location;
  std::optional<UrlResponse> response;
  std::optional<UrlError> error;
};

class UrlSessionTest : public ::testing::Test {
 protected:
  // Downloads go to a folder of the test's own so that leftovers() can inspect it, and both
  // time-outs are far below the defaults so that a stuck transfer ends with an error.
  UrlSessionConfiguration configuration() {
    UrlSessionConfiguration c;
    c.temporaryFolder = temp_.path();
    c.requestTimeout = std::chrono::seconds(10);
    c.resourceTimeout = std::chrono::seconds(20);
    return c;
  }

  DataResult load(UrlSession& session, UrlRequest request) {
    std::promise<DataResult> done;
    auto task = session.dataTask(std::move(request), [&](std::string body, auto response, auto error) {
      done.set_value({std::move(body), std::move(response), std::move(error)});
    });
    EXPECT_TRUE(task);
    // Without a task no completion will ever come, so waiting would hang.
    if (!task) {
      return {};
    }
    task->resume();
    // The future may be taken after resume(): a value set earlier is kept in the promise's shared
    // state.
    auto future = done.get_future();
    EXPECT_EQ(future.wait_for(kiv::test::kWaitTimeout), std::future_status::ready);
    return future.get();
  }

  std::pair<std::shared_ptr<UrlSessionTask>, std::future<DownloadResult>> startDownload(UrlSession& session,
                                                                                        std::string url) {
    // Shared because the completion runs after this function has returned, and because
    // std::function needs a copyable callable while a promise can only be moved.
    auto done = std::make_shared<std::promise<DownloadResult>>();
    auto future = done->get_future();
    auto task = session.downloadTask(
        {std::move(url), {}}, [done](const std::filesystem::path& location, auto response, auto error) {
          DownloadResult r;
          r.location = location;
          // An empty location means the download failed. Existence is checked here, inside the
          // handler, where the file must still be present.
          r.existed = !location.empty() && std::filesystem::exists(location);
          if (r.existed) {
            r.contents = kiv::test::readFile(location);
          }
          r.response = std::move(response);
          r.error = std::move(error);
          done->set_value(std::move(r));
        });
    return {task, std::move(future)};
  }

  static DownloadResult await(std::future<DownloadResult>& future) {
    EXPECT_EQ(future.wait_for(kiv::test::kWaitTimeout), std::future_status::ready);
    return future.get();
  }

  // Whatever remains in the download folder; an empty result means each temporary file was removed
  // or moved away.
  std::vector<std::filesystem::path> leftovers() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(temp_.path())) {
      found.push_back(entry.path());
    }
    return found;
  }

  kiv::test::ScopedHome home_;
  kiv::test::TempDir temp_;
  // Source files live apart from temp_, so they never show up in leftovers().
  kiv::test::TempDir files_;
  LoopbackHttpServer server_;
  std::shared_ptr<dispatch::Queue> queue_ = dispatch::Queue::serial("urlsession-test");
};

TEST_F(UrlSessionTest, DataTasksGiveTheBodyStatusOrError) {
  std::ofstream(files_ / "manifest.json") << "{\"mac\":{}}";
  server_.route("/hello", {.body = "hello"});
  // Declares 100 bytes but holds 10, so the transfer breaks off early and the 10 received bytes
  // must not reach the caller.
  server_.route("/short", {.body = "0123456789", .declaredLength = 100});
  server_.route("/to-file",
                {.status = 302, .headers = {{"Location", "file://" + (files_ / "manifest.json").string()}}});
  server_.route("/redirect", {.status = 302, .headers = {{"Location", server_.url("/hello")}}});
  // With the limit of 1024 set below, this body is too long by its declared length, while the next
  // one declares none and has to be caught by counting the bytes as they arrive.
  server_.route("/big", {.body = std::string(2048, 'x')});
  server_.route("/big-undeclared", {.body = std::string(2048, 'x'), .closeDelimited = true});

  // A row with an error expects that code and an empty body. Its status is not compared; only rows
  // without an error check it.
  struct Case {
    std::string url;
    long status;
    std::string body;
    std::optional<std::int64_t> error;
  };
  const std::vector<Case> cases = {
      {server_.url("/hello"), 200, "hello", std::nullopt},
      // A missing page is a body like any other; the caller judges it.
      {server_.url("/nothing"), 404, "<html><body>Not Found</body></html>", std::nullopt},
      {server_.url("/redirect"), 200, "hello", std::nullopt},
      {"file://" + (files_ / "manifest.json").string(), 0, "{\"mac\":{}}", std::nullopt},
      {"file://" + (files_ / "absent.json").string(), 0, "", kUrlErrorFileDoesNotExist},
      {server_.url("/short"), 200, "", kUrlErrorNetworkConnectionLost},
      // A server never sends a caller to a local file.
      {server_.url("/to-file"), 302, "", kUrlErrorUnsupportedUrl},
      {server_.url("/big"), 200, "", kUrlErrorDataLengthExceedsMaximum},
      {server_.url("/big-undeclared"), 200, "", kUrlErrorDataLengthExceedsMaximum},
      // Refused; on a machine without a default route that reads as being offline.
      {"http://127.0.0.1:1/closed", 0, "",
       Reachability::forInternetConnection()->isReachable() ? kUrlErrorCannotConnectToHost
                                                            : kUrlErrorNotConnectedToInternet},
  };
  auto config = configuration();
  config.maxDataBytes = 1024;
  // One session serves all rows, so each load also shows that the failures before it left the
  // session usable.
  UrlSession session(config, queue_);
  for (const auto& c : cases) {
    const auto result = load(session, {c.url, {}});
    EXPECT_EQ(result.body, c.body) << c.url;
    if (c.error) {
      ASSERT_TRUE(result.error) << c.url;
      EXPECT_EQ(result.error->code, *c.error) << c.url << ": " << result.error->description;
    } else {
      // The description is read only when the check fails, and in that case the error is present.
      EXPECT_FALSE(result.error) << c.url << ": " << result.error->description;
      ASSERT_TRUE(result.response) << c.url;
      EXPECT_EQ(result.response->statusCode, c.status) << c.url;
    }
  }
  // Neither task is made: ftp is not a scheme the session loads, and the second string has no
  // "://" at all.
  EXPECT_FALSE(session.dataTask({"ftp://127.0.0.1/x", {}}, [](auto, auto, auto) {}));
  EXPECT_FALSE(session.dataTask({"no url", {}}, [](auto, auto, auto) {}));
}

TEST_F(UrlSessionTest, SendsTheRequestHeaders) {
  server_.route("/ua", {.body = "ok"});
  UrlSession session(configuration(), queue_);
  EXPECT_FALSE(
      load(session, {server_.url("/ua"), {{"User-Agent", "Kiv/1.2;Darwin/15.0.0;i386/64bit"}}}).error);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("user-agent"), "Kiv/1.2;Darwin/15.0.0;i386/64bit");
  // A header that would start another line is refused, not sent.
  const auto result = load(session, {server_.url("/ua"), {{"X-A", "b\r\nX-Injected: 1"}}});
  ASSERT_TRUE(result.error);
  // Still one request, the one from the first load: the second task failed before it connected.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(UrlSessionTest, DownloadsIntoATemporaryFileRemovedAfterTheHandler) {
  // The payload is 3 MiB, 3,145,728 bytes, so that it arrives in many chunks. The bytes run 0, 7,
  // 14 and so on modulo 256 and repeat every 256 bytes, so a chunk out of place by any other
  // distance changes the contents.
  std::string payload(3 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<char>(i * 7);
  }
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // server is told of it.
  std::ofstream(files_ / "pkg", std::ios::binary) << payload;
  server_.route("/pkg", {.file = files_ / "pkg"});
  UrlSession session(configuration(), queue_);
  auto [task, future] = startDownload(session, server_.url("/pkg"));
  ASSERT_TRUE(task);
  std::atomic<std::uint64_t> lastReported{0};
  // Reports must carry the full declared size and never go backwards. The test does not require
  // one, since a fast transfer may end before any report is due.
  task->setProgressHandler([&](std::uint64_t received, std::int64_t expected) {
    EXPECT_EQ(expected, static_cast<std::int64_t>(payload.size()));
    EXPECT_GE(received, lastReported.load());
    lastReported = received;
  });
  task->resume();
  const auto result = await(future);
  ASSERT_FALSE(result.error) << result.error->description;
  EXPECT_TRUE(result.existed);
  // Compared as a plain condition so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(result.contents == payload);
  EXPECT_EQ(result.location.parent_path(), temp_.path());
  EXPECT_EQ(task->bytesReceived(), payload.size());
  // The handler fulfils the promise before its file is removed. An empty block on the serial queue
  // waits until that earlier block has ended, removal included.
  queue_->sync([] {});
  EXPECT_TRUE(leftovers().empty());

  // A file URL downloads the same way.
  auto [fileTask, fileFuture] = startDownload(session, "file://" + (files_ / "pkg").string());
  fileTask->resume();
  EXPECT_TRUE(await(fileFuture).contents == payload);
}

// Covers three ways to fail under a limit of 4096: a declared 8192 bytes, an undeclared 8192, and
// 100 bytes sent of a declared 4096. The last is exactly at the limit, so it passes the size check
// and fails as a lost connection.
TEST_F(UrlSessionTest, AFailedDownloadLeavesNoFile) {
  server_.route("/large", {.body = std::string(8192, 'y')});
  server_.route("/large-undeclared", {.body = std::string(8192, 'y'), .closeDelimited = true});
  server_.route("/short", {.body = std::string(100, 'y'), .declaredLength = 4096});
  auto config = configuration();
  config.maxDownloadBytes = 4096;
  UrlSession session(config, queue_);
  for (const auto& [path, code] : std::vector<std::pair<std::string, std::int64_t>>{
           {"/large", kUrlErrorDataLengthExceedsMaximum},
           {"/large-undeclared", kUrlErrorDataLengthExceedsMaximum},
           {"/short", kUrlErrorNetworkConnectionLost}}) {
    auto [task, future] = startDownload(session, server_.url(path));
    task->resume();
    const auto result = await(future);
    ASSERT_TRUE(result.error) << path;
    EXPECT_EQ(result.error->code, code) << path;
    EXPECT_TRUE(result.location.empty()) << path;
  }
  // Needs no sync() first: a failed download removes its file before its completion is handed to
  // the queue.
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(UrlSessionTest, CancelAndTimeOutEndTheTaskOnce) {
  // The server stops after 10 of 1000 bytes, which leaves the transfer open until something else
  // ends it.
  server_.route("/stall", {.body = std::string(1000, 'z'), .stallAfter = 10});
  auto config = configuration();
  UrlSession session(config, queue_);

  // Cancelled before it starts.
  std::atomic<int> calls{0};
  auto idle = session.dataTask({server_.url("/stall"), {}}, [&](auto, auto, std::optional<UrlError> error) {
    EXPECT_EQ(error->code, kUrlErrorCancelled);
    ++calls;
  });
  // The first cancel() completes the task, so neither the resume() nor the second cancel() may
  // start it or call the handler again.
  idle->cancel();
  idle->resume();
  idle->cancel();

  // Cancelled while the body arrives.
  auto [task, future] = startDownload(session, server_.url("/stall"));
  task->resume();
  // Waiting for the 10 bytes makes sure the cancellation hits a transfer in progress, with a
  // temporary file already written. The task is copied into the capture under its own name because
  // it is a structured binding.
  ASSERT_TRUE(kiv::test::waitUntil([task = task] { return task->bytesReceived() == 10; }));
  task->cancel();
  task->cancel();
  const auto cancelled = await(future);
  ASSERT_TRUE(cancelled.error);
  EXPECT_EQ(cancelled.error->code, kUrlErrorCancelled);

  // No byte for the request time-out, and a whole transfer longer than the resource time-out.
  for (const auto& [request, resource] : std::vector<std::pair<int, int>>{{1000, 20000}, {20000, 1500}}) {
    config.requestTimeout = std::chrono::milliseconds(request);
    config.resourceTimeout = std::chrono::milliseconds(resource);
    UrlSession bounded(config, queue_);
    const auto start = std::chrono::steady_clock::now();
    const auto result = load(bounded, {server_.url("/stall"), {}});
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, kUrlErrorTimedOut);
    // Well before the other bound (20 s) would have ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
  }
  // Lets queued completions run first, so a second call of the idle task's handler would be
  // counted below.
  queue_->sync([] {});
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(UrlSessionTest, InvalidatingCancelsRunningTasksAndRefusesNewOnes) {
  server_.route("/stall", {.body = std::string(1000, 'z'), .stallAfter = 10});
  // Declared outside the block so that the result can be awaited after the session is gone.
  std::future<DownloadResult> running;
  {
    UrlSession session(configuration(), queue_);
    auto [task, future] = startDownload(session, server_.url("/stall"));
    task->resume();
    running = std::move(future);
    ASSERT_TRUE(kiv::test::waitUntil([task = task] { return task->bytesReceived() == 10; }));
    // The block's end then destroys the session, which waits for the transfer thread; by that time
    // the cancelled completion has been handed to queue_, which outlives the session.
    session.invalidateAndCancel();
    EXPECT_FALSE(session.dataTask({server_.url("/stall"), {}}, [](auto, auto, auto) {}));
  }
  const auto result = await(running);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, kUrlErrorCancelled);

  // A task that outlives its session completes when resumed.
  std::shared_ptr<UrlSessionTask> orphan;
  std::promise<std::int64_t> code;
  {
    UrlSession session(configuration(), queue_);
    orphan = session.dataTask({server_.url("/stall"), {}}, [&](auto, auto, std::optional<UrlError> error) {
      // An unexpected success would give 0, which differs from the code checked below.
      code.set_value(error ? error->code : 0);
    });
  }
  // The session's engine no longer exists, so resume() cannot start a transfer and completes the
  // task as cancelled through the Deliver function the task kept.
  orphan->resume();
  EXPECT_EQ(code.get_future().get(), kUrlErrorCancelled);
}

TEST_F(UrlSessionTest, OfflineFailsNetworkTasksWithoutConnecting) {
  server_.route("/hello", {.body = "hello"});
  std::filesystem::create_directories(sysPath("/etc/kiv"));
  // The stream closes at the end of the statement, so the setting is on disk before the first task
  // is resumed.
  std::ofstream(sysPath("/etc/kiv/network")) << "offline\n";
  std::ofstream(files_ / "local") << "local";
  UrlSession session(configuration(), queue_);
  const auto result = load(session, {server_.url("/hello"), {}});
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, kUrlErrorNotConnectedToInternet);
  // The failure came from resume() itself, so the server saw no request.
  EXPECT_TRUE(server_.requests().empty());
  // Files are no network.
  EXPECT_EQ(load(session, {"file://" + (files_ / "local").string(), {}}).body, "local");
  // Opening the stream truncates the old text. The same session then loads the page, as the
  // setting is looked up at each resume() and not kept from the session's creation.
  std::ofstream(sysPath("/etc/kiv/network")) << "online\n";
  EXPECT_EQ(load(session, {server_.url("/hello"), {}}).body, "hello");
}

}  // namespace
}  // namespace kiv::platform::net
