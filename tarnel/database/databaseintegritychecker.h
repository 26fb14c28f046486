// Checks that the database file is sound before it is migrated, tries one repair (rebuilding
// every index) when it is not, and refuses it with DatabaseCorruptException if that fails.
#pragma once

namespace kiv {

namespace io::sqlite {
class db;
}

class DatabaseIntegrityChecker {
 public:
  explicit DatabaseIntegrityChecker(io::sqlite::db& connection) : db_(connection) {}

  // False when the file passed at once, true when the repair healed it; throws
  // DatabaseCorruptException ("Database is Corrupt") when it fails again after the repair.
  // The file is never deleted, moved or recreated.
  bool ensureIntegrity();

  // True when the file is not sound; SQLite errors other than corrupt (11) and not a
  // database (26) propagate.
  bool isCorrupt();

  // REINDEX; failures are only logged.
  void recover() noexcept;

 private:
  io::sqlite::db& db_;
};

}  // namespace kiv
