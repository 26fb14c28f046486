// Renames, moves or overwrites inside a unit of work; unless the unit commits, the node goes
// back to its old folder and name and an overwritten node comes back.
#pragma once

#include <boost/filesystem/path.hpp>

#include "tarnel/model/filetree/fsnode/fsnodeptr.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

class FileTreeManager;

// Made through TransactionsOnThread::add and used on that thread with the engine-wide mutex
// held; `manager` must outlive it. Holds one change: a second one before commit throws
// FileTreeManagerTxAlreadySetException, changing nothing. A change that throws (a name that is
// not valid, a missing folder, a folder moved below itself) records nothing and changes nothing.
class FileTreeManagerRenameTx : public Transaction {
 public:
  explicit FileTreeManagerRenameTx(FileTreeManager& manager) : manager_(manager) {}
  ~FileTreeManagerRenameTx() override;

  // Each returns the manager's answer: true when the node stays in its folder.
  bool rename(const FSNodePtr& node, const boost::filesystem::path& newPath);
  bool rename(const FSNodePtr& node, const FSFolderPtr& newParent, const boost::filesystem::path& newName);
  // `target` leaves the tree and `source` takes its folder and name.
  bool overwrite(const FSNodePtr& source, const FSNodePtr& target);
  void commit() noexcept override;

 private:
  void requireNothingRecorded() const;

  FileTreeManager& manager_;
  FSNodePtr renamedNode_;
  boost::filesystem::path oldPath_;
  FSNodePtr overwrittenNode_;
  FSFolderPtr overwrittenNodeParent_;
};

}  // namespace kiv
