/*
 * Opens real SQLite files in a temporary folder through FpeDatabase and checks what opening,
 * refusing, committing and closing leave on disk and in memory. The first fixture owns the paths,
 * a clock that moves only when slept on, the exit signal and the mutex, and each open() builds a
 * fresh database from them. A second fixture keeps one database open and pairs its rows with
 * in-memory change records, so that a unit of work can be seen to keep or undo both. The
 * durability tests fork a child that commits and ends without closing; the parent then reopens the
 * same file. Connections must be closed before a file is inspected, damaged or reopened, hence the
 * many inner blocks and resets.
 */
#include "tarnel/database/basedatabase.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarnel/cache/cachetestsupport.h"
#include "tarnel/database/databasetestsupport.h"
#include "tarnel/database/fpe/fpedatabase.h"
#include "tarnel/model/filetree/filetree.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsfile.h"
#include "tarnel/runtime/exception/databaseexception.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"
#include "tarnel/runtime/systemclock.h"
#include "tarnel/runtime/transaction.h"
#include "testing/support/powerlossvfs.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

using dbtest::kOpenFlags;
using dbtest::Rows;

// Time moves only when the database sleeps; each sleep can act (release a lock, fire the exit).
class SleepCountingClock : public SystemClock {
 public:
  // Whole seconds derived from the slept milliseconds: after 50 sleeps of 100 ms, elapsedMs_ is
  // 5000 and this returns 1700000005.
  std::int64_t now() const override { return 1700000000 + elapsedMs_ / 1000; }
  boost::chrono::steady_clock::time_point steadyNow() const override {
    return boost::chrono::steady_clock::time_point(boost::chrono::milliseconds(elapsedMs_));
  }
  // Returns at once in real time, so a wait of 30 seconds costs a test nothing. The method is
  // const in the base class, which is why both counters are mutable.
  void sleepFor(const boost::chrono::milliseconds& duration) const override {
    elapsedMs_ += duration.count();
    ++sleeps_;
    // Runs inside the sleeping call, after time and count have advanced, so the callback's number
    // starts at 1 and whatever it changes is visible to the next attempt.
    if (onSleep) {
      onSleep(sleeps_);
    }
  }

  std::function<void(int)> onSleep;
  int sleeps() const { return sleeps_; }
  std::int64_t elapsedMs() const { return elapsedMs_; }

 private:
  mutable std::int64_t elapsedMs_ = 0;
  mutable int sleeps_ = 0;
};

class BaseDatabaseTest : public ::testing::Test {
 protected:
  // A database left at the newest version by an earlier run.
  void createExisting() {
    boost::filesystem::create_directories(file_.parent_path());
    dbtest::createAtVersion(file_, 74);
  }

  // Construction does the opening and migrating, so a refused database shows up as an exception
  // from this call. A caller that drops the result closes the database again in the same
  // statement.
  std::unique_ptr<FpeDatabase> open(bool freshInstallAllowed = true) {
    return std::make_unique<FpeDatabase>(counters_, file_, logs_, clock_, freshInstallAllowed, exitSignal_,
                                         mutex_);
  }

  // Must stay the first member: file_ and logs_ are initialised from it, and members are
  // initialised in order of declaration.
  kiv::test::TempDir dir_;
  // Two folder levels that do not exist yet, so a test can tell whether opening created them.
  boost::filesystem::path file_ = boost::filesystem::path((dir_ / "nested" / "db").string()) / "tarnelfs.db";
  boost::filesystem::path logs_ = (dir_ / "logs").string();
  std::shared_ptr<MacCounterMaintainer> counters_ = std::make_shared<MacCounterMaintainer>();
  SleepCountingClock clock_;
  ExitSignal exitSignal_;
  CheckableMutex mutex_;
};

TEST_F(BaseDatabaseTest, CreatesFolderAndMigratedFileAndClosesCheckpointed) {
  auto database = open();
  EXPECT_TRUE(boost::filesystem::exists(file_));
  EXPECT_EQ(dbtest::scalar(database->connection(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(dbtest::scalar(database->connection(), "SELECT version FROM version"), "74");
  database->setPreference("written", "before close");
  database->close();
  database->close();  // a second close finds no handle and does nothing
  EXPECT_EQ(database->connection().handle(), nullptr);
  // A closed connection refuses further use with an error instead of reading through null.
  for (const auto& use : std::vector<std::function<void()>>{
           [&] { database->getSQLiteRuntimeLimit(SQLITE_LIMIT_VARIABLE_NUMBER); },
           [&] { database->getPreference("written", ""); }}) {
    try {
      use();
      // ADD_FAILURE does not return from the test, so the second use is still tried when the first
      // one wrongly succeeds.
      ADD_FAILURE() << "a closed database was used";
    } catch (const io::sqlite::error& e) {
      EXPECT_EQ(e.code, SQLITE_MISUSE);
    }
  }
  database.reset();

  // The log may be gone or empty. The existence check comes first because file_size throws for a
  // file that is not there, and both run before the raw connection below, which could create a log
  // of its own.
  EXPECT_FALSE(boost::filesystem::exists(file_.string() + "-wal") &&
               boost::filesystem::file_size(file_.string() + "-wal") > 0);
  io::sqlite::db raw(file_.string(), kOpenFlags);
  // Reading through a plain connection shows that the value reached the file itself and not just
  // the closed object's state.
  EXPECT_EQ(dbtest::scalar(raw, "SELECT value FROM preferences WHERE key = 'written'"), "before close");
}

TEST_F(BaseDatabaseTest, LockedFileOpensOnceTheLockGoesAway) {
  createExisting();
  // Held by pointer so that the callback can destroy the connection, and with it the exclusive
  // transaction, in the middle of open().
  auto locker = std::make_unique<io::sqlite::db>(file_.string(), kOpenFlags);
  locker->exec("BEGIN EXCLUSIVE");
  clock_.onSleep = [&locker](int sleeps) {
    if (sleeps == 50) {
      locker.reset();  // the other process lets go after five seconds
    }
  };
  auto database = open();
  // An exact count: the attempt right after the 50th sleep must succeed without another one. Five
  // seconds over 50 sleeps makes each sleep 100 ms.
  EXPECT_EQ(clock_.sleeps(), 50);
  EXPECT_EQ(dbtest::scalar(database->connection(), "SELECT version FROM version"), "74");
}

TEST_F(BaseDatabaseTest, FileLockedForLongerThanTheWaitFailsBusy) {
  createExisting();
  io::sqlite::db locker(file_.string(), kOpenFlags);
  locker.exec("BEGIN EXCLUSIVE");
  try {
    open();
    FAIL() << "opened a locked file";
  } catch (const io::sqlite::error& e) {
    EXPECT_EQ(e.code, SQLITE_BUSY);
  }
  // Simulated time. The wait must last its full 30 seconds, and the two seconds above that leave
  // room for the last steps without allowing a second full wait.
  EXPECT_GE(clock_.elapsedMs(), 30000);
  EXPECT_LT(clock_.elapsedMs(), 32000);
}

TEST_F(BaseDatabaseTest, ExitSignalEndsTheWaitAtTheNextBusyFailure) {
  createExisting();
  io::sqlite::db locker(file_.string(), kOpenFlags);
  locker.exec("BEGIN EXCLUSIVE");
  // The lock is held throughout, so the signal is the one thing that can end the wait early. It
  // fires inside the third sleep; the attempt after it fails busy again, and that error must come
  // out instead of a fourth sleep.
  clock_.onSleep = [this](int sleeps) {
    if (sleeps == 3) {
      exitSignal_("test", boost::none);
    }
  };
  try {
    open();
    FAIL() << "opened a locked file";
  } catch (const io::sqlite::error& e) {
    EXPECT_EQ(e.code, SQLITE_BUSY);
  }
  EXPECT_EQ(clock_.sleeps(), 3);
}

TEST_F(BaseDatabaseTest, FileThatIsNotADatabaseIsRefusedAsCorruptAndKept) {
  boost::filesystem::create_directories(file_.parent_path());
  {
    // The inner block closes the stream, which flushes the bytes to disk before open() looks at
    // them. A run of 'x' lacks the header text every SQLite database file starts with.
    std::ofstream garbage(file_.string(), std::ios::binary);
    garbage << std::string(4096, 'x');
  }
  dbtest::LogCapture log;
  try {
    open();
    FAIL() << "opened a file that is not a database";
  } catch (const DatabaseCorruptException& e) {
    EXPECT_EQ(exceptionMessage(e), "Database is Corrupt");
  }
  // These counts pin how often one refused open reports each stage: one set-up failure, two failed
  // integrity checks and one failed recovery. A change to the retry order shows up here.
  EXPECT_EQ(log.startingWith("Database set-up failed with SQLite error: ").size(), 1u);
  EXPECT_EQ(log.countExactly("DB Integrity Failed with SQLITE_NOTADB"), 2u);
  EXPECT_EQ(log.startingWith("DB Recovery Failed with: ").size(), 1u);
  EXPECT_EQ(boost::filesystem::file_size(file_), 4096u);
}

TEST_F(BaseDatabaseTest, NewDatabaseWhereNoneMayAppearIsRefusedWithoutAFolderOrFile) {
  EXPECT_THROW(open(false), FpeDomainDetectedOnNewInstallException);
  EXPECT_FALSE(boost::filesystem::exists(file_));
  // Checks the upper of the two folders, since creating the parent path would have made both.
  EXPECT_FALSE(boost::filesystem::exists((dir_ / "nested").string()))
      << "a folder was made for a refused database";
  // The same flag with an existing database: it forbids creating one, not opening one.
  createExisting();
  EXPECT_NO_THROW(open(false));
}

// Exceptions are mapped to values so that the table below can name the expected outcome. No case
// expects none or other, so both a successful open and an unforeseen exception count as failures.
enum class Refusal { none, newerVersion, corrupt, newDatabase, other };

// Every file of the database's folder by name, with its bytes.
std::map<std::string, std::string> folderContents(const boost::filesystem::path& folder) {
  std::map<std::string, std::string> contents;
  // Includes SQLite's side files, so a write-ahead log or shared-memory file that appears or
  // vanishes counts as a change just like altered bytes.
  for (const auto& entry : boost::filesystem::directory_iterator(folder)) {
    contents[entry.path().filename().string()] = kiv::test::readFile(entry.path().string());
  }
  return contents;
}

// Overwrites the first page of `table` with bytes that are no b-tree page.
void damageFirstPageOf(const boost::filesystem::path& file, const char* table) {
  std::int64_t page = 0;
  std::int64_t pageSize = 0;
  {
    // The block ends the statement and the connection before the file is written behind SQLite's
    // back; a connection still open could hold the old page in its cache.
    io::sqlite::db raw(file.string(), kOpenFlags);
    io::sqlite::stmt root(raw, "SELECT rootpage FROM sqlite_master WHERE name = ?");
    root.bind().text(1, table);
    EXPECT_TRUE(root.step());
    page = root.read().int64(0);
    pageSize = std::stoll(dbtest::scalar(raw, "PRAGMA page_size"));
  }
  // Opening for both reading and writing keeps the existing contents; an output-only stream would
  // truncate the file.
  std::fstream bytes(file.string(), std::ios::in | std::ios::out | std::ios::binary);
  // SQLite numbers pages from 1, so page 1 starts at offset 0. With a page size of 4096, root page
  // 5 starts at 4 * 4096 = 16384.
  bytes.seekp((page - 1) * pageSize);
  bytes << std::string(static_cast<std::size_t>(pageSize), '\xff');
}

TEST_F(BaseDatabaseTest, RefusedFileIsLeftAsItWasFound) {
  const struct {
    const char* name;
    // Builds the file for one case. Its connections are local, so they are closed by the time it
    // returns and the snapshot is taken.
    std::function<void()> make;
    bool freshInstallAllowed;
    Refusal refusal;
  } cases[] = {
      {"newer version",
       [this] {
         createExisting();
         io::sqlite::db raw(file_.string(), kOpenFlags);
         raw.exec("UPDATE version SET version = 75");
       },
       true, Refusal::newerVersion},
      {"newer version whose last write is still in the write-ahead log",
       [this] {
         createExisting();
         io::sqlite::db raw(file_.string(), kOpenFlags);
         raw.exec("PRAGMA journal_mode = WAL");
         // Closing the last connection normally copies the log into the main file and deletes it.
         // With this set, the update to 75 stays in the log, so a check that read the main file
         // alone would miss it. The cast matters because the function is variadic and expects a
         // pointer there.
         sqlite3_db_config(raw.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, static_cast<int*>(nullptr));
         raw.exec("UPDATE version SET version = 75");
       },
       true, Refusal::newerVersion},
      {"newer version in write-ahead mode, its log folded in and gone",
       [this] {
         createExisting();
         io::sqlite::db raw(file_.string(), kOpenFlags);
         // Here the closing connection does fold the log in and delete it, but the file header
         // still says write-ahead mode. Merely reading such a file the usual way can create side
         // files, which the folder comparison would catch.
         raw.exec("PRAGMA journal_mode = WAL");
         raw.exec("UPDATE version SET version = 75");
       },
       true, Refusal::newerVersion},
      {"damaged page in write-ahead mode",
       [this] {
         createExisting();
         {
           // Closed before the damage is done, so that the table's page is in the main file and no
           // log holds an intact copy that would hide the damage.
           io::sqlite::db raw(file_.string(), kOpenFlags);
           raw.exec("PRAGMA journal_mode = WAL");
         }
         damageFirstPageOf(file_, "fles");
       },
       true, Refusal::corrupt},
      {"damaged page that a rebuild of the indexes does not heal",
       [this] {
         createExisting();
         damageFirstPageOf(file_, "fles");
       },
       true, Refusal::corrupt},
      {"parent chain that loops",
       [this] {
         createExisting();
         io::sqlite::db raw(file_.string(), kOpenFlags);
         // A folder of the root beside two folders that are each other's parent, one with a child.
         dbtest::execScript(
             raw,
             "INSERT INTO fsnodes (inodeId, parentInodeId, name, isFile, permissionBits, "
             "createdAtTimestamp, modifiedAtTimestamp, accessedAtTimestamp, uid, gid, xattrs, "
             "fileAttributes, folderFetchState, conflictCopy) SELECT column1, column2, column3, "
             "0, 493, 0, 0, 0, 0, 0, '', 0, 0, 0 FROM (VALUES (10, 2, 'a'), (11, 12, 'b'), "
             "(12, 11, 'c'), (13, 11, 'd'))");
       },
       true, Refusal::corrupt},
      {"empty file where no new database may appear",
       [this] {
         boost::filesystem::create_directories(file_.parent_path());
         // SQLite takes a file of zero bytes for a new, empty database, so the file's existence
         // alone does not make it an existing one.
         std::ofstream(file_.string()).close();
       },
       false, Refusal::newDatabase},
      {"empty version table where no new database may appear",
       [this] {
         boost::filesystem::create_directories(file_.parent_path());
         io::sqlite::db raw(file_.string(), kOpenFlags);
         // The table exists but has no row, so there is no version to read and the file still
         // counts as new.
         raw.exec("CREATE TABLE version (version INTEGER PRIMARY KEY)");
       },
       false, Refusal::newDatabase},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from nothing; side files of the previous one would otherwise distort both
    // the open and the comparison.
    boost::filesystem::remove_all(file_.parent_path());
    c.make();
    // Taken after make() and before open(), so any difference found later comes from the refused
    // open.
    const auto before = folderContents(file_.parent_path());
    Refusal refusal = Refusal::none;
    try {
      open(c.freshInstallAllowed);
    } catch (const NewVersionFoundMigrationException&) {
      refusal = Refusal::newerVersion;
    } catch (const DatabaseCorruptException&) {
      refusal = Refusal::corrupt;
    } catch (const FpeDomainDetectedOnNewInstallException&) {
      refusal = Refusal::newDatabase;
    } catch (...) {
      refusal = Refusal::other;
    }
    EXPECT_EQ(refusal, c.refusal);
    // Compared inside EXPECT_TRUE, which keeps the binary contents of whole database files out of
    // the failure message.
    EXPECT_TRUE(folderContents(file_.parent_path()) == before) << "the refused file changed";
  }
}

TEST_F(BaseDatabaseTest, PreferencesReadBackByTheirStoredText) {
  auto database = open();
  auto& connection = database->connection();
  dbtest::execScript(connection,
                     "INSERT INTO preferences VALUES ('text true', 'true'), ('empty', ''), ('zero', '0'), "
                     "('one', '1'), ('null', NULL)");
  struct Case {
    const char* key;
    bool boolWithFalseDefault;
    bool boolWithTrueDefault;
    // Follows a stricter rule than the two columns above, so the same stored text can give
    // different answers.
    std::optional<bool> optionalBool;
    const char* text;
  };
  // With a bool default, just '0' reads as false, and the default applies to the missing key
  // alone: '' and NULL count as present and read as true. Without a default, '1' is true, while
  // missing, '' and NULL give no value, so 'true' reads as false there. As text, NULL reads as ''
  // and not as the default.
  const Case cases[] = {
      {"missing", false, true, std::nullopt, "default"},
      {"text true", true, true, false, "true"},
      {"empty", true, true, std::nullopt, ""},
      {"zero", false, false, false, "0"},
      {"one", true, true, true, "1"},
      {"null", true, true, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(database->getPreference(c.key, false), c.boolWithFalseDefault);
    EXPECT_EQ(database->getPreference(c.key, true), c.boolWithTrueDefault);
    EXPECT_EQ(database->getPreference(c.key), c.optionalBool);
    EXPECT_EQ(database->getPreference(c.key, "default"), c.text);
  }

  database->setPreference("flag", true);
  EXPECT_EQ(database->getPreference("flag"), std::optional<bool>(true));
  database->setPreference("flag", false);
  EXPECT_EQ(database->getPreference("flag"), std::optional<bool>(false));
  // C++ prefers converting a pointer to bool over building a std::string, so without an overload
  // for literals this call would store a flag.
  database->setPreference("literal", "yes");  // a literal is stored as text, not as a bool
  EXPECT_EQ(database->getPreference("literal", ""), "yes");
}

TEST_F(BaseDatabaseTest, BackingStoreIdentityIsAbsentUntilSaved) {
  auto database = open();
  EXPECT_EQ(database->getLastBackingStoreIdentity(), std::nullopt);
  database->saveBackingStoreIdentity("store-1");
  EXPECT_EQ(database->getLastBackingStoreIdentity(), std::optional<std::string>("store-1"));
  // Lowers the limit on this one connection to a known value, so the result does not depend on how
  // SQLite was built.
  sqlite3_limit(database->connection().handle(), SQLITE_LIMIT_VARIABLE_NUMBER, 999);
  EXPECT_EQ(database->getSQLiteRuntimeLimit(SQLITE_LIMIT_VARIABLE_NUMBER), 999);
  // sqlite3_limit both reads and sets, and leaves the limit alone when given a negative value. A
  // getter that passed another number could return 999 once and something else here.
  EXPECT_EQ(database->getSQLiteRuntimeLimit(SQLITE_LIMIT_VARIABLE_NUMBER), 999)
      << "reading changed the limit";
}

// A change record over one in-memory value; it can be told to fail its commit.
class SetValueTx : public Transaction {
 public:
  // The change takes effect at once and the old value is kept for the undo, so code in the same
  // unit already sees the new value.
  SetValueTx(int& target, int value, bool failCommit = false)
      : target_(target), previous_(target), failCommit_(failCommit) {
    target_ = value;
  }
  // Destruction without a successful commit is the undo. The target must therefore outlive the
  // record.
  ~SetValueTx() override {
    if (!committed_) {
      target_ = previous_;
    }
  }
  void commit() override {
    // Throws before committed_ is set, so a failing record still puts its own old value back when
    // it is destroyed.
    if (failCommit_) {
      throw std::runtime_error("record cannot commit");
    }
    committed_ = true;
  }

 private:
  int& target_;
  int previous_;
  bool failCommit_;
  bool committed_ = false;
};

// Keeps a migrated database open for the whole test. database_ belongs to the derived class, so it
// is destroyed before the clock, exit signal and mutex it was opened with.
class UnitOfWorkTest : public BaseDatabaseTest {
 protected:
  void SetUp() override {
    database_ = open();
    // Created outside any unit of work, so a rollback in a test undoes rows but leaves the table.
    database_->connection().exec("CREATE TABLE items (v INTEGER)");
  }
  void insertRow(int value) {
    io::sqlite::stmt insert(database_->connection(), "INSERT INTO items VALUES (?)");
    insert.bind().int64(1, value);
    insert.step();
  }
  // Sorted, and returned as text, so the expected rows are written as strings whatever the order
  // of insertion.
  Rows rows() { return dbtest::query(database_->connection(), "SELECT v FROM items ORDER BY v"); }

  std::unique_ptr<FpeDatabase> database_;
  int first_ = 0;
  int second_ = 0;
};

TEST_F(UnitOfWorkTest, MemoryAndDatabaseCommitOrUndoTogether) {
  {
    TransactionsOnThread scope(*database_);
    // add() is static and takes no scope: it finds the unit through the current thread, so a scope
    // must already be open on it.
    TransactionsOnThread::add<SetValueTx>(first_, 1);
    insertRow(1);
    scope.commit();
  }
  {
    // Never committed. Leaving the block takes first_ from 2 back to 1 and drops row 2.
    TransactionsOnThread scope(*database_);
    TransactionsOnThread::add<SetValueTx>(first_, 2);
    insertRow(2);
  }
  {
    TransactionsOnThread outer(*database_);
    TransactionsOnThread::add<SetValueTx>(first_, 3);
    insertRow(3);
    {
      TransactionsOnThread inner(*database_);
      TransactionsOnThread::add<SetValueTx>(second_, 3);
      insertRow(4);
    }  // ends uncommitted: the whole unit is rolled back
    // Does not throw although the inner scope has already doomed the unit, so a quiet commit() of
    // an outer scope is no proof that the changes were kept.
    EXPECT_NO_THROW(outer.commit());
  }
  // The first unit alone survives: the third had set both values to 3, and its rollback returns
  // them to 1 and 0.
  EXPECT_EQ(first_, 1);
  EXPECT_EQ(second_, 0);
  EXPECT_EQ(rows(), Rows({{"1"}}));
  EXPECT_FALSE(TransactionsOnThread::isInProgress());
}

TEST_F(UnitOfWorkTest, RecordFailingAfterTheDatabaseCommittedDoesNotStopTheOthers) {
  {
    TransactionsOnThread scope(*database_);
    // Added first on purpose: its exception must not keep the second record from committing. The
    // database has committed by then, so undoing the second record would leave memory behind the
    // stored rows.
    TransactionsOnThread::add<SetValueTx>(first_, 1, true);
    TransactionsOnThread::add<SetValueTx>(second_, 2);
    insertRow(5);
    EXPECT_NO_THROW(scope.commit());
  }
  EXPECT_EQ(rows(), Rows({{"5"}}));
  EXPECT_EQ(second_, 2) << "a record after the failing one was undone although the database kept the change";
}

TEST_F(UnitOfWorkTest, FailedDatabaseCommitUndoesEverything) {
  dbtest::execScript(
      database_->connection(),
      "PRAGMA foreign_keys = ON;"
      "CREATE TABLE parents (id INTEGER PRIMARY KEY);"
      "CREATE TABLE children (parent INTEGER REFERENCES parents(id) DEFERRABLE INITIALLY DEFERRED);");
  {
    TransactionsOnThread scope(*database_);
    TransactionsOnThread::add<SetValueTx>(first_, 9);
    insertRow(9);
    // No parent 42 exists. A deferred constraint lets the insert pass and is checked at COMMIT,
    // which gives a commit that fails after every statement succeeded.
    database_->connection().exec("INSERT INTO children VALUES (42)");  // fails only at COMMIT
    EXPECT_THROW(scope.commit(), io::sqlite::error);
  }
  EXPECT_EQ(first_, 0);
  EXPECT_EQ(rows(), Rows{});
  // Nothing is left open: the next unit works.
  TransactionsOnThread scope(*database_);
  // SQLite leaves the transaction open when a deferred constraint makes COMMIT fail. Without an
  // explicit rollback, this unit would start inside the old one and row 9 could still be stored.
  insertRow(10);
  scope.commit();
  EXPECT_EQ(rows(), Rows({{"10"}}));
}

// Commits in a burst of creations skip the wait for the disk, and only those: the level stays
// FULL for every other commit, also after a failed one, and the log is synced at the latest
// after a bounded number of them.
TEST_F(UnitOfWorkTest, DeferredCommitsAreCountedUntilTheLogIsSynced) {
  auto& connection = database_->connection();
  const auto commitRow = [&](int value) {
    TransactionsOnThread scope(*database_);
    insertRow(value);
    scope.commit();
  };
  {
    BaseDatabase::DeferredSync deferred(*database_);
    commitRow(1);
    commitRow(2);
    {
      TransactionsOnThread scope(*database_);  // no rows changed: nothing to sync
      scope.commit();
    }
    EXPECT_TRUE(database_->hasDeferredCommits());
    // 2 is FULL. The deferring scope is still alive here, so the level may be lowered during a
    // commit but must be back between commits.
    EXPECT_EQ(dbtest::scalar(connection, "PRAGMA synchronous"), "2");
    dbtest::execScript(connection,
                       "PRAGMA foreign_keys = ON;"
                       "CREATE TABLE parents (id INTEGER PRIMARY KEY);"
                       "CREATE TABLE children (parent INTEGER REFERENCES parents(id) DEFERRABLE INITIALLY "
                       "DEFERRED);");
    {
      TransactionsOnThread scope(*database_);
      connection.exec("INSERT INTO children VALUES (42)");  // fails only at COMMIT
      EXPECT_THROW(scope.commit(), io::sqlite::error);
    }
    // The failed commit must restore the level as well, or later commits outside the burst would
    // silently stop waiting for the disk.
    EXPECT_EQ(dbtest::scalar(connection, "PRAGMA synchronous"), "2");
    // Brings the count to zero, so the loop below reaches the bound exactly at its last commit.
    database_->syncDeferredCommits();
    EXPECT_FALSE(database_->hasDeferredCommits());
    for (int value = 0; value < BaseDatabase::kMostDeferredCommits; ++value) {
      commitRow(100 + value);
    }
    EXPECT_FALSE(database_->hasDeferredCommits()) << "the last of the allowed deferred commits syncs";
    // The sync at the bound starts a new count and does not end the deferring: this commit is
    // deferred again.
    commitRow(3);
    EXPECT_TRUE(database_->hasDeferredCommits());
  }
  // Outside the deferring scope. A sync covers the whole log file, including what earlier commits
  // wrote to it.
  commitRow(4);  // waits for the disk, and so takes the deferred ones with it
  EXPECT_FALSE(database_->hasDeferredCommits());
  // The loop's rows plus the four single ones, 1 to 4; the empty unit and the failed one add none.
  EXPECT_EQ(dbtest::scalar(connection, "SELECT COUNT(*) FROM items"),
            std::to_string(BaseDatabase::kMostDeferredCommits + 4));
}

// A scope defers the commits of its own thread only. Another thread that takes the engine's mutex
// while the scope's thread has it released (waiting for another process, say) commits as it
// would without the scope, waiting for the disk: its commit may be one that must be there before
// it answers, and it takes the deferred ones with it.
TEST_F(UnitOfWorkTest, ADeferringScopeLeavesTheCommitsOfOtherThreadsWaitingForTheDisk) {
  BaseDatabase::DeferredSync deferred(*database_);
  {
    TransactionsOnThread scope(*database_);
    insertRow(1);
    scope.commit();
  }
  ASSERT_TRUE(database_->hasDeferredCommits());
  std::string level;
  std::thread other([&] {
    TransactionsOnThread scope(*database_);
    // Read inside the other thread's unit while the deferring scope is still alive on the first
    // thread, so it shows the level that thread will commit with.
    level = dbtest::scalar(database_->connection(), "PRAGMA synchronous");
    insertRow(2);
    scope.commit();
  });
  // Joined before level and the rows are read; this is what makes the unguarded string usable
  // here.
  other.join();
  EXPECT_EQ(level, "2") << "FULL";
  EXPECT_FALSE(database_->hasDeferredCommits());
  EXPECT_EQ(rows(), Rows({{"1"}, {"2"}}));
}

// A process that ends without closing the database keeps every deferred commit it made.
TEST_F(BaseDatabaseTest, DeferredCommitsOutliveAProcessThatDies) {
  // Creates the file, then closes it before the fork: a SQLite connection must not be carried into
  // a child process.
  open().reset();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto database = open();
    CheckableMutexLock lock(mutex_);
    BaseDatabase::DeferredSync deferred(*database);
    for (int i = 0; i < 3; ++i) {
      TransactionsOnThread scope(*database);
      database->setPreference("deferred " + std::to_string(i), "kept");
      scope.commit();
    }
    // _exit skips destructors, so the database is not closed and nothing gets synced on the way
    // out. Status 3 reports that no commit was deferred, in which case the test would prove
    // nothing.
    _exit(database->hasDeferredCommits() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto database = open();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(database->getPreference("deferred " + std::to_string(i), ""), "kept") << i;
  }
}

// A loss of power takes back the creations whose commits did not wait for the disk. The sync
// application may have been told their inodes already, so none of them is given out again.
TEST_F(BaseDatabaseTest, AfterALossOfPowerNoInodeGivenOutIsGivenAgain) {
  open().reset();
  // Carries the last inode number from the child to the parent; after the fork they share no
  // memory, so a plain variable would not do.
  int highest[2];
  ASSERT_EQ(::pipe(highest), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(highest[0]);
    // Installed before the child opens the database, so that the writes of its connection are
    // tracked. Status 2 sets this failure apart from the others.
    if (!test::installPowerLossVfs(file_.parent_path().string())) {
      _exit(2);
    }
    auto database = open();
    // Numbers are handed out from memory, starting at the stored counter. This changes the child's
    // copy of counters_; the parent's stays as it was.
    counters_->nextInodeId = database->countersTable().getNextInodeId().get();
    CheckableMutexLock lock(mutex_);
    const FSFolderPtr root = FileTree::generateRootFolder();
    BaseDatabase::DeferredSync deferred(*database);
    std::uint64_t last = 0;
    for (int i = 0; i < 20; ++i) {
      const auto file =
          std::make_shared<MacFSFile>(root, "made " + std::to_string(i), counters_->takeNextInodeId());
      TransactionsOnThread scope(*database);
      database->insert(*file, nullptr);
      scope.commit();
      last = file->getInodeId().get();
    }
    const bool told = ::write(highest[1], &last, sizeof last) == static_cast<ssize_t>(sizeof last);
    _exit(told && database->hasDeferredCommits() ? 0 : 3);  // the power goes
  }
  ::close(highest[1]);
  std::uint64_t last = 0;
  // The parent has closed its own write end, so if the child dies without writing, read returns 0
  // and told is false instead of the test hanging.
  const bool told = ::read(highest[0], &last, sizeof last) == static_cast<ssize_t>(sizeof last);
  ::close(highest[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(told && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Proves that the log held unsynced writes to lose; with none, the checks below would say
  // nothing about a loss of power.
  EXPECT_GT(test::dropUnsyncedWrites(file_.string() + "-wal"), 0u);
  test::dropUnsyncedWrites(file_.string());

  auto database = open();
  EXPECT_EQ(dbtest::scalar(database->connection(), "SELECT COUNT(*) FROM fsnodes WHERE name LIKE 'made %'"),
            "0")
      << "the creations were on the disk already";
  // The rows are gone, yet the counter must lie beyond every number handed out, so it has to reach
  // the disk ahead of the creations that use it.
  EXPECT_GT(database->countersTable().getNextInodeId().get(), last);
  // A run that closes the file gives the next run the counter as it left it.
  const std::uint64_t next = database->countersTable().getNextInodeId().get();
  // Closed before the next open so that the counter passes through an orderly shutdown. There the
  // exact value must return, with no numbers skipped.
  database.reset();
  EXPECT_EQ(open()->countersTable().getNextInodeId().get(), next);
}

// What an earlier run's background downloads left goes at start: a data file that cannot be
// removed keeps its row for the next start, and a row naming a path outside the folder never
// makes the start-up remove anything there.
TEST_F(BaseDatabaseTest, BackgroundDownloadsOfAnEarlierRunAreRemovedAtStart) {
  auto database = open();
  const boost::filesystem::path folder = boost::filesystem::path(dir_.path().string()) / "background";
  const boost::filesystem::path outside = boost::filesystem::path(dir_.path().string()) / "outside";
  boost::filesystem::create_directories(folder / "busy");
  std::ofstream((folder / "busy" / "inner").string()) << "x";  // a folder that cannot be removed as a file
  std::ofstream((folder / "done").string()) << "data";
  std::ofstream(outside.string()) << "not ours";
  {
    // Held for the inserts and released at the end of the block, before the clean-up is called.
    CheckableMutexLock lock(mutex_);
    database->insertBackgroundCacheFile(InodeId(10), "done");
    database->insertBackgroundCacheFile(InodeId(11), "busy");
    // Resolves to the file made above, beside the folder, so a removal that followed the path
    // would really delete it and be noticed.
    database->insertBackgroundCacheFile(InodeId(12), "../outside");
  }
  test::RecordingDownloader downloader;
  test::FixedFreeSpaceChecker checker;
  dbtest::LogCapture logs;

  database->removeBackgroundCacheFilesOnStartup(downloader, checker, folder);

  EXPECT_FALSE(boost::filesystem::exists(folder / "done"));
  EXPECT_TRUE(boost::filesystem::exists(outside));
  // Row 10 goes with its file and row 12 goes although its file stays; row 11 remains so that the
  // next start tries again.
  EXPECT_EQ(dbtest::query(database->connection(), "SELECT inodeId, cacheDataId FROM backgroundcachefiles"),
            (Rows{{"11", "busy"}}));
  EXPECT_EQ(logs.count("Unable to remove unnecessary BackgroundCacheData with cacheDataId busy. "), 1);
  // The clean-up must not start a download in place of what it removed.
  EXPECT_TRUE(downloader.scheduled.empty());
}

}  // namespace
}  // namespace kiv
