/*
 * Walks the file tree under the engine mutex and, in one database transaction, raises the metadata
 * version of the files marked for offline and enters them in the working set tracker. Meanwhile it
 * collects the inode ids of these files and their parents. A preference stored in the same
 * transaction makes later calls return early. The collected ids go to the domain only after the
 * commit, when the mutex is free again.
 */
#include "tarnel/fpe/startup/contentpolicymigrator.h"

#include <chrono>
#include <cstdint>
#include <set>
#include <vector>

#include "shared/logging/log.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/fpe/cache/fpe/fpecache.h"
#include "tarnel/fpe/domain/fpedomainbase.h"
#include "tarnel/fpe/domain/workingsetchangetracker.h"
#include "tarnel/fpe/filetree/manager/filetreemanager.h"
#include "tarnel/fpe/manager/fpe/fpedatamodificationhandler.h"
#include "tarnel/fpe/manager/ismarkedforoffline.h"
#include "tarnel/model/filetree/filetree.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsnode.h"
#include "tarnel/model/filetree/incrementfsnodeattributetx.h"
#include "tarnel/runtime/platformutils.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {
namespace {

constexpr std::chrono::seconds kPolicyCacheReadyTimeout{30};
constexpr std::chrono::milliseconds kSignalTimeout{90000};

}  // namespace

ContentPolicyMigrator::ContentPolicyMigrator(FpeDomainBase& domain, IsMarkedForOffline& isMarkedForOffline,
                                             FileTreeManager& fileTreeManager,
                                             FpeDataModificationHandler& dataModificationHandler,
                                             WorkingSetChangeTracker& workingSetChangeTracker,
                                             FpeCache& cache, FpeDatabase& database,
                                             CheckableMutex& engineMutex)
    : domain_(domain),
      isMarkedForOffline_(isMarkedForOffline),
      fileTreeManager_(fileTreeManager),
      dataModificationHandler_(dataModificationHandler),
      workingSetChangeTracker_(workingSetChangeTracker),
      cache_(cache),
      database_(database),
      engineMutex_(engineMutex) {}

void ContentPolicyMigrator::migrateMFOAllowsEvictingContent() {
  // A set, because files in one folder share their parent: two marked files in one folder give
  // three ids, not four. It is declared outside the locked block since the signal needs it
  // afterwards.
  std::set<std::uint64_t> toSignal;
  {
    // The wait below is handed this lock and lets others take the mutex meanwhile, so the
    // preference and the tree are read only after it.
    CheckableMutexLock lock(engineMutex_);
    // Whatever the wait reports, the migration goes on: the marks it reads are the tree's own.
    cache_.checkCacheReady(lock, kPolicyCacheReadyTimeout);

    const bool previouslyRan = database_.getPreference(kMigratedToContentPolicyKey, false);
    const bool supported = util::hasContentPolicySupport();
    // An unsupported system leaves the preference unset, so the migration still runs at a later
    // call once support is there.
    if (!supported || previouslyRan) {
      KIV_LOG_INFO << "Migration for content policy skipped. previouslyRanThisMigration: "
                   << (previouslyRan ? 1 : 0) << ", isRunningVenturaOrLater: " << (supported ? 1 : 0);
      return;
    }

    KIV_LOG_INFO << "Migration for content policy starting";
    TransactionsOnThread transactions(database_);
    fileTreeManager_.getFileTree().forEachNode([&](MacFSNode& node) {
      // A folder is skipped even if it is marked; it is signalled only as the parent of a marked
      // file.
      if (!node.isFile() || !isMarkedForOffline_(node.getInodeId())) {
        return;
      }
      toSignal.insert(node.getInodeId().get());
      const FSFolderPtr parent = node.getParent();
      if (parent) {
        toSignal.insert(parent->getInodeId().get());
      }
      // Through a change record, with the row written, so that a failed run leaves the versions
      // as they were and a completed one keeps them after a restart.
      dataModificationHandler_.incrementFSNodeAttribute(node, IncrementFSNodeAttributeTx::kMetadataVersion);
      dataModificationHandler_.updateWorkingSetChangeTracker(node.getInodeId(), workingSetChangeTracker_,
                                                             parent, false);
    });
    // Stored even when no file was marked, so that such a drive is not walked again.
    database_.setPreference(kMigratedToContentPolicyKey, true);
    transactions.commit();
  }

  // The ids go out in ascending order. With no marked file the call is still made, with an empty
  // list.
  domain_.signalSystemForChanges(std::vector<std::uint64_t>(toSignal.begin(), toSignal.end()),
                                 kSignalTimeout);
  KIV_LOG_INFO << "Migration for content policy complete, " << toSignal.size()
               << " nodes have been signaled to system for changes";
}

}  // namespace kiv
