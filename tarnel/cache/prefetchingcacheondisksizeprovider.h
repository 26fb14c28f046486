// A size provider for the start-up checks that lists the cache folder once, on a thread of its
// own, and answers from that list; what the list cannot answer is read from the disk.
#pragma once

#include <atomic>
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "shared/threads/mutex.h"
#include "tarnel/cache/cacheondisksizeprovider.h"
#include "tarnel/runtime/noncopyable.h"
#include "tarnel/runtime/thread.h"

namespace kiv {

// A question asked before the listing reached its file is answered from the disk, so nobody
// ever waits for the listing. A file made in the folder after it was listed is found only
// when the listing stopped short (at `maxEntries`, or on an error).
class PrefetchingCacheOnDiskSizeProvider : public CacheOnDiskSizeProvider, private NonCopyable {
 public:
  // Starts the listing of `directory`, which stops after `maxEntries` files.
  PrefetchingCacheOnDiskSizeProvider(const boost::filesystem::path& directory, unsigned long maxEntries);
  // Interrupts the listing and waits for its thread to end.
  ~PrefetchingCacheOnDiskSizeProvider() override;

  std::optional<std::uint64_t> getSizeIfExists(const boost::filesystem::path& path) const override;

  // Whether the listing has ended (complete, stopped at the limit, or failed). Nothing needs
  // to wait for it; tests and diagnostics ask.
  bool isListingFinished() const { return finished_; }

 private:
  void fetchFolderEntries(unsigned long maxEntries);

  // Looks names up without copying them out of the paths asked for.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
  };
  // True when the listing knows the answer: the name's size in `size`, or absent once the
  // whole folder was listed.
  bool answerFromListing(std::string_view name, std::optional<std::uint64_t>& size) const;

  // One bit per hash value of the listed names (modulo its size): most records have no data
  // file, and a clear bit answers for them without walking the map's memory.
  static constexpr std::size_t kListedHashBits = std::size_t{1} << 20;
  bool mayBeListed(std::size_t hash) const KIV_REQUIRES(mutex_) {
    return (listedHashes_[(hash % kListedHashBits) / 64] >> (hash % 64)) & 1U;
  }

  mutable Mutex mutex_;
  // File name -> size.
  std::unordered_map<std::string, std::uint64_t, NameHash, std::equal_to<>> entries_ KIV_GUARDED_BY(mutex_);
  // The listed folders.
  std::unordered_set<std::string, NameHash, std::equal_to<>> directories_ KIV_GUARDED_BY(mutex_);
  std::vector<std::uint64_t> listedHashes_ KIV_GUARDED_BY(mutex_) =
      std::vector<std::uint64_t>(kListedHashBits / 64);
  std::atomic<bool> complete_{false};  // the whole folder was listed
  std::atomic<bool> finished_{false};
  boost::filesystem::path directory_;
  ScopedThread thread_;  // last: ends before the members it reads
};

}  // namespace kiv
