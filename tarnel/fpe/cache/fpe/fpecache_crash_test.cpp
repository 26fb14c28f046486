// Crash safety of received data: a child process writes chunks through the content cache and
// commits their intervals to a real tarnelfs.db, and is killed with SIGKILL at a random point.
// On reopening, the database passes its integrity check, every range whose commit the child
// reported is in the data file, and no range that was not committed is reported present.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tarnel/database/databasetestsupport.h"
#include "tarnel/database/tables/cachefilestable.h"
#include "tarnel/fpe/cache/fpe/fpecache_testsupport.h"
#include "tarnel/runtime/serialization.h"
#include "tarnel/runtime/serializationintervalset.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {
namespace {

namespace fs = boost::filesystem;

constexpr std::uint64_t kChunk = 8192;
constexpr std::uint64_t kChunks = 8;
constexpr int kRuns = 50;
constexpr int kBatch = 10;

// The byte the data file holds at `offset` once its chunk arrived.
char patternAt(std::uint64_t offset) {
  return static_cast<char>('a' + (offset * 7 + offset / kChunk) % 26);
}

Interval chunkInterval(std::uint64_t chunk) {
  return Interval::right_open(chunk * kChunk, (chunk + 1) * kChunk);
}

// Everything the engine builds around the content cache, over an existing folder with a
// database whose one file has a record and no downloaded bytes.
struct Stack : test::FpeCacheSurroundings {
  explicit Stack(const fs::path& root)
      : FpeCacheSurroundings(root, false),
        dependencies(std::make_shared<CacheFileDependencies>(root / "cache", downloader, forwarder,
                                                             exitSignal, clock)) {}

  InodeIdToCacheFileMap load(bool reconcile) {
    InodeIdToCacheFileMap records;
    std::vector<std::shared_ptr<FpeCacheFile>> changed;
    std::vector<std::shared_ptr<FpeCacheFile>> deleted;
    database->cacheFilesTable().deserialize(dependencies, records, changed, deleted, reconcile);
    return records;
  }

  CheckableMutexLock lock{engineMutex};
  test::RecordingDownloader downloader;
  CacheFreeSpaceCheckerForwarder forwarder;
  std::shared_ptr<CacheFileDependencies> dependencies;
  test::MetricRecordingIpcSender sender;
};

// The child: once `go` gives it a byte, writes the chunks in `order`, committing each chunk's
// interval, and reports "about to write k" (2k) and "committed k" (2k + 1) on `report`; then
// waits on `go` to be killed. Never returns.
[[noreturn]] void writeChunks(const fs::path& root, InodeId inodeId, const std::vector<std::uint64_t>& order,
                              int go, int report) {
  try {
    Stack stack(root);
    // The record as the start-up load makes it from its row.
    InodeIdToCacheFileMap records{
        {inodeId, std::make_shared<FpeCacheFile>(stack.dependencies, inodeId, "data-a", kChunks * kChunk,
                                                 IntervalSet())}};
    FpeCache cache(stack.dependencies, records, stack.disk, stack.engineMutex, *stack.database,
                   *stack.isMarkedForOffline, stack.clock, stack.sender, stack.flush,
                   test::FpeCachePolicyFixture::defaultOptions(), stack.itemTracker, stack.domain, stack.stat,
                   stack.enumeratorTracker);
    const MacFSFile file(FSFolderPtr(), "a", inodeId);
    std::string bytes(kChunk, '\0');
    char start = 0;
    if (::read(go, &start, 1) != 1) {
      ::_exit(4);
    }
    for (const std::uint64_t chunk : order) {
      const std::uint32_t writing = static_cast<std::uint32_t>(chunk * 2);
      if (::write(report, &writing, sizeof writing) != sizeof writing) {
        ::_exit(3);
      }
      for (std::uint64_t i = 0; i < kChunk; ++i) {
        bytes[i] = patternAt(chunk * kChunk + i);
      }
      cache.receiveRemoteData(file, ConstBuffer(bytes.data(), bytes.size()), chunk * kChunk, stack.lock);
      {
        TransactionsOnThread transactions(*stack.database);
        stack.database->update(cache.getCacheFile(file));
        transactions.commit();
      }
      const std::uint32_t committed = writing + 1;
      if (::write(report, &committed, sizeof committed) != sizeof committed) {
        ::_exit(3);
      }
    }
    // Waits for the kill like the others, so that every run ends the same way.
    while (::read(go, &start, 1) == 1) {
    }
  } catch (...) {
    ::_exit(2);
  }
  ::_exit(0);
}

void copyFolder(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    fs::copy_file(entry.path(), to / entry.path().filename());
  }
}

// One child's run: its folder, its order of chunks, when it is killed and what it reported.
struct ChildRun {
  explicit ChildRun(std::mt19937& random) : root(dir.path().string()), order(kChunks) {
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), random);
    killAfter = std::uniform_int_distribution<std::size_t>(0, 2 * kChunks)(random);
  }

  test::TempDir dir;
  fs::path root;
  std::vector<std::uint64_t> order;
  std::size_t killAfter = 0;
  pid_t child = -1;
  int go = -1;
  int report = -1;
  std::vector<std::uint32_t> reports;
};

// Reads one report; false at the end of the child's reports.
bool readReport(ChildRun& run) {
  std::uint32_t message = 0;
  if (::read(run.report, &message, sizeof message) != sizeof message) {
    return false;
  }
  run.reports.push_back(message);
  return true;
}

void check(ChildRun& run, InodeId inodeId) {
  std::set<std::uint64_t> committed;
  std::set<std::uint64_t> mayBeCommitted;  // committed, or being committed at the kill
  for (const std::uint32_t r : run.reports) {
    (r % 2 == 1 ? committed : mayBeCommitted).insert(r / 2);
  }
  Stack reopened(run.root);
  EXPECT_EQ(dbtest::scalar(reopened.database->connection(), "PRAGMA integrity_check"), "ok");
  const InodeIdToCacheFileMap records = reopened.load(true);
  ASSERT_EQ(records.count(inodeId), 1u);
  const FpeCacheFile& record = *records.at(inodeId);
  const IntervalSet stored = util::serialization::deserialize<IntervalSet>(
      dbtest::scalar(reopened.database->connection(), "SELECT intervals FROM cachefiles"));
  // What the row holds, and what the engine's start-up load makes of it with the data file.
  const std::pair<const char*, IntervalSet> views[] = {{"as stored", stored},
                                                       {"as loaded", record.getIntervals()}};
  for (const auto& [view, present] : views) {
    SCOPED_TRACE(view);
    for (const std::uint64_t chunk : committed) {
      EXPECT_TRUE(boost::icl::contains(present, chunkInterval(chunk))) << "chunk " << chunk;
    }
    IntervalSet allowed;
    for (const std::uint64_t chunk : mayBeCommitted) {
      allowed.add(chunkInterval(chunk));
    }
    EXPECT_TRUE(boost::icl::contains(allowed, present)) << present << " beyond " << allowed;
    const std::string data = test::readFile(record.getCacheFilePath()).value_or("");
    for (const Interval& range : present) {
      ASSERT_LE(range.upper(), data.size());
      for (std::uint64_t offset = range.lower(); offset < range.upper(); ++offset) {
        ASSERT_EQ(data[offset], patternAt(offset)) << "offset " << offset;
      }
    }
  }
}

TEST(FpeCacheCrash, CommittedRangesSurviveAKillAndNothingUncommittedIsReportedPresent) {
  // A template: the database with the file's node and its record, made once.
  test::FpeCachePolicyFixture made;
  const FSFilePtr file = made.addCachedFile("a", kChunks * kChunk, 0, 0);
  made.database->close();

  std::mt19937 random(20240611);
  int endedPartway = 0;
  // A batch of children is set up at once; then each in turn is told to start and is killed
  // once it has sent its number of reports. It runs on meanwhile, so the kill lands anywhere in
  // a write or a commit.
  for (int batch = 0; batch < kRuns / kBatch; ++batch) {
    std::vector<std::unique_ptr<ChildRun>> runs;
    for (int i = 0; i < kBatch; ++i) {
      runs.push_back(std::make_unique<ChildRun>(random));
      ChildRun& run = *runs.back();
      copyFolder(made.dir.path().string() + "/data", run.root / "data");
      copyFolder(made.cacheDir(), run.root / "cache");
      int go[2];
      int report[2];
      ASSERT_EQ(::pipe(go), 0);
      ASSERT_EQ(::pipe(report), 0);
      run.child = ::fork();
      ASSERT_GE(run.child, 0);
      if (run.child == 0) {
        ::close(go[1]);
        ::close(report[0]);
        writeChunks(run.root, file->getInodeId(), run.order, go[0], report[1]);
      }
      ::close(go[0]);
      ::close(report[1]);
      run.go = go[1];
      run.report = report[0];
    }
    for (auto& run : runs) {
      SCOPED_TRACE("run " + std::to_string(batch * kBatch + (&run - runs.data())));
      ASSERT_EQ(::write(run->go, "g", 1), 1);
      while (run->reports.size() < run->killAfter && readReport(*run)) {
      }
      ::kill(run->child, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(run->child, &status, 0), run->child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      ::close(run->go);
      while (readReport(*run)) {
      }
      ::close(run->report);
      endedPartway += run->reports.size() < 2 * kChunks ? 1 : 0;
      check(*run, file->getInodeId());
    }
  }
  // Most kills landed before the end of the writes, not after.
  EXPECT_GT(endedPartway, kRuns / 2);
}

}  // namespace
}  // namespace kiv
