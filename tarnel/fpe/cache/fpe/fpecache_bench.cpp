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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/cache/fpe/fpecache_benchsupport.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/ports/ipcsendertestsupport.h"
#include "tarnel/runtime/checkablemutexlock.h"

namespace kiv {
namespace {

namespace fs = boost::filesystem;
constexpr std::uint64_t kMiB = 1 << 20;

void rawWrite(const fs::path& path, const std::vector<char>& chunk, std::uint64_t chunks) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("open");
    std::exit(1);
  }
  for (std::uint64_t i = 0; i < chunks; ++i) {
    // With i = 3 the write starts at byte 3145728. The offsets step by kMiB, so `chunk` has to be
    // 1 MiB long, and a short write counts as a failure.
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
  // The argument is in MiB and a chunk is 1 MiB, so the same number serves as the chunk count.
  const std::uint64_t chunks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;

  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char pattern[] = "/tmp/fpecache_bench.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root(pattern);

  test::NullIpcSender sender;
  test::FpeCacheBench bench(root, sender);
  CheckableMutexLock& lock = bench.lock;
  auto& cache = bench.cache;
  const FSFilePtr file = bench.tree.addFile(bench.tree.getFileTree().getRootFolder(), "big", {});

  std::vector<char> chunk(kMiB);
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    chunk[i] = static_cast<char>(i * 31 + 7);
  }

  double bestRaw = 1e9;
  double bestCache = 1e9;
  for (int round = 0; round < rounds; ++round) {
    const fs::path rawPath = root / "cache" / "raw";
    bestRaw = std::min(bestRaw, test::seconds([&] { rawWrite(rawPath, chunk, chunks); }));
    // Removed before the cache's turn, so that these bytes do not lower the free space its check
    // reads from the disk.
    fs::remove(rawPath);

    // Names the base-class overload, which takes a size and no content path; the chunks below then
    // fill the file.
    cache->CoreCache::createCacheFile(*file, chunks * kMiB);
    bestCache =
        std::min(bestCache, test::seconds([&] {
                   for (std::uint64_t i = 0; i < chunks; ++i) {
                     cache->receiveRemoteData(*file, ConstBuffer(chunk.data(), chunk.size()), i * kMiB, lock);
                   }
                   cache->reportDownloadComplete(*file, lock);
                 }));
    if (!cache->isCompletelyDownloaded(*file)) {
      std::fprintf(stderr, "the cache file is not complete\n");
      return 1;
    }
    cache->deleteCacheFile(*file);
  }

  const double mib = static_cast<double>(chunks);
  std::printf("%llu MiB in 1 MiB chunks, best of %d rounds\n", static_cast<unsigned long long>(chunks),
              rounds);
  std::printf("raw write:         %8.1f MiB/s\n", mib / bestRaw);
  std::printf("receiveRemoteData: %8.1f MiB/s\n", mib / bestCache);
  // Time is the inverse of throughput, so raw time over cache time is cache speed over raw speed:
  // 1.0 s raw and 1.25 s cached give 0.800.
  std::printf("ratio (cache / raw): %.3f\n", bestRaw / bestCache);

  // The order matters: the eviction thread takes the engine mutex, so stopping it while this lock
  // is held could wait forever, and the folder goes after the cache that writes in it.
  lock.unlock();
  cache.reset();
  fs::remove_all(root);
  return 0;
}
