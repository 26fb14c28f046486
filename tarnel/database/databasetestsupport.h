// Helpers for the database tests only: captured log messages, raw SQL scripts and query
// results as text, and databases brought to a chosen schema version.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <boost/filesystem/path.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "shared/logging/logger.h"
#include "tarnel/database/migrationmanager.h"
#include "tarnel/database/sqlite.h"

namespace kiv::dbtest {

// Collects the text of every log record, debug included, while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(boost::make_shared<Sink>()) {
    logging::detail::setEnabledLevel(logging::Level::trace);
    boost::log::core::get()->add_sink(sink_);
  }
  ~LogCapture() {
    boost::log::core::get()->remove_sink(sink_);
    logging::detail::setEnabledLevel(logging::Level::info);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> messages() const { return sink_->locked_backend()->messages; }
  bool contains(std::string_view text) const {
    const auto all = messages();
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  std::size_t count(std::string_view text) const {
    const auto all = messages();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
  }
  // The messages that start with `prefix`, in order.
  std::vector<std::string> startingWith(std::string_view prefix) const {
    std::vector<std::string> found;
    for (const auto& message : messages()) {
      if (message.compare(0, prefix.size(), prefix) == 0) {
        found.push_back(message);
      }
    }
    return found;
  }

 private:
  struct Backend : boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
    void consume(const boost::log::record_view& record) {
      if (auto message = record[boost::log::expressions::smessage]) {
        messages.push_back(*message);
      }
    }
    std::vector<std::string> messages;
  };
  using Sink = boost::log::sinks::synchronous_sink<Backend>;
  boost::shared_ptr<Sink> sink_;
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
