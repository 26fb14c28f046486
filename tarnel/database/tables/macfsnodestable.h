// The node table the engine instantiates: `fsnodes` rows together with their `fpefsnodes`
// rows, written in the caller's transaction so that both come and go together.
#pragma once

#include "tarnel/database/tables/basefsnodestable.h"
#include "tarnel/database/tables/fpe/fpefsnodestable.h"

namespace kiv {

class MacFSNodesTable : public BaseFSNodesTable {
 public:
  explicit MacFSNodesTable(io::sqlite::db& connection)
      : BaseFSNodesTable(connection), fpeNodes_(connection) {}
  ~MacFSNodesTable() = default;

  void insert(const MacFSNode& node) override;
  void insertOrIgnore(const MacFSNode& node) override;
  void update(const MacFSNode& node) override;
  void remove(const MacFSNode& node) override;
  io::sqlite::stmt getDeserializeSqlStatement() override;
  FSNodePtr deserializeRow(InodeId inodeId, bool isFile, io::sqlite::stmt::reader& row) override;
  // Refuses a file whose `isLastContentChangeRemote` is NULL or whose `fpefsnodes` row is
  // missing (InvalidFSNodeInDBException).
  FSNodePtr deserializeFile(InodeId inodeId, FSPermissions permissions, std::string_view name,
                            TimePoint created, TimePoint modified, TimePoint accessed, bool conflictCopy,
                            io::sqlite::stmt::reader& row) override;
  FSNodePtr createFSFile(const FSFolderPtr& parent, std::string_view name, InodeId inodeId,
                         io::sqlite::stmt::reader& row) override;
  FSNodePtr createFSFolder(const FSFolderPtr& parent, std::string_view name, InodeId inodeId,
                           FolderFetchState fetchState, io::sqlite::stmt::reader& row) override;
  void bind(io::sqlite::stmt& statement, const MacFSNode& node) override;

 private:
  FpeFSNodesTable fpeNodes_;
};

}  // namespace kiv
