/*
 * Drives the metrics library against an in-process endpoint, a plain callback that keeps each
 * posted batch and answers with a status the test chooses. The callback can run on the library's
 * own thread, so the shared endpoint is read and changed under its mutex. The test follows rows
 * into a full batch, then through a refused one into the next run, and counts what the database
 * still holds.
 */
#include "platform/countwell/countwell.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/foundation/paths.h"
#include "testing/support/testsupport.h"

namespace kiv::platform::countwell {
namespace {

struct Endpoint {
  std::mutex mutex;
  std::vector<nlohmann::json> batches;
  std::vector<std::string> headers;
  std::int32_t status = 200;
};
Endpoint endpoint;

// The status is read under the same lock that stores the batch, so a test that has seen a batch
// can change the status without altering that batch's answer.
std::int32_t post(void*, const char* url, const char* body, const char* const* headers) {
  std::lock_guard<std::mutex> lock(endpoint.mutex);
  EXPECT_STREQ(url, "https://metrics.invalid/index.php");
  endpoint.batches.push_back(nlohmann::json::parse(body));
  // Names and values alternate in one null-ended list, so one header adds two entries.
  for (std::size_t i = 0; headers && headers[i]; ++i) {
    endpoint.headers.emplace_back(headers[i]);
  }
  return endpoint.status;
}

std::size_t batches() {
  std::lock_guard<std::mutex> lock(endpoint.mutex);
  return endpoint.batches.size();
}

int rows() {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(sysPath("/Library/Metrics/Test.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM metrics", -1, &count, nullptr);
  sqlite3_step(count);
  const int n = sqlite3_column_int(count, 0);
  sqlite3_finalize(count);
  sqlite3_close(db);
  return n;
}

void start() {
  InitializeCountwell({"device-1",
                       "Kiv.Drive.AutoUpdater",
                       "2.9.0",
                       "https://metrics.invalid/index.php",
                       "/Library/Metrics/Test.db",
                       &post,
                       nullptr,
                       {}});
}

TEST(CountwellTest, RowsGoOutInBatchesOfFiftyAndAtShutdownAndStayWhenRefused) {
  kiv::test::ScopedHome home;
  start();
  const char* kv[] = {"client_ver", "3.0", nullptr, nullptr};
  const char* tags[] = {"track", "NA", nullptr, nullptr};
  for (int i = 0; i < kBatchSize; ++i) {
    RecordMetric("unit", "Starting", 0, 1, i == 0 ? kv : nullptr, tags);
  }
  // The fiftieth row triggers the post on another thread, hence the polling.
  ASSERT_TRUE(kiv::test::waitUntil([] { return batches() == 1; }));
  {
    std::lock_guard<std::mutex> lock(endpoint.mutex);
    const auto& first = endpoint.batches[0];
    EXPECT_EQ(first["deviceId"], "device-1");
    ASSERT_EQ(first["metrics"].size(), 50u);
    EXPECT_EQ(first["metrics"][0]["keyValues"], (nlohmann::json{{"client_ver", "3.0"}}));
    EXPECT_EQ(first["metrics"][0]["tags"], (nlohmann::json{{"track", "NA"}}));
    EXPECT_EQ(endpoint.headers, (std::vector<std::string>{"Content-Type", "application/json"}));
    endpoint.status = 500;
  }
  // The endpoint sees a batch before the library handles its answer, so the rows may go a moment
  // later.
  ASSERT_TRUE(kiv::test::waitUntil([] { return rows() == 0; }));
  RecordMetric("unit", "Stopping", 0, 1, nullptr, nullptr);
  ShutdownCountwell();
  // One pending row is below the batch size, so this second batch comes from the shutdown, which
  // posts before it returns.
  EXPECT_EQ(batches(), 2u);
  EXPECT_EQ(rows(), 1) << "refused: kept for the next run";

  {
    std::lock_guard<std::mutex> lock(endpoint.mutex);
    endpoint.status = 204;
  }
  start();
  RecordMetric("unit", "Starting", 0, 1, nullptr, nullptr);
  ShutdownCountwell();
  ASSERT_EQ(batches(), 3u);
  std::lock_guard<std::mutex> lock(endpoint.mutex);
  // The refused Stopping row and the new Starting row go out together, the older first.
  EXPECT_EQ(endpoint.batches[2]["metrics"].size(), 2u);
  EXPECT_EQ(endpoint.batches[2]["metrics"][0]["name"], "Stopping");
  RecordMetric("unit", "AfterShutdown", 0, 1, nullptr, nullptr);  // ignored
}

}  // namespace
}  // namespace kiv::platform::countwell
