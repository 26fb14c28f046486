/*
 * Keeps banned process names unique by looking a name up before inserting it, and reads them back
 * as plain strings.
 */
#include "tarnel/database/tables/blockedprocesstable.h"

#include "tarnel/database/sqlite.h"

namespace kiv {

void BlockedProcessTable::insertBlockedProcess(std::string_view name) {
  {
    // The inner scope destroys the select before the insert is prepared, so no open read remains
    // when writing.
    io::sqlite::stmt select(db_, "SELECT * FROM blockedprocesses WHERE processName = ?");
    select.bind().text_ref(1, name);
    if (select.step()) {
      return;
    }
  }
  io::sqlite::stmt insert(db_, "INSERT INTO blockedprocesses VALUES (?)");
  insert.bind().text_ref(1, name);
  insert.step();
}

std::vector<std::string> BlockedProcessTable::getBlockedProcesses() const {
  std::vector<std::string> names;
  io::sqlite::stmt statement(db_, "SELECT * FROM blockedprocesses");
  while (statement.step()) {
    names.push_back(statement.read().text(0));
  }
  return names;
}

}  // namespace kiv
