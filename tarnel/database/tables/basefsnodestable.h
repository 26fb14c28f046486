// Stores the file tree's nodes as `fsnodes` rows and loads the whole tree back at start; the
// statements and the row layout shared by every node table.
#pragma once

#include <boost/filesystem/path.hpp>
#include <chrono>
#include <cstdint>

#include "tarnel/database/cachedstatement.h"
#include "tarnel/database/sqlite.h"
#include "tarnel/database/tables/inodeidresultiterator.h"
#include "tarnel/model/filetree/filetree.h"
#include "tarnel/model/filetree/fsfolder/folderfetchstate.h"
#include "tarnel/model/filetree/fsnode/fsnodeptr.h"
#include "tarnel/runtime/inodeid.h"
#include "tarnel/runtime/noncopyable.h"

namespace kiv {

class FSPermissions;

// Runs every statement at once on the connection; the caller holds the engine-wide mutex and,
// when it writes, the transaction of its thread.
class BaseFSNodesTable : public NonCopyable {
 public:
  using TimePoint = std::chrono::sys_seconds;

  explicit BaseFSNodesTable(io::sqlite::db& connection);

  virtual void insert(const MacFSNode& node);
  virtual void insertOrIgnore(const MacFSNode& node);
  virtual void update(const MacFSNode& node);
  virtual void remove(const MacFSNode& node);
  virtual io::sqlite::stmt getDeserializeSqlStatement();
  virtual FSNodePtr deserializeRow(InodeId inodeId, bool isFile, io::sqlite::stmt::reader& row);
  // `name` is the row's own text, valid during the call.
  virtual FSNodePtr deserializeFile(InodeId inodeId, FSPermissions permissions, std::string_view name,
                                    TimePoint created, TimePoint modified, TimePoint accessed,
                                    bool conflictCopy, io::sqlite::stmt::reader& row);
  virtual FSNodePtr deserializeFolder(InodeId inodeId, FSPermissions permissions, std::string_view name,
                                      TimePoint created, TimePoint modified, TimePoint accessed,
                                      io::sqlite::stmt::reader& row);
  virtual FSNodePtr createFSFile(const FSFolderPtr& parent, std::string_view name, InodeId inodeId,
                                 io::sqlite::stmt::reader& row) = 0;
  virtual FSNodePtr createFSFolder(const FSFolderPtr& parent, std::string_view name, InodeId inodeId,
                                   FolderFetchState fetchState, io::sqlite::stmt::reader& row) = 0;
  // Binds the 18 parameters of the insert and update statements, `inodeId` last.
  virtual void bind(io::sqlite::stmt& statement, const MacFSNode& node) = 0;

  void updateLastUsedTime(const MacFSFolder& folder);

  // The start-up load: every row becomes a node, linked under its parent. Inserts the root
  // folder first when its row is missing. Rows that cannot become a tree (an orphan, a parent
  // that is a file, a root that is a file or has a parent, a parent chain in a circle, a
  // damaged column) throw exceptions derived from DatabaseCorruptException.
  void deserialize(InodeIdToFSNodeMap& nodes);

  // Folders (never files, never a NULL time) used before `time`, least recently used first.
  InodeIdResultIterator getFoldersWithOlderLastUsedTime(TimePoint time);

 protected:
  // Not deleted through this class: the database owns the concrete table.
  ~BaseFSNodesTable() = default;

  io::sqlite::db& connection() { return db_; }

 private:
  void write(io::sqlite::stmt& statement, const MacFSNode& node);

  io::sqlite::db& db_;
  CachedStatement insert_;
  CachedStatement update_;
};

}  // namespace kiv
