// The database mismatch checker over a real content cache, tarnelfs.db and file tree, with the
// system's paths answered by the test and real files and folders at those paths: what counts as
// a mismatch, what is reported, and when the engine is stopped.
#include "tarnel/fpe/drive/dbmismatchchecker.h"

#include <gtest/gtest.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tarnel/fpe/cache/fpe/fpecache_testsupport.h"
#include "tarnel/fpe/domain/fpedomainbase.h"
#include "tarnel/fpe/drive/dbmismatchcheckerutil.h"
#include "tarnel/fpe/drive/fpeoperationtimeoutexception.h"
#include "tarnel/fpe/drive/fpeutils.h"
#include "tarnel/ports/ipcsendertestsupport.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {
namespace {

// Marker answers: getPathForInode() below compares each answer with them and throws the matching
// exception instead of returning a path.
constexpr const char* kTimeout = "<timeout>";
constexpr const char* kFailed = "<failed>";
constexpr const char* kDisconnected = "<disconnected>";

// Gives each inode's answers in turn (the last one again once they run out): a path, or one of
// the failures above.
class AnsweringFpeUtils : public FpeUtils {
 public:
  // Takes the inode's front answer and drops it unless it is the last, so {A, B} gives A, B, B. An
  // inode without an entry makes at() throw std::out_of_range, which shows up a look-up the test
  // did not expect.
  std::string getPathForInode(std::uint64_t inodeId, const std::chrono::milliseconds& timeout) override {
    std::lock_guard<std::mutex> guard(mutex_);
    // Recorded before the answer is examined, so failed look-ups count too.
    timeouts.push_back(timeout);
    std::vector<std::string>& queue = answers.at(inodeId);
    const std::string answer = queue.front();
    if (queue.size() > 1) {
      queue.erase(queue.begin());
    }
    if (answer == kTimeout) {
      KIV_THROW(FpeOperationTimeoutException());
    }
    if (answer == kFailed) {
      KIV_THROW(FpeOperationFailedException());
    }
    if (answer == kDisconnected) {
      KIV_THROW(FpeConnectionInvalidatedException());
    }
    return answer;
  }

  std::map<std::uint64_t, std::vector<std::string>> answers;
  std::vector<std::chrono::milliseconds> timeouts;

 private:
  std::mutex mutex_;  // guards the answers and the time-outs
};

// The real directory test, or a failing one while told to.
class SwitchableUtil : public DBMismatchCheckerUtilImpl {
 public:
  bool isDirectory(const std::string& path) override {
    if (fail) {
      // The checker catches std::exception around this call, from which filesystem_error derives.
      throw boost::filesystem::filesystem_error(
          "status", path, boost::system::errc::make_error_code(boost::system::errc::io_error));
    }
    return DBMismatchCheckerUtilImpl::isDirectory(path);
  }
  bool fail = false;
};

// Wires a checker to the cache fixture, scripted path answers and a recording sender. The
// fixture's lock is held when a test begins, so tests release it before the checker takes the
// engine mutex and lock it again before reading the preference.
class DBMismatchCheckerTest : public ::testing::Test {
 protected:
  DBMismatchCheckerTest() {
    boost::filesystem::create_directories(systemFolder("folder"));
    // A real directory with a package-like name, for the row that expects it to be ignored.
    boost::filesystem::create_directories(systemFolder("Report.pages"));
    std::ofstream(systemFolder("file.txt")) << "contents";
  }

  // A path in the stand-in for the system's view of the domain.
  std::string systemFolder(const std::string& name) const {
    return (f.dir.path() / "system" / name).string();
  }

  FSFilePtr file(const std::string& name) { return f.addFile(name); }
  FSFolderPtr folder(const std::string& name) {
    return f.tree->addFolder(f.tree->getFileTree().getRootFolder(), name, {});
  }

  bool preferenceRecorded() { return f.database->getPreference("dbMismatchDetected", false); }
  void setPreference(bool value) {
    TransactionsOnThread transactions(*f.database);
    f.database->setPreference("dbMismatchDetected", value);
    transactions.commit();
  }
  void enable(bool on) {
    CheckableMutexLock lock(f.engineMutex);
    checker.enableDBMismatchDetection(on, lock);
  }
  // The numeric values of the consistency metrics sent so far, by metric name.
  std::vector<std::string> consistency(const std::string& name) const {
    std::vector<std::string> values;
    for (const MetricData& metric : ipc.metricsNamed(name)) {
      EXPECT_EQ(metric.moduleName, "DBMismatchChecker");
      values.push_back(metric.keyValuePairs.at(MetricField::NUMERIC_VALUE));
    }
    return values;
  }

  test::FpeCacheFixture f;
  test::MetricRecordingIpcSender ipc;
  AnsweringFpeUtils fpeUtils;
  SwitchableUtil util;
  // Declared last, so the checker is built after everything it refers to and destroyed first.
  DBMismatchChecker checker{*f.cache, *f.tree, ipc, f.engineMutex, f.exitSignal, fpeUtils, *f.database, util};
};

TEST_F(DBMismatchCheckerTest, AConfirmedMismatchWithDetectionOnRecordsItAndStopsTheEngine) {
  const FSFilePtr model = file("a.txt");
  // One answer serves both look-ups, so the path is confirmed: the model holds a file where the
  // system has a folder.
  fpeUtils.answers[model->getInodeId().get()] = {systemFolder("folder")};
  f.materialize({model->getInodeId()});
  f.lock.unlock();
  enable(true);

  EXPECT_THROW(checker.checkForDBMismatch(), FpeDBMismatchStateDetectedException);

  EXPECT_TRUE(f.exitSignal.isExitTriggered());
  // The exit signal keeps the exception it was given and throws it here, which proves its type was
  // kept.
  EXPECT_THROW(f.exitSignal.throwExceptionIfSet(), FpeDBMismatchStateDetectedException);
  EXPECT_EQ(consistency("FPE_CONSISTENCY_DB_MISMATCH"), std::vector<std::string>{"1"});
  // Two entries: the first look-up and the confirming one, each with 90000 ms.
  EXPECT_EQ(fpeUtils.timeouts, std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(90000)));
  f.lock.lock();
  EXPECT_TRUE(preferenceRecorded());
}

// Detection starts off and enable() is not called, so the check returns after sending the metric
// and nothing is stored or signalled.
TEST_F(DBMismatchCheckerTest, WithDetectionOffAMismatchIsOnlyReported) {
  const FSFolderPtr model = folder("dir");
  fpeUtils.answers[model->getInodeId().get()] = {systemFolder("file.txt")};
  f.materialize({model->getInodeId()});
  f.lock.unlock();

  checker.checkForDBMismatch();

  EXPECT_FALSE(f.exitSignal.isExitTriggered());
  EXPECT_EQ(consistency("FPE_CONSISTENCY_DB_MISMATCH"), std::vector<std::string>{"1"});
  f.lock.lock();
  EXPECT_FALSE(preferenceRecorded());
}

TEST_F(DBMismatchCheckerTest, ASampleOfMissingNodesAndPackagesIsConsistent) {
  // Both sampled items drop out under the mutex: 999 has no node and the other is a package. The
  // empty candidate list then gives a metric of 0 under the OK name.
  const FSFilePtr package = file("Report.pages");
  package->setIsPackageNode(true);
  f.materialize({InodeId(999), package->getInodeId()});
  f.lock.unlock();
  enable(true);

  checker.checkForDBMismatch();

  EXPECT_EQ(consistency("FPE_CONSISTENCY_DB_OK"), std::vector<std::string>{"0"});
  EXPECT_EQ(f.logCount("Non-existent node in materialized set with inodeId: 999"), 1);
  EXPECT_EQ(f.logCount("Skipping package file, inodeId: " + std::to_string(package->getInodeId().get())), 1);
  EXPECT_TRUE(fpeUtils.timeouts.empty()) << "nothing left to look up";
  EXPECT_FALSE(f.exitSignal.isExitTriggered());
}

// One item each: the model's kind, the system's answers to the two look-ups.
TEST_F(DBMismatchCheckerTest, OnlyTheOtherKindAtTheSamePathTwiceCountsAsAMismatch) {
  // The rows call isNodeMismatched() directly, so neither the cache nor the model needs these
  // inodes.
  struct Row {
    const char* what;
    ItemType::type expected;
    std::vector<std::string> answers;
    bool mismatch;
  };
  // In the moved row, the first answer is a folder and differs from FILE, but the second path is
  // another one, so the result is false; that second path need not exist, as only the strings are
  // compared.
  const std::vector<Row> rows{
      {"file held as folder", ItemType::FILE, {systemFolder("folder")}, true},
      {"folder held as file", ItemType::FOLDER, {systemFolder("file.txt")}, true},
      {"same kind", ItemType::FILE, {systemFolder("file.txt")}, false},
      {"moved between the look-ups",
       ItemType::FILE,
       {systemFolder("folder"), systemFolder("elsewhere")},
       false},
      {"package folder", ItemType::FILE, {systemFolder("Report.pages")}, false},
      {"first look-up times out", ItemType::FOLDER, {kTimeout}, false},
      {"second look-up fails", ItemType::FILE, {systemFolder("folder"), kFailed}, false},
      {"connection to the system lost", ItemType::FILE, {kDisconnected}, false},
  };
  std::uint64_t inodeId = 100;
  for (const Row& row : rows) {
    // Pre-increment gives the rows the ids 101 to 108, so each has its own answers.
    fpeUtils.answers[++inodeId] = row.answers;
    EXPECT_EQ(checker.isNodeMismatched(InodeId(inodeId), row.expected), row.mismatch) << row.what;
  }
}

// The folder at this path would be a mismatch for FILE if the directory test worked, so the false
// result comes from the failure alone.
TEST_F(DBMismatchCheckerTest, ADirectoryTestThatFailsCountsAsNoMismatch) {
  util.fail = true;
  fpeUtils.answers[7] = {systemFolder("folder")};

  EXPECT_FALSE(checker.isNodeMismatched(InodeId(7), ItemType::FILE));
  EXPECT_EQ(f.logCount("is_directory failed for "), 1);
}

TEST_F(DBMismatchCheckerTest, TheSwitchClearsARecordedMismatchOrStopsTheEngineAtOnce) {
  setPreference(true);
  f.lock.unlock();
  enable(false);
  f.lock.lock();
  EXPECT_FALSE(preferenceRecorded());
  EXPECT_FALSE(f.exitSignal.isExitTriggered());

  // The record is set again, as the first half cleared it; switching on must now stop the engine
  // without a check.
  setPreference(true);
  f.lock.unlock();
  // Locked here rather than through enable(), so the test can see afterwards that the checker
  // released it.
  CheckableMutexLock lock(f.engineMutex);
  EXPECT_THROW(checker.enableDBMismatchDetection(true, lock), FpeDBMismatchStateDetectedException);

  EXPECT_FALSE(lock.owns_lock()) << "the exit signal fires with the engine mutex released";
  EXPECT_TRUE(f.exitSignal.isExitTriggered());
  EXPECT_THROW(f.exitSignal.throwExceptionIfSet(), FpeDBMismatchStateDetectedException);
  EXPECT_TRUE(fpeUtils.timeouts.empty()) << "no check ran";
  f.lock.lock();
}

}  // namespace
}  // namespace kiv
