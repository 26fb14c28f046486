// Helpers for the database tests only: captured log messages, raw SQL scripts and query
// results as text, and databases brought to a chosen schema version.
#pragma once

#include <sqlite3.h>

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "shared/logging/logcapture.h"
#include "tarnel/database/migrationmanager.h"
#include "tarnel/database/sqlite.h"

namespace kiv::dbtest {

// Opens a test database for reading and writing, creating it when missing.
inline constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// Keeps every log record, trace included, while it lives.
class LogCapture : public test::LogCapture {
 public:
  LogCapture() : test::LogCapture(logging::Level::trace) {}
};

// Runs a script of several statements (test fixtures only; the engine never does this).
inline void execScript(io::sqlite::db& db, const std::string& script) {
  char* message = nullptr;
  const int result = sqlite3_exec(db.handle(), script.c_str(), nullptr, nullptr, &message);
  if (result != SQLITE_OK) {
    const std::string text = message != nullptr ? message : "";
    sqlite3_free(message);
    throw std::runtime_error("script failed: " + text + " in: " + script);
  }
}

using Rows = std::vector<std::vector<std::string>>;

// Every row of a query, each value as text and NULL as "NULL".
inline Rows query(io::sqlite::db& db, std::string_view sql) {
  Rows rows;
  io::sqlite::stmt statement(db, sql);
  const int columns = sqlite3_column_count(statement.handle());
  while (statement.step()) {
    auto row = statement.read();
    std::vector<std::string> values;
    for (int column = 0; column < columns; ++column) {
      values.push_back(row.isNull(column) ? "NULL" : row.text(column));
    }
    rows.push_back(values);
  }
  return rows;
}

// The single value of a query with one row and one column.
inline std::string scalar(io::sqlite::db& db, std::string_view sql) {
  const Rows rows = query(db, sql);
  if (rows.size() != 1 || rows[0].size() != 1) {
    throw std::runtime_error("not a single value: " + std::string(sql));
  }
  return rows[0][0];
}

// The columns of a table as "name|type|notnull|default|pk", in the order SQLite holds them.
inline std::vector<std::string> tableInfo(io::sqlite::db& db, const std::string& table) {
  std::vector<std::string> columns;
  for (const auto& row : query(db, "PRAGMA table_info(" + table + ")")) {
    columns.push_back(row[1] + "|" + row[2] + "|" + row[3] + "|" + row[4] + "|" + row[5]);
  }
  return columns;
}

// A database file brought to `version` by the real steps, as older programs left it.
inline void createAtVersion(const boost::filesystem::path& file, std::int32_t version,
                            const boost::filesystem::path& logsPath = boost::filesystem::path()) {
  io::sqlite::db db(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  db.exec("PRAGMA synchronous = OFF");  // fixtures need no durability; it keeps the tests quick
  MigrationManager(db, logsPath, true, version);
}

}  // namespace kiv::dbtest
