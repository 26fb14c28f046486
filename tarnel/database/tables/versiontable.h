// Accessor of the `version` table: the schema version reached and the database instance id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

namespace io::sqlite {
class db;
}

class VersionTable {
 public:
  explicit VersionTable(io::sqlite::db& connection) : db_(connection) {}

  void createVersionTable();
  // 0 while the table has no row.
  std::int32_t getVersion() const;
  // Updates nothing while the table has no row.
  void updateVersion(std::int32_t version);

  // No value when the id is missing, NULL or empty.
  std::optional<std::string> getDatabaseInstanceIdString() const;
  void updateDatabaseInstanceId(std::string_view id);

 private:
  io::sqlite::db& db_;
};

}  // namespace kiv
