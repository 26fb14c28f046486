// The names of the processes that may not make the engine download contents or fetch metadata:
// a built-in list, a list the service sends, and names from the options and the user, looked up
// without regard to letter case.
#pragma once

#include <atomic>
#include <boost/thread/shared_mutex.hpp>
#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "shared/threads/mutex.h"
#include "tarnel/runtime/checkablemutexlock.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

class FpeDatabase;

// Equal when pathutils::compareIgnoreCase finds the names equal (full Unicode case folding).
struct CaseInsensitiveProcessNameCompare {
  bool operator()(const std::string& a, const std::string& b) const;
};

// Hashes the case-folded form that the comparison compares, so that names the comparison joins
// (also "ÄPFEL" and "äpfel") land in one bucket.
struct CaseInsensitiveProcessNameHasher {
  std::size_t operator()(const std::string& name) const;
};

using ProcessNameSet =
    std::unordered_set<std::string, CaseInsensitiveProcessNameHasher, CaseInsensitiveProcessNameCompare>;

// The full list is the names from the options and the user plus the service's list, or the
// built-in list while the service has sent no name. Lookups may run on any thread. Changes come
// with the engine-wide mutex held through `lock` and are therefore serialised; the subclass hears
// of each on the changing thread, after the sets' own lock is released.
class BaseProcessManager : private NonCopyable {
 public:
  // Adds the names the user blocked earlier (the database's `blockedprocesses`); takes the
  // engine-wide mutex for that read, so the caller must not hold it. The full list stays empty
  // until the subclass hands over the built-in list.
  BaseProcessManager(const std::vector<std::string>& bannedNames, FpeDatabase& database);

  virtual bool canProcessGetDataOrMetadata(const std::string& processName) const;
  virtual bool isParentProcessLoggingEnabled() const;
  virtual void setParentProcessLogging(bool enabled);
  virtual ~BaseProcessManager();

  // Bans the name over restarts and over any list of the service. When the database write fails
  // its exception reaches the caller with the name kept in memory but not yet in the full list,
  // and no notification; the next rebuild (the next service list) brings the full list in line.
  void addBannedProcess(const std::string& processName, CheckableMutexLock& lock);
  // Replaces the built-in list while `names` holds a name; an empty list brings the built-in list
  // back. Notifies the subclass every time, also when the full list did not change.
  void setServerBannedProcessNames(const std::vector<std::string>& names, CheckableMutexLock& lock);

 protected:
  // For the subclass's constructor; notifies nothing.
  void setHardcodedBannedProcessNames(const ProcessNameSet& names);
  // Called after every change of the user's or the service's names, on the changing thread, with
  // the engine-wide mutex still held through `lock`.
  virtual void deniedProcessNamesListUpdated(const ProcessNameSet& oldNames, const ProcessNameSet& newNames,
                                             CheckableMutexLock& lock) = 0;
  // The full list as it is now, in the set's order.
  std::vector<std::string> allBannedProcessNamesSnapshot() const;

 private:
  void constructAllBannedProcessNamesList() KIV_REQUIRES(mutex_);

  mutable BoostSharedMutex mutex_;
  std::atomic<bool> parentProcessLogging_{false};
  ProcessNameSet bannedProcessNames_ KIV_GUARDED_BY(mutex_);  // from the options and the user
  ProcessNameSet hardcodedBannedProcessNames_ KIV_GUARDED_BY(mutex_);
  ProcessNameSet serverBannedProcessNames_ KIV_GUARDED_BY(mutex_);  // in memory only
  ProcessNameSet allBannedProcessNames_ KIV_GUARDED_BY(mutex_);
  FpeDatabase& database_;
};

}  // namespace kiv
