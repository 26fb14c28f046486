// What kivfpext offers the extension beside its domain's manager: the framework's enumerator of
// the domain's materialized items, read from kivfpd, and the domain's global progress of each kind
// of transfer, counted from the transfers that the extension server hands to the extension.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/fileprovider/extension.h"
#include "platform/foundation/progress.h"

namespace kiv::platform::fileprovider::host {

// The materialized items of the domain, over kivfpd's "materializedItems" request
// (materializedset.h). Every call answers its observer or completion once, on a completion thread
// of the File Provider library; a daemon that cannot be reached answers with the library's error.
// A page or anchor that is not one of ours is answered kPageExpired / kSyncAnchorExpired.
std::shared_ptr<Enumerator> makeMaterializedItemsEnumerator(std::string domainIdentifier);

// The two global progresses, one object per kind for the life of the host, and the transfers
// counted into them. Thread-safe.
//
// While transfers of a kind run, its progress counts them as one batch: the files begun and
// finished as the file counts, and their bytes as the unit counts (a finished transfer by its
// size). When the last one ends, the batch is over: no file counts and no units, until the next.
class GlobalTransfers {
 public:
  GlobalTransfers();
  GlobalTransfers(const GlobalTransfers&) = delete;
  GlobalTransfers& operator=(const GlobalTransfers&) = delete;

  std::shared_ptr<Progress> progress(FileOperationKind kind) const;

  // A transfer begins; `bytes` is its size when known. Returns its number.
  std::uint64_t begin(FileOperationKind kind, std::optional<std::int64_t> bytes);
  // What the transfer's own progress says; ignored once it has ended.
  void advance(std::uint64_t transfer, std::int64_t completed, std::int64_t total);
  // The transfer ended (done or failed); `bytes` is its final size when known.
  void end(std::uint64_t transfer, std::optional<std::int64_t> bytes);

 private:
  struct Transfer {
    FileOperationKind kind;
    std::int64_t total = 0;
    std::int64_t completed = 0;
  };
  struct Batch {
    std::int64_t files = 0;
    std::int64_t filesDone = 0;
    std::int64_t doneBytes = 0;  // of the transfers of the batch that ended
  };
  // Writes the kind's counts into its progress. Under mutex_.
  void publish(FileOperationKind kind);

  const std::shared_ptr<Progress> downloads_;
  const std::shared_ptr<Progress> uploads_;
  // Guards what follows, and orders the writes into the progresses.
  std::mutex mutex_;
  std::map<std::uint64_t, Transfer> running_;
  std::map<FileOperationKind, Batch> batches_;
  std::uint64_t next_ = 1;
};

}  // namespace kiv::platform::fileprovider::host
