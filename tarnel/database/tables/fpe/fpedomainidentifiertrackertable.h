// The identifier of the File Provider domain this database belongs to
// (`fpeDomainIdentifierTracker`, one row written when the table was created).
#pragma once

#include <string>

namespace kiv {

namespace io::sqlite {
class db;
}

class FpeDomainIdentifierTrackerTable {
 public:
  explicit FpeDomainIdentifierTrackerTable(io::sqlite::db& connection) : db_(connection) {}

  // The stored identifier, or the empty text.
  std::string getFpeDomainIdentifier() const;
  void deserialize(std::string& domainIdentifier);

 private:
  io::sqlite::db& db_;
};

}  // namespace kiv
