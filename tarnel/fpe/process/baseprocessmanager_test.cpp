/*
 * Exercises the merging, storing and notifying of banned names against a real database in a
 * temporary folder. A recording subclass supplies a small built-in list and keeps the old and new
 * list of each notification, so the tests can check both what a lookup answers and what the
 * subclass was told. Each test makes its manager before it locks the engine-wide mutex, because
 * the constructor takes that mutex itself; the changing calls then need the lock. Reopening the
 * database stands in for a restart.
 */
#include "tarnel/fpe/process/baseprocessmanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/database/sqlite.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/systemclock.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

using Names = std::vector<std::string>;

// The set has no defined order, so both sides of a comparison are put in byte order. Capitals come
// before small letters there, which is why "Scanner" precedes "quicklookd" in the expected lists.
Names sorted(const ProcessNameSet& names) {
  Names out(names.begin(), names.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Installs a built-in list, as the File Provider subclass does, and keeps every notification.
class RecordingProcessManager : public BaseProcessManager {
 public:
  struct Update {
    Names oldNames;
    Names newNames;
  };

  RecordingProcessManager(const Names& bannedNames, FpeDatabase& database, const Names& builtIn)
      : BaseProcessManager(bannedNames, database) {
    // The base constructor leaves the full list empty; this call fills it, with the option names
    // and the stored names included.
    setHardcodedBannedProcessNames(ProcessNameSet(builtIn.begin(), builtIn.end()));
  }
  void replaceBuiltIn(const Names& builtIn) {
    setHardcodedBannedProcessNames(ProcessNameSet(builtIn.begin(), builtIn.end()));
  }

  std::vector<Update> updates;

 protected:
  void deniedProcessNamesListUpdated(const ProcessNameSet& oldNames, const ProcessNameSet& newNames,
                                     CheckableMutexLock& lock) override {
    EXPECT_TRUE(lock.owns_lock());
    // The sets' own lock is free again: a lookup from here must not block.
    EXPECT_TRUE(canProcessGetDataOrMetadata("not banned"));
    updates.push_back({sorted(oldNames), sorted(newNames)});
  }
};

class BaseProcessManagerTest : public ::testing::Test {
 protected:
  BaseProcessManagerTest() { reopen(); }

  // A new database object on the same tarnelfs.db, as after a restart.
  void reopen() {
    // The old object goes first, so that two database objects never have the file open together. A
    // manager keeps a reference to the database it was made with, so it must be gone before this
    // call.
    database_.reset();
    database_ = std::make_unique<FpeDatabase>(std::make_shared<MacCounterMaintainer>(),
                                              (dir_ / "tarnelfs.db").string(), (dir_ / "logs").string(),
                                              clock_, true, exitSignal_, mutex_);
  }

  // Made without the engine-wide mutex, as the start-up sequence does.
  std::unique_ptr<RecordingProcessManager> make(const Names& options = {},
                                                const Names& builtIn = {"Dock", "quicklookd"}) {
    return std::make_unique<RecordingProcessManager>(options, *database_, builtIn);
  }

  Names storedNames() {
    // Reads the rows straight from the table, past the manager's case-insensitive sets, so
    // spellings that differ only in case show up separately.
    Names names;
    io::sqlite::stmt statement(database_->connection(), "SELECT processName FROM blockedprocesses");
    while (statement.step()) {
      names.push_back(statement.read().text(0));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir dir_;
  ManualSystemClock clock_;
  ExitSignal exitSignal_;
  CheckableMutex mutex_;
  // Declared last and so destroyed first, while the clock, exit signal and mutex it was built with
  // still exist.
  std::unique_ptr<FpeDatabase> database_;
};

// Walks the full list through built-in, service and built-in again, and checks that the name from
// the options stays banned throughout.
TEST_F(BaseProcessManagerTest, ServiceListReplacesTheBuiltInListWhileItHoldsANameAndOptionNamesAlwaysCount) {
  auto manager = make({"fromOptions"});
  CheckableMutexLock lock(mutex_);
  EXPECT_FALSE(manager->canProcessGetDataOrMetadata("Dock"));
  EXPECT_FALSE(manager->canProcessGetDataOrMetadata("fromOptions"));
  EXPECT_TRUE(manager->canProcessGetDataOrMetadata("Finder"));

  manager->setServerBannedProcessNames({"Finder"}, lock);
  EXPECT_TRUE(manager->canProcessGetDataOrMetadata("Dock"));
  EXPECT_FALSE(manager->canProcessGetDataOrMetadata("Finder"));
  EXPECT_FALSE(manager->canProcessGetDataOrMetadata("fromOptions"));

  // The same list again still notifies; an empty list brings the built-in names back.
  manager->setServerBannedProcessNames({"Finder"}, lock);
  manager->setServerBannedProcessNames({}, lock);
  EXPECT_FALSE(manager->canProcessGetDataOrMetadata("Dock"));
  EXPECT_TRUE(manager->canProcessGetDataOrMetadata("Finder"));

  ASSERT_EQ(manager->updates.size(), 3u);
  EXPECT_EQ(manager->updates[0].oldNames, (Names{"Dock", "fromOptions", "quicklookd"}));
  EXPECT_EQ(manager->updates[0].newNames, (Names{"Finder", "fromOptions"}));
  // The repeated list changed nothing, so the old and new list of its notification are equal.
  EXPECT_EQ(manager->updates[1].oldNames, manager->updates[1].newNames);
  EXPECT_EQ(manager->updates[2].newNames, (Names{"Dock", "fromOptions", "quicklookd"}));

  // The last service list was empty, so the built-in list is in force and its replacement shows in
  // lookups at once.
  manager->replaceBuiltIn({"Spotlight"});
  EXPECT_FALSE(manager->canProcessGetDataOrMetadata("Spotlight"));
  EXPECT_EQ(manager->updates.size(), 3u) << "a new built-in list notifies nothing";
}

// The inner scope ends the first manager and its lock before the database is reopened; the second
// manager can know the name only from the stored rows.
TEST_F(BaseProcessManagerTest, AUserBlockIsStoredOnceAndOutlivesServiceListsAndRestarts) {
  {
    auto manager = make();
    CheckableMutexLock lock(mutex_);
    manager->addBannedProcess("Scanner", lock);
    // The in-memory sets already hold this name under another spelling and stay as they are, yet
    // the call still writes a row and notifies.
    manager->addBannedProcess("scanner", lock);
    manager->setServerBannedProcessNames({"Finder"}, lock);
    EXPECT_FALSE(manager->canProcessGetDataOrMetadata("SCANNER"));
    ASSERT_EQ(manager->updates.size(), 3u);
    EXPECT_EQ(manager->updates[0].newNames, (Names{"Dock", "Scanner", "quicklookd"}));
    EXPECT_EQ(manager->updates[1].newNames, manager->updates[0].newNames) << "one name in two letter cases";
    // The table compares exactly, as it always has: both spellings are rows.
    EXPECT_EQ(storedNames(), (Names{"Scanner", "scanner"}));
  }
  reopen();
  auto manager = make();
  EXPECT_FALSE(manager->canProcessGetDataOrMetadata("Scanner"));
  CheckableMutexLock lock(mutex_);
  manager->setServerBannedProcessNames({"Finder"}, lock);
  EXPECT_FALSE(manager->canProcessGetDataOrMetadata("scanner"));
  // The two entries are "Finder" from the service and the user's name, whose two rows merge when
  // the constructor inserts them into its set.
  EXPECT_EQ(manager->updates.back().newNames.size(), 2u) << "the two stored spellings are one entry";
}

// Bans names in one spelling and looks them up in another. A hash that disagreed with the
// comparison could send the lookup to the wrong bucket and let a banned name through.
TEST_F(BaseProcessManagerTest, NamesAreOneEntryUnderFullCaseFolding) {
  // Non-ASCII letters fold as the comparison folds them, so the hash never sends a folded
  // spelling to another bucket; many names spread the set over many buckets.
  Names serverNames{"\xC3\x84PFEL", "STRASSE", "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91"};
  for (int i = 0; i < 200; ++i) {
    serverNames.push_back("tool" + std::to_string(i));
  }
  auto manager = make();
  CheckableMutexLock lock(mutex_);
  manager->setServerBannedProcessNames(serverNames, lock);
  // Full folding turns ß into "ss", so "Straße" matches "STRASSE". Its last letter is written as
  // \x65 because a plain "e" after \x9F would be read as one more hex digit of that escape.
  const struct {
    const char* name;
    bool allowed;
  } cases[] = {
      {"\xC3\xA4pfel", false},                              // äpfel
      {"\xC3\x84pfel", false},                              // Äpfel
      {"Stra\xC3\x9F\x65", false},                          // Straße
      {"\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1", false},  // σοφια
      {"TOOL123", false},
      {"apfel", true},          // no accent: another name
      {"a\xCC\x88pfel", true},  // decomposed: another name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(manager->canProcessGetDataOrMetadata(c.name), c.allowed) << c.name;
  }
  // Three spellings of one name go in, and the set keeps a single entry.
  manager->setServerBannedProcessNames({"\xC3\x84PFEL", "\xC3\xA4pfel", "\xC3\x84pfel"}, lock);
  EXPECT_EQ(manager->updates.back().newNames.size(), 1u);
}

// Follows a name whose write fails: it enters the user's set, misses the full list, and joins it
// at the next rebuild.
TEST_F(BaseProcessManagerTest, AFailedStoreRaisesWithoutNotifyingAndTheNextServiceListCatchesUp) {
  auto manager = make();
  // Without its table the insert must fail. The manager is made beforehand, as its constructor
  // reads that table.
  database_->connection().exec("DROP TABLE blockedprocesses");
  CheckableMutexLock lock(mutex_);
  EXPECT_THROW(manager->addBannedProcess("Scanner", lock), io::sqlite::error);
  EXPECT_TRUE(manager->updates.empty());
  EXPECT_TRUE(manager->canProcessGetDataOrMetadata("Scanner"));

  // Even an empty service list rebuilds the full list from its sources, and the user's set still
  // holds "Scanner".
  manager->setServerBannedProcessNames({}, lock);
  EXPECT_FALSE(manager->canProcessGetDataOrMetadata("Scanner"));
}

}  // namespace
}  // namespace kiv
