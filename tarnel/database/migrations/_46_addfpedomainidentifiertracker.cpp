/*
 * Creates a table that can hold a single row and fills it with a newly generated random UUID in
 * text form.
 */
#include "tarnel/database/migrations/_46_addfpedomainidentifiertracker.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "tarnel/database/sqlite.h"

namespace kiv {

void _46_AddFpeDomainIdentifierTracker::alter(io::sqlite::db& db,
                                              const boost::filesystem::path& /*logsPath*/) {
  // A second row would either repeat key 1 or break the check.
  db.exec(
      "CREATE TABLE fpeDomainIdentifierTracker (     singleRowConstraintId INTEGER PRIMARY KEY NOT NULL "
      "DEFAULT 1,  "
      "   domainIdentifier TEXT NOT NULL,     CONSTRAINT onerow CHECK(singleRowConstraintId=1))");
  const std::string identifier = boost::uuids::to_string(boost::uuids::random_generator()());
  // The key is left out: in the empty table SQLite assigns 1, which passes the check.
  io::sqlite::stmt insert(db, "INSERT INTO fpeDomainIdentifierTracker (domainIdentifier) VALUES (?)");
  insert.bind().text(1, identifier);
  insert.step();
}

}  // namespace kiv
