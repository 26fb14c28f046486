/*
 * Sends posts through HttpPostCallback to a loopback server and checks both ends: the requests the
 * server saw and the number the callback gave back. The request list is read before the stalled
 * post, which would otherwise add to the two expected.
 */
#include "autoupdater/mac/KivAutoupdater/aumetrics.h"

#include <gtest/gtest.h>

#include <chrono>

#include "autoupdater/mac/KivAutoupdater/autestsupport.h"
#include "platform/net/nettestsupport.h"

namespace kiv::au {
namespace {

using namespace std::chrono_literals;

TEST(HttpPostCallbackTest, PostsTheBodyWithTheGivenHeadersAndAnswersTheStatus) {
  test::AutoupdaterWorld world;
  test::AutoupdaterWorld::setOnline(true);
  kiv::test::LoopbackHttpServer server;
  server.route("/record", {204, "", {}, {}, {}, false, {}});
  server.route("/stall", {200, "never all of it", {}, {}, {}, false, 2});

  // The null stands where the value of "X-Dangling" would be, so two pairs are sent.
  const char* headers[] = {"Content-Type", "application/json", "X-Batch", "7", "X-Dangling", nullptr};
  EXPECT_EQ(HttpPostCallback(nullptr, server.url("/record").c_str(), "{\"a\":1}", headers), 204);
  EXPECT_EQ(HttpPostCallback(nullptr, server.url("/record").c_str(), "", nullptr), 204);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].headers.at("x-batch"), "7");
  EXPECT_EQ(requests[0].headers.count("x-dangling"), 0u) << "a name without a value ends the walk";
  // {"a":1} is 7 bytes long; the batch header's "7" is a coincidence.
  EXPECT_EQ(requests[0].headers.at("content-length"), "7");
  EXPECT_EQ(requests[0].headers.at("user-agent").rfind("Kiv/2.9.0;Darwin/", 0), 0u);
  EXPECT_EQ(requests[1].headers.at("content-length"), "0");

  // No answer within the wait: 0. Not a URL to post to: 999.
  setHttpPostWaitForTesting(300ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(HttpPostCallback(nullptr, server.url("/stall").c_str(), "x", nullptr), 0);
  // A failed connection would give 0 as well; the elapsed time shows that the wait really ran out.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  // The wait is global to the process, so the default goes back for later tests.
  setHttpPostWaitForTesting(30s);
  EXPECT_EQ(HttpPostCallback(nullptr, nullptr, "x", nullptr), 999);
  EXPECT_EQ(HttpPostCallback(nullptr, "gopher://host/x", "x", nullptr), 999);
}

}  // namespace
}  // namespace kiv::au
