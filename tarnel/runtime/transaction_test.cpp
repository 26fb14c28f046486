/*
 * Runs nested scopes, commits and failures through a fake database and a fake record that append
 * to one shared list of events, so an expected list checks the order across database and memory
 * together. The fake transaction reports its rollback, and a record its undo, from the destructor,
 * so these events appear only once the unit is destroyed. Tests that look for them therefore
 * compare the list after the scope's block has closed.
 */
#include "tarnel/runtime/transaction.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kiv {
namespace {

using Events = std::vector<std::string>;

// Stands in for the database: records what its SQL transaction is asked to do.
struct RecordingDatabase {
  Events& events;
  bool failBegin = false;

  class Transaction {
   public:
    explicit Transaction(RecordingDatabase& database) : events_(database.events) {
      // Throwing before the event is added leaves the list untouched, and since the object was
      // never fully constructed, its destructor adds no rollback either.
      if (database.failBegin) {
        throw std::runtime_error("cannot begin");
      }
      events_.push_back("BEGIN TRANSACTION");
    }
    ~Transaction() {
      if (!committed_) {
        events_.push_back("ROLLBACK TRANSACTION");
      }
    }
    void commit() {
      events_.push_back("COMMIT TRANSACTION");
      committed_ = true;
    }

   private:
    Events& events_;
    bool committed_ = false;
  };
};

class RecordTx : public Transaction {
 public:
  RecordTx(Events& events, std::string name, bool failCommit = false)
      : events_(events), name_(std::move(name)), failCommit_(failCommit) {
    events_.push_back("apply " + name_);
  }
  ~RecordTx() override {
    if (!committed_) {
      events_.push_back("undo " + name_);
    }
  }
  void commit() override {
    // Throws before committed_ is set, so the destructor still reports the undo of a record that
    // failed to commit.
    if (failCommit_) {
      throw std::runtime_error("commit of " + name_ + " failed");
    }
    events_.push_back("commit " + name_);
    committed_ = true;
  }

 private:
  Events& events_;
  std::string name_;
  bool failCommit_;
  bool committed_ = false;
};

class TransactionsOnThreadTest : public ::testing::Test {
 protected:
  // The unit is static per thread and outlives the fixture, so one left open here would turn the
  // next test's outermost scope into a nested one.
  void TearDown() override { EXPECT_FALSE(TransactionsOnThread::isInProgress()); }

  Events events_;
  RecordingDatabase database_{events_};
};

TEST_F(TransactionsOnThreadTest, OutermostCommitCommitsTheDatabaseFirstThenRecordsInOrder) {
  {
    TransactionsOnThread scope(database_);
    TransactionsOnThread::add<RecordTx>(events_, "a");
    TransactionsOnThread::add<RecordTx>(events_, "b");
    scope.commit();
  }
  EXPECT_EQ(events_, (Events{"BEGIN TRANSACTION", "apply a", "apply b", "COMMIT TRANSACTION", "commit a",
                             "commit b"}));
}

TEST_F(TransactionsOnThreadTest, UnitsThatDoNotCommitUndoNewestFirstThenRollBack) {
  struct Case {
    const char* name;
    bool commitInner;
    bool commitOuter;
  };
  const Case cases[] = {
      {"outermost not committed", true, false},
      {"nested not committed poisons the outer commit", false, true},
      {"neither committed", false, false},
  };
  // In the second case the inner scope's end sets rollbackOnly, so outer.commit() skips the SQL
  // commit and undoes the unit without throwing. In the other two the undo happens in the outer
  // destructor. The events are the same in all three.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    {
      TransactionsOnThread outer(database_);
      TransactionsOnThread::add<RecordTx>(events_, "a");
      {
        TransactionsOnThread inner(database_);
        TransactionsOnThread::add<RecordTx>(events_, "b");
        if (c.commitInner) {
          inner.commit();
        }
      }
      if (c.commitOuter) {
        EXPECT_NO_THROW(outer.commit());
      }
    }
    EXPECT_EQ(events_, (Events{"BEGIN TRANSACTION", "apply a", "apply b", "undo b", "undo a",
                               "ROLLBACK TRANSACTION"}));
  }
}

// At outer.commit() the depth is still 1, so the database is not committed. Resetting inner brings
// the depth to 0, and the outer destructor then finishes the unit, which undoes the record
// although both scopes were marked committed.
TEST_F(TransactionsOnThreadTest, OutermostCommittingWhileANestedScopeIsOpenOnlyMarksItself) {
  {
    TransactionsOnThread outer(database_);
    auto inner = std::make_unique<TransactionsOnThread>(database_);
    TransactionsOnThread::add<RecordTx>(events_, "a");
    outer.commit();
    inner->commit();
    inner.reset();
  }
  EXPECT_EQ(events_, (Events{"BEGIN TRANSACTION", "apply a", "undo a", "ROLLBACK TRANSACTION"}));
}

TEST_F(TransactionsOnThreadTest, MisuseIsRefused) {
  EXPECT_THROW(TransactionsOnThread::add<RecordTx>(events_, "a"), NoTransactionInProgressException);
  EXPECT_TRUE(events_.empty()) << "the record was made without a unit";

  TransactionsOnThread scope(database_);
  scope.commit();
  EXPECT_THROW(scope.commit(), TransactionAlreadyCommittedException);

  // The commit above closed the unit, so the next scope is outermost again and does begin a SQL
  // transaction, which is where failBegin takes effect.
  database_.failBegin = true;
  // Braces are needed: with parentheses the statement would declare a variable named database_.
  EXPECT_THROW(TransactionsOnThread{database_}, std::runtime_error);
  EXPECT_FALSE(TransactionsOnThread::isInProgress());
}

TEST_F(TransactionsOnThreadTest, RecordFailingToCommitDoesNotStopTheRestOrThrow) {
  {
    TransactionsOnThread scope(database_);
    TransactionsOnThread::add<RecordTx>(events_, "a");
    TransactionsOnThread::add<RecordTx>(events_, "b", true);
    TransactionsOnThread::add<RecordTx>(events_, "c");
    EXPECT_NO_THROW(scope.commit());
  }
  // Records are destroyed newest first, but c and a are already final, so only b reports an undo,
  // after the last commit. No rollback follows, because the database did commit.
  EXPECT_EQ(events_, (Events{"BEGIN TRANSACTION", "apply a", "apply b", "apply c", "COMMIT TRANSACTION",
                             "commit a", "commit c", "undo b"}));
}

TEST_F(TransactionsOnThreadTest, EachThreadHasItsOwnUnit) {
  TransactionsOnThread scope(database_);
  // Starts as true so that the check passes only if the other thread really wrote false.
  bool otherThreadSawUnit = true;
  std::thread([&otherThreadSawUnit] { otherThreadSawUnit = TransactionsOnThread::isInProgress(); }).join();
  EXPECT_FALSE(otherThreadSawUnit);
  scope.commit();
}

}  // namespace
}  // namespace kiv
