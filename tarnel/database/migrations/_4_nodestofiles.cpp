/*
 * Collects the id and archive of the file rows in fsnodes, converts each archive through
 * oldarchives and writes it back under the same id. Folder rows keep their archive.
 */
#include "tarnel/database/migrations/_4_nodestofiles.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tarnel/database/migrations/oldarchives.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

void _4_NodesToFiles::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  // Read everything first: the rows are rewritten while no statement is reading the table.
  std::vector<std::pair<std::int64_t, std::string>> files;
  {
    io::sqlite::stmt select(db, "SELECT inodeId, isFile, data FROM fsnodes");
    while (select.step()) {
      auto row = select.read();
      if (row.int64(1) != 0) {
        files.emplace_back(row.int64(0), row.text(2));
      }
    }
  }
  io::sqlite::stmt update(db, "UPDATE fsnodes SET data=? WHERE inodeId=?");
  for (const auto& [inodeId, data] : files) {
    const std::string rewritten = oldarchives::rewriteNodeAsFile(data);
    // One prepared statement serves all rows, so it has to be reset before the next pair of values
    // is bound.
    update.reset();
    update.bind().text_ref(1, rewritten).int64(2, inodeId);
    update.step();
  }
}

}  // namespace kiv
