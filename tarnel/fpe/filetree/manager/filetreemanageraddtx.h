// Adds a file or folder to the tree inside a unit of work; unless the unit commits, the added
// node is deleted again.
#pragma once

#include <boost/filesystem/path.hpp>

#include "tarnel/model/filetree/additionaldataforfsnode.h"
#include "tarnel/model/filetree/fsnode/fsnodeptr.h"
#include "tarnel/runtime/transaction.h"

namespace kiv {

class FileTreeManager;

// Made through TransactionsOnThread::add and used on that thread with the engine-wide mutex
// held; `manager` must outlive it. Holds one node: a second addition before commit throws
// FileTreeManagerTxAlreadySetException, changing nothing.
class FileTreeManagerAddTx : public Transaction {
 public:
  explicit FileTreeManagerAddTx(FileTreeManager& manager) : manager_(manager) {}
  ~FileTreeManagerAddTx() override;

  // As the manager's addFile/addFolder (a name that is not valid throws
  // InvalidNodeNameException before anything changes); the new node is recorded.
  FSFilePtr addFile(const FSFolderPtr& parent, const boost::filesystem::path& name,
                    const AdditionalDataForFsNode& data);
  FSFolderPtr addFolder(const FSFolderPtr& parent, const boost::filesystem::path& name,
                        const AdditionalDataForFsNode& data);
  void commit() noexcept override;

 private:
  void requireNothingRecorded() const;
  // Null is always accepted; a node while another is recorded throws.
  void setAddedNode(FSNodePtr node);

  FileTreeManager& manager_;
  FSNodePtr addedNode_;
};

}  // namespace kiv
