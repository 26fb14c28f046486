// Measures received data written through the content cache (FpeCache::receiveRemoteData: the
// free-space check, the write at its offset, the interval bookkeeping and the accounting)
// against a raw write of the same bytes to a file in the same folder, in the same run. Prints
// the throughput of both and their ratio.
//
//   fpecache_bench [MiB, default 1024] [rounds, default 3]
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarnel/cache/basecachepolicy.h"
#include "tarnel/cache/cachefreespacecheckerforwarder.h"
#include "tarnel/cache/cachepolicyoptions.h"
#include "tarnel/cache/cachetestsupport.h"
#include "tarnel/cache/fpe/fpecache.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/filesystem/filetree/filetree.h"
#include "tarnel/filesystem/filetree/filetreemanager.h"
#include "tarnel/filesystem/filetree/fsfolder/macfsfolder.h"
#include "tarnel/filesystem/filetree/fsnode/macfsfile.h"
#include "tarnel/filesystem/filetree/maccountermaintainer.h"
#include "tarnel/filesystem/mac/fpe/enumeratortracker.h"
#include "tarnel/filesystem/mac/fpe/fpedomainbasetestsupport.h"
#include "tarnel/filesystem/mac/fpe/itemtracker.h"
#include "tarnel/filesystem/manager/flushunwrittendbchanges.h"
#include "tarnel/filesystem/manager/ismarkedforoffline.h"
#include "tarnel/ipc/ipcsendertestsupport.h"
#include "tarnel/util/diskutils.h"
#include "tarnel/util/randomnumwrapper.h"
#include "tarnel/util/statwrapperinterface.h"
#include "tarnel/util/systemclock.h"

namespace kiv {
namespace {

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;
// Both timed loops step by this size, so chunk i covers bytes i * kMiB up to (i + 1) * kMiB; chunk
// 3 starts at byte 3145728.
constexpr std::uint64_t kMiB = 1 << 20;

// The steady clock never jumps when the system time is set, so a pass cannot come out negative or
// stretched. The work is called through std::function once per pass, not once per chunk, so that
// call does not weigh on the result.
double seconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A flush requested through this interface does nothing, which keeps its cost out of the timed
// loop.
class NoFlush : public FlushUnwrittenDBChanges {
 public:
  void flushDBChanges() override {}
};

class PlainStat : public StatWrapperInterface {
 public:
  int wrappedStat(const char* path, struct stat* buffer) const override { return ::stat(path, buffer); }
};

class FirstRandom : public RandomNumWrapper {
 public:
  // The constant makes each draw the same from run to run.
  std::uint64_t getRandomNum(std::uint64_t) override { return 0; }
};

// The baseline: positioned writes at the same offsets the cache gets, with open and close inside
// the timed span. Nothing is synced, so it measures how fast the kernel accepts the bytes, not how
// fast they reach the disk.
void rawWrite(const fs::path& path, const std::vector<char>& chunk, std::uint64_t chunks) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("open");
    std::exit(1);
  }
  for (std::uint64_t i = 0; i < chunks; ++i) {
    // A short write counts as a failure too. The comparison is with kMiB, so the chunk must be
    // exactly that long.
    if (::pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(i * kMiB)) !=
        static_cast<ssize_t>(kMiB)) {
      std::perror("pwrite");
      std::exit(1);
    }
  }
  ::close(fd);
}

}  // namespace
}  // namespace kiv

int main(int argc, char** argv) {
  using namespace kiv;
  namespace fs = boost::filesystem;
  // The argument in MiB serves directly as the chunk count because a chunk is 1 MiB.
  const std::uint64_t chunks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;

  // mkdtemp replaces the X characters in place, so this must be a writable array, and root can be
  // built only after the call.
  char pattern[] = "/tmp/fpecache_bench.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root(pattern);

  // Locals are destroyed in reverse order, so the collaborators declared ahead of the cache
  // outlive it.
  ExitSignal exitSignal;
  ManualSystemClock clock;
  CheckableMutex engineMutex;
  test::RecordingDownloader downloader;
  CacheFreeSpaceCheckerForwarder forwarder;
  auto dependencies =
      std::make_shared<CacheFileDependencies>(root / "cache", downloader, forwarder, exitSignal, clock);
  auto counters = std::make_shared<MacCounterMaintainer>();
  // Held from here until after the last round: receiveRemoteData and reportDownloadComplete are
  // handed this lock, and no locking cost enters the timed loop from this function.
  CheckableMutexLock lock(engineMutex);
  FpeDatabase database(counters, (root / "tarnelfs.db").string(), (root / "logs").string(), clock, true,
                       exitSignal, engineMutex);
  InodeIdToFSNodeMap nodes{{FileTree::getRootFolderInodeId(), FileTree::generateRootFolder()}};
  FileTreeManager tree(std::make_unique<FileTree>(counters, nodes));
  IsMarkedForOffline isMarkedForOffline(tree);
  DefaultDiskUtils disk;
  test::NullIpcSender sender;
  NoFlush flush;
  ItemTracker itemTracker;
  test::NullFpeDomain domain;
  PlainStat stat;
  FirstRandom random;
  EnumeratorTrackerImpl enumeratorTracker(random);
  InodeIdToCacheFileMap records;
  // The ULL suffix keeps the shifts in 64 bits: 25ULL << 30 is 26843545600, which would not fit an
  // int.
  auto cache = std::make_unique<FpeCache>(
      dependencies, records, disk, engineMutex, database, isMarkedForOffline, clock, sender, flush,
      CachePolicyOptions(25ULL << 30, 1ULL << 30, 0.5, 1ULL << 30, std::chrono::seconds(300),
                         std::chrono::seconds(30 * 86400)),
      itemTracker, domain, stat, enumeratorTracker);
  // Closes a construction cycle: the cache needs the dependencies, which need a free-space
  // checker, which is the policy of the cache. This must come before the first received chunk.
  forwarder.init(cache->getPolicy());
  const FSFilePtr file = tree.addFile(tree.getFileTree().getRootFolder(), "big", {});

  // The low byte of i * 31 + 7 runs 7, 38, 69 and so on; at i = 9 the value 286 wraps to 30. The
  // sequence repeats after 256 bytes, and both writers send the same buffer.
  std::vector<char> chunk(kMiB);
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    chunk[i] = static_cast<char>(i * 31 + 7);
  }

  // Start values far above a real pass, so the first measurement replaces them and std::min then
  // keeps the fastest round.
  double bestRaw = 1e9;
  double bestCache = 1e9;
  for (int round = 0; round < rounds; ++round) {
    // Placed beside the cache's data files so that both sides write to the same file system.
    // rawWrite creates no folders, so this one must exist by now.
    const fs::path rawPath = root / "cache" / "raw";
    bestRaw = std::min(bestRaw, seconds([&] { rawWrite(rawPath, chunk, chunks); }));
    // Frees the space before the cache's pass, and lets the next round start from a new file as
    // well.
    fs::remove(rawPath);

    // The qualified name calls the CoreCache version itself, without virtual dispatch. The record
    // is made outside the timed span with its full size: 1024 chunks give 1073741824 bytes.
    cache->CoreCache::createCacheFile(*file, chunks * kMiB);
    bestCache =
        std::min(bestCache, seconds([&] {
                   // The chunks arrive in order and without gaps, so the bookkeeping measured is
                   // that of a sequential download, not of scattered ranges.
                   for (std::uint64_t i = 0; i < chunks; ++i) {
                     cache->receiveRemoteData(*file, ConstBuffer(chunk.data(), chunk.size()), i * kMiB, lock);
                   }
                   // Timed as well, as the counterpart of the close in rawWrite.
                   cache->reportDownloadComplete(*file, lock);
                 }));
    // A pass that left bytes missing would give a meaningless throughput, so the run stops here.
    if (!cache->isCompletelyDownloaded(*file)) {
      std::fprintf(stderr, "the cache file is not complete\n");
      return 1;
    }
    // The next round creates the record for the same file again, so this one has to go first.
    cache->deleteCacheFile(*file);
  }

  const double mib = static_cast<double>(chunks);
  std::printf("%llu MiB in 1 MiB chunks, best of %d rounds\n", static_cast<unsigned long long>(chunks),
              rounds);
  std::printf("raw write:         %8.1f MiB/s\n", mib / bestRaw);
  std::printf("receiveRemoteData: %8.1f MiB/s\n", mib / bestCache);
  // Throughput is the inverse of time, so the times are divided the other way round: 0.5 s raw
  // against 0.625 s cached gives 0.800.
  std::printf("ratio (cache / raw): %.3f\n", bestRaw / bestCache);

  lock.unlock();
  // The cache is destroyed while its folder still exists; only then is the folder removed.
  cache.reset();
  fs::remove_all(root);
  return 0;
}
