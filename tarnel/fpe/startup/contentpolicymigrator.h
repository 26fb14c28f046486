// Moves every file marked for offline use to the File Provider framework's content policies,
// once per database: bumps each such file's metadata version, records it as changed in the
// working set and signals the system for the files and their folders.
#pragma once

#include <string_view>

#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

class FileTreeManager;
class FpeCache;
class FpeDataModificationHandler;
class FpeDatabase;
class FpeDomainBase;
class IsMarkedForOffline;
class WorkingSetChangeTracker;

// Every reference must outlive the migrator.
class ContentPolicyMigrator : private NonCopyable {
 public:
  // The preference that records a completed migration (absent means not yet).
  static constexpr std::string_view kMigratedToContentPolicyKey = "migratedToContentPolicy2";

  ContentPolicyMigrator(FpeDomainBase& domain, IsMarkedForOffline& isMarkedForOffline,
                        FileTreeManager& fileTreeManager, FpeDataModificationHandler& dataModificationHandler,
                        WorkingSetChangeTracker& workingSetChangeTracker, FpeCache& cache,
                        FpeDatabase& database, CheckableMutex& engineMutex);

  // Runs the migration unless it ran before: takes the engine-wide mutex (the caller must not
  // hold it) until the changes and the preference are committed together, then signals the
  // system outside the lock. Exceptions propagate; nothing of a failed run stays, so it runs
  // again at the next call.
  void migrateMFOAllowsEvictingContent();

 private:
  FpeDomainBase& domain_;
  IsMarkedForOffline& isMarkedForOffline_;
  FileTreeManager& fileTreeManager_;
  FpeDataModificationHandler& dataModificationHandler_;
  WorkingSetChangeTracker& workingSetChangeTracker_;
  FpeCache& cache_;
  FpeDatabase& database_;
  CheckableMutex& engineMutex_;
};

}  // namespace kiv
