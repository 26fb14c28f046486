// Per-thread units of work that tie in-memory change records to one SQL transaction: the
// outermost scope on a thread begins the transaction and collects the records; its commit
// commits the database first and then makes every record final, in the order added; without
// a commit every record undoes itself, newest first, and the transaction rolls back.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "tarnel/runtime/exception/baseexception.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

KIV_DECLARE_EXCEPTION(TransactionAlreadyCommittedException, BaseException);
KIV_DECLARE_EXCEPTION(NoTransactionInProgressException, BaseException);

// A change record (class names end in Tx). It applies its change to memory in its constructor
// or through its own operation; commit() makes the change final; the destructor undoes the
// change unless commit() ran. commit() runs after the database has committed, so it must not
// fail: a record whose commit() throws is logged as an error and left to undo itself.
class Transaction : public NonCopyable {
 public:
  virtual ~Transaction() = default;
  virtual void commit() = 0;
};

template <class T, class... Args>
std::unique_ptr<T> createTransaction(Args&&... args) {
  return std::make_unique<T>(std::forward<Args>(args)...);
}

// One scope, made on the stack by the code that changes something, with the engine-wide mutex
// held from before the outermost scope is made until after it ends. Nested scopes on the same
// thread join the outermost one; one of them ending without commit makes the whole unit roll
// back. State is per thread; a thread that ends with an open unit has it undone and rolled back.
class TransactionsOnThread : public NonCopyable {
 public:
  // `database` provides a nested `Transaction` type made from it (BaseDatabase::Transaction),
  // used only when this is the outermost scope of the thread.
  template <class Database>
  explicit TransactionsOnThread(Database& database) {
    open(&makeSqlTransaction<Database>, &database);
  }
  // Never throws.
  ~TransactionsOnThread();

  // In the outermost scope: commits the database, then every record in the order added; a
  // unit marked for rollback rolls back instead, without an error. In a nested scope: only
  // marks this scope committed. Throws TransactionAlreadyCommittedException on a second call,
  // NoTransactionInProgressException when the thread has no unit, and io::sqlite::error when
  // the database commit fails (then nothing is committed and the scope's end undoes all).
  // Once the database has committed it does not throw.
  void commit();

  // Makes a record of type T and appends it to the thread's unit; throws
  // NoTransactionInProgressException, without making the record, when the thread has none.
  template <class T, class... Args>
  static T& add(Args&&... args) {
    TransactionInfo& info = requireTransactionInfo();
    std::unique_ptr<T> record = createTransaction<T>(std::forward<Args>(args)...);
    T& reference = *record;
    append(info, std::move(record));
    return reference;
  }

  // Whether the calling thread has an open unit.
  static bool isInProgress();

 private:
  struct TransactionInfo;

  class SqlTransaction {
   public:
    virtual ~SqlTransaction() = default;
    virtual void commit() = 0;
  };

  template <class Database>
  class SqlTransactionOf : public SqlTransaction {
   public:
    explicit SqlTransactionOf(Database& database) : transaction_(database) {}
    void commit() override { transaction_.commit(); }

   private:
    typename Database::Transaction transaction_;
  };

  template <class Database>
  static std::unique_ptr<SqlTransaction> makeSqlTransaction(void* database) {
    return std::make_unique<SqlTransactionOf<Database>>(*static_cast<Database*>(database));
  }

  void open(std::unique_ptr<SqlTransaction> (*makeSql)(void*), void* database);
  static TransactionInfo& requireTransactionInfo();
  static void append(TransactionInfo& info, std::unique_ptr<Transaction> record);
  static void finishTransactionInfo() noexcept;

  // The calling thread's unit; deleted when its thread ends, which undoes and rolls back an
  // unfinished unit.
  static thread_local std::unique_ptr<TransactionInfo> transactionInfo;

  bool committed_ = false;
};

}  // namespace kiv
