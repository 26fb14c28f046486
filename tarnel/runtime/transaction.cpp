#include "tarnel/runtime/transaction.h"

#include "shared/logging/log.h"
#include "tarnel/runtime/exception/exceptionreporting.h"

namespace kiv {

struct TransactionsOnThread::TransactionInfo {
  explicit TransactionInfo(std::unique_ptr<SqlTransaction> transaction) : sql(std::move(transaction)) {}

  // Records go newest first, then the SQL transaction, which rolls back unless committed.
  ~TransactionInfo() {
    while (!records.empty()) {
      records.pop_back();
    }
    sql.reset();
  }

  std::unique_ptr<SqlTransaction> sql;
  std::deque<std::unique_ptr<Transaction>> records;
  std::int64_t depth = 0;     // nested scopes open above the outermost one
  bool rollbackOnly = false;  // some scope of the unit ended without committing
};

thread_local std::unique_ptr<TransactionsOnThread::TransactionInfo> TransactionsOnThread::transactionInfo;

void TransactionsOnThread::open(std::unique_ptr<SqlTransaction> (*makeSql)(void*), void* database) {
  if (transactionInfo) {
    ++transactionInfo->depth;
    return;
  }
  // Begins the SQL transaction; if that throws, nothing is installed.
  transactionInfo = std::make_unique<TransactionInfo>(makeSql(database));
}

TransactionsOnThread::~TransactionsOnThread() {
  if (!transactionInfo) {
    return;
  }
  if (!committed_) {
    transactionInfo->rollbackOnly = true;
  }
  if (transactionInfo->depth < 1) {
    finishTransactionInfo();
  } else {
    --transactionInfo->depth;
  }
}

void TransactionsOnThread::commit() {
  if (committed_) {
    KIV_THROW(TransactionAlreadyCommittedException());
  }
  if (!transactionInfo) {
    KIV_THROW(NoTransactionInProgressException());
  }
  if (transactionInfo->depth == 0) {
    if (!transactionInfo->rollbackOnly) {
      transactionInfo->sql->commit();
      // The database holds the change now: every record must become final too, or memory and
      // database would disagree. A record that fails is reported and the others go on.
      for (const auto& record : transactionInfo->records) {
        try {
          record->commit();
        } catch (...) {
          KIV_LOG_ERROR << "A change record failed to commit after the database committed: "
                        << currentExceptionDiagnosticInformation();
        }
      }
    }
    finishTransactionInfo();
  }
  committed_ = true;
}

bool TransactionsOnThread::isInProgress() {
  return transactionInfo != nullptr;
}

TransactionsOnThread::TransactionInfo& TransactionsOnThread::requireTransactionInfo() {
  if (!transactionInfo) {
    KIV_THROW(NoTransactionInProgressException());
  }
  return *transactionInfo;
}

void TransactionsOnThread::append(TransactionInfo& info, std::unique_ptr<Transaction> record) {
  info.records.push_back(std::move(record));
}

void TransactionsOnThread::finishTransactionInfo() noexcept {
  // Cleared before the records undo themselves, so that nothing they do finds a half-gone unit.
  std::unique_ptr<TransactionInfo> info = std::move(transactionInfo);
  info.reset();
}

}  // namespace kiv
