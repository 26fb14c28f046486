/*
 * Merges three sources of banned process names into one full set, which is all that lookups read.
 * A change of the user's or the service's names runs with the engine-wide mutex held, edits its
 * source set under the sets' exclusive lock, updates the full set, and hands copies of the old and
 * new full set to the subclass once that lock is free. Names the user bans are also written to the
 * database, from which the constructor reads them at the next start.
 */
#include "tarnel/fpe/process/baseprocessmanager.h"

#include <boost/thread/locks.hpp>
#include <functional>
#include <mutex>

#include "platform/foundation/text.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/runtime/pathutils.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

bool CaseInsensitiveProcessNameCompare::operator()(const std::string& a, const std::string& b) const {
  return pathutils::compareIgnoreCase(a, b) == 0;
}

std::size_t CaseInsensitiveProcessNameHasher::operator()(const std::string& name) const {
  return std::hash<std::string>()(platform::text::foldCase(name));
}

BaseProcessManager::BaseProcessManager(const std::vector<std::string>& bannedNames, FpeDatabase& database)
    : bannedProcessNames_(bannedNames.begin(), bannedNames.end()), database_(database) {
  std::vector<std::string> blocked;
  {
    // The engine-wide mutex covers just the read and is released before the sets' lock is taken.
    std::lock_guard<CheckableMutex> engineLock(database_.engineMutex());
    blocked = database_.getBlockedProcesses();
  }
  BoostExclusiveLock lock(mutex_);
  bannedProcessNames_.insert(blocked.begin(), blocked.end());
  parentProcessLogging_ = false;
}

BaseProcessManager::~BaseProcessManager() = default;

bool BaseProcessManager::canProcessGetDataOrMetadata(const std::string& processName) const {
  BoostSharedLock lock(mutex_);
  return allBannedProcessNames_.count(processName) == 0;
}

bool BaseProcessManager::isParentProcessLoggingEnabled() const {
  return parentProcessLogging_;
}

void BaseProcessManager::setParentProcessLogging(bool enabled) {
  parentProcessLogging_ = enabled;
}

void BaseProcessManager::setHardcodedBannedProcessNames(const ProcessNameSet& names) {
  BoostExclusiveLock lock(mutex_);
  // When `names` is the member itself there is nothing to copy, and only the full set is rebuilt.
  if (&names != &hardcodedBannedProcessNames_) {
    hardcodedBannedProcessNames_ = names;
  }
  constructAllBannedProcessNamesList();
}

void BaseProcessManager::addBannedProcess(const std::string& processName, CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  ProcessNameSet oldNames;
  ProcessNameSet newNames;
  {
    BoostExclusiveLock setsLock(mutex_);
    oldNames = allBannedProcessNames_;
    bannedProcessNames_.insert(processName);
    TransactionsOnThread transactions(database_);
    database_.insertBlockedProcess(processName);
    transactions.commit();
    // Reached only after the commit, so a throwing write leaves the full set as it was. One insert
    // is enough, since the user's names count whichever of the other two lists is in force.
    allBannedProcessNames_.insert(processName);
    newNames = allBannedProcessNames_;
  }
  // Runs outside the sets' lock because an override may look a name up, which would block on a
  // lock this thread still held exclusively.
  deniedProcessNamesListUpdated(oldNames, newNames, lock);
}

void BaseProcessManager::setServerBannedProcessNames(const std::vector<std::string>& names,
                                                     CheckableMutexLock& lock) {
  KIV_ASSERT_LOCK_HELD(lock);
  ProcessNameSet oldNames;
  ProcessNameSet newNames;
  {
    BoostExclusiveLock setsLock(mutex_);
    oldNames = allBannedProcessNames_;
    serverBannedProcessNames_.clear();
    serverBannedProcessNames_.insert(names.begin(), names.end());
    constructAllBannedProcessNamesList();
    newNames = allBannedProcessNames_;
  }
  deniedProcessNamesListUpdated(oldNames, newNames, lock);
}

std::vector<std::string> BaseProcessManager::allBannedProcessNamesSnapshot() const {
  BoostSharedLock lock(mutex_);
  return std::vector<std::string>(allBannedProcessNames_.begin(), allBannedProcessNames_.end());
}

// Starts afresh from the sources, so names that left a list drop out. With user names {A},
// built-in names {B, C} and service names {D} the result is {A, D}; with no service names it is
// {A, B, C}.
void BaseProcessManager::constructAllBannedProcessNamesList() {
  allBannedProcessNames_ = bannedProcessNames_;
  const ProcessNameSet& replaceable =
      serverBannedProcessNames_.empty() ? hardcodedBannedProcessNames_ : serverBannedProcessNames_;
  allBannedProcessNames_.insert(replaceable.begin(), replaceable.end());
}

}  // namespace kiv
