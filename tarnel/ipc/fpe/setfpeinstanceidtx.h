// Makes a new extension instance id current at once, putting the previous one back (in memory
// and in the database) unless its unit of work commits.
#pragma once

#include <string>

#include "tarnel/runtime/transaction.h"

namespace kiv {

class FpeDataModificationHandler;

// Made through TransactionsOnThread::add; `handler` must outlive it.
class SetFpeInstanceIdTx : public Transaction {
 public:
  SetFpeInstanceIdTx(FpeDataModificationHandler& handler, const std::string& newInstanceId);
  ~SetFpeInstanceIdTx() override;

  void commit() override { committed_ = true; }

 private:
  FpeDataModificationHandler& handler_;
  const std::string previousInstanceId_;
  bool committed_ = false;
};

}  // namespace kiv
