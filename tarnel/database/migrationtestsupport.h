// Helpers for the tests of the schema steps: databases that older programs left at a given
// version, filled as those programs filled them, migrated to the newest version and compared
// query by query.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tarnel/database/databasetestsupport.h"
#include "tarnel/database/migrationmanager.h"
#include "tarnel/database/sqlite.h"
#include "testing/support/testsupport.h"

namespace kiv::dbtest {

using Fill = std::function<void(io::sqlite::db&)>;

// One query and the rows it must return.
struct Expectation {
  const char* query;
  Rows rows;
};

inline void expectRows(io::sqlite::db& db, const std::vector<Expectation>& expected) {
  for (const Expectation& expectation : expected) {
    EXPECT_EQ(query(db, expectation.query), expectation.rows) << expectation.query;
  }
}

// An older database filled, migrated to the newest version and checked: by its expected rows,
// by log lines that must have been written, and by any further check.
struct MigrationCase {
  const char* name;
  std::int32_t startVersion;
  Fill fill;
  std::vector<Expectation> expected;
  std::vector<std::string> logged = {};
  std::function<void(io::sqlite::db&)> check = nullptr;
};

// Databases at a given version are built once per suite by the real steps and copied for each
// case, so that each case starts from the file an older program left.
class OlderDatabaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { templates_ = new kiv::test::TempDir(); }
  static void TearDownTestSuite() {
    delete templates_;
    templates_ = nullptr;
  }

  // A fresh copy of a database at `version`, filled by `fill` (when given) on its own connection.
  boost::filesystem::path databaseAt(std::int32_t version, const Fill& fill = nullptr) {
    const boost::filesystem::path original =
        boost::filesystem::path(templates_->path().string()) / ("v" + std::to_string(version) + ".db");
    if (!boost::filesystem::exists(original)) {
      createAtVersion(original, version);
    }
    const boost::filesystem::path copy =
        boost::filesystem::path(dir_.path().string()) / ("case" + std::to_string(++copies_) + ".db");
    boost::filesystem::copy_file(original, copy);
    if (fill) {
      io::sqlite::db db(copy.string(), kOpenFlags);
      fill(db);
    }
    return copy;
  }

  // Brings the file to the newest version with `logs_` as the logs folder.
  void migrate(const boost::filesystem::path& file) {
    io::sqlite::db db(file.string(), kOpenFlags);
    db.exec("PRAGMA synchronous = OFF");
    MigrationManager(db, logs_, true);
  }

  void runCases(const std::vector<MigrationCase>& cases) {
    for (const MigrationCase& c : cases) {
      runCase(c);
    }
  }

  void runCase(const MigrationCase& c) {
    SCOPED_TRACE(c.name);
    const boost::filesystem::path file = databaseAt(c.startVersion, c.fill);
    std::optional<LogCapture> log;
    if (!c.logged.empty()) {
      log.emplace();
    }
    migrate(file);
    io::sqlite::db db(file.string(), kOpenFlags);
    EXPECT_EQ(scalar(db, "SELECT version FROM version"), "74");
    expectRows(db, c.expected);
    for (const std::string& line : c.logged) {
      EXPECT_TRUE(log->contains(line)) << line;
    }
    if (c.check) {
      c.check(db);
    }
  }

  kiv::test::TempDir dir_;
  boost::filesystem::path logs_ = boost::filesystem::path(dir_.path().string()) / "logs";

 private:
  // One suite at a time holds the built versions.
  static inline kiv::test::TempDir* templates_ = nullptr;
  int copies_ = 0;
};

// One cache record of an older database, as the programs of its time wrote it.
inline void insertCache(io::sqlite::db& db, std::int64_t inode, std::int64_t size,
                        std::int64_t sizeAtLastConsistentState) {
  io::sqlite::stmt insert(db,
                          "INSERT INTO cachefiles (touchSequence, cacheDataId, dirtyData, size, "
                          "sizeAtLastConsistentState, intervals, inodeId) VALUES (?, ?, 0, ?, ?, '', ?)");
  insert.bind()
      .int64(1, inode)
      .text(2, "c" + std::to_string(inode))
      .int64(3, size)
      .int64(4, sizeAtLastConsistentState)
      .int64(5, inode);
  insert.step();
}

}  // namespace kiv::dbtest
