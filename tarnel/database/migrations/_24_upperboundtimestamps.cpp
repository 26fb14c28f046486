/*
 * Lowers node times above 4294967295 to that value in fsnodes and stores an update event for each
 * affected file that the step's name rules let through. Matching rows are first copied to memory
 * with their old times; each is then rewritten, and for files the old and capped times go on to
 * the event builder. The builder resolves the path, asks the rules about the name and the folders
 * above it, and leaves without an event if either excludes the node. Folders are capped without an
 * event.
 */
#include "tarnel/database/migrations/_24_upperboundtimestamps.h"

#include <vector>

#include "shared/logging/log.h"
#include "shared_file_patterns_types.h"
#include "tarnel/database/migrations/datamigration.h"
#include "tarnel/database/migrations/migrationutils.h"
#include "tarnel/database/sqlite.h"

namespace kiv {

namespace step24::old {

using namespace datamigration;

// Before the escaped dots of the system names and before the download and Terramodel
// temporary names.
const UnsyncableFilePatterns g_unsyncable_file_patterns_constants =
    frozenConstants(lists::systemUnescapedDots(), lists::temporaryFirstFive());

namespace {
// Must stay below the constants: objects at namespace scope in one file are initialised in the
// order of their definitions, and this one is built from them.
const FrozenNameRules rules(g_unsyncable_file_patterns_constants, &isTempOfficeFolder);
}  // namespace

bool isTempOfficeFolder(const boost::filesystem::path& name) {
  if (!hasOfficeTemporaryTail(name.native())) {
    return false;
  }
  // Report.docx.ab-12345678-abcdef fits, as does Report..ab-12345678-abcdef, since the extension
  // is optional; with xlsm between the dots it does not.
  static const boost::regex expression(".*[.](doc|docx|xlsx|pptx)?[.].{2}-.{8}-.{6}",
                                       boost::regex::perl | boost::regex::icase);
  return matchesWholeName(name, expression);
}

bool isIgnorable(const boost::filesystem::path& name, bool isFile, const PlatformSpecificData& platformData) {
  return rules.isIgnorable(name, isFile, platformData);
}

bool isInFilteredFolder(const boost::filesystem::path& path) {
  return rules.isInFilteredFolder(path);
}

}  // namespace step24::old

namespace {
constexpr std::uint64_t kUpperBound = 4294967295ULL;

struct CappedRow {
  std::uint64_t inodeId;
  bool isFile;
  std::uint64_t parentInodeId;
  std::string name;
  std::uint64_t createdAt;
  std::uint64_t modifiedAt;
  std::string xattrs;
};
}  // namespace

void _24_UpperBoundTimeStamps::alter(io::sqlite::db& db, const boost::filesystem::path& /*logsPath*/) {
  // Rows are collected before any is rewritten, so the selection never reads a table that
  // changes under it.
  std::vector<CappedRow> rows;
  {
    io::sqlite::stmt select(
        db,
        "SELECT inodeId, isFile, parentInodeId, name, createdAtTimestamp, modifiedAtTimestamp, "
        "xattrs FROM fsnodes WHERE createdAtTimeStamp>? OR modifiedAtTimeStamp>?");
    // The test is strict, so a row whose times are both 4294967295 or less is left alone and gets
    // no event.
    select.bind()
        .int64(1, static_cast<std::int64_t>(kUpperBound))
        .int64(2, static_cast<std::int64_t>(kUpperBound));
    while (select.step()) {
      auto row = select.read();
      rows.push_back(CappedRow{static_cast<std::uint64_t>(row.int64(0)), row.int64(1) != 0,
                               static_cast<std::uint64_t>(row.int64(2)), row.text(3),
                               static_cast<std::uint64_t>(row.int64(4)),
                               static_cast<std::uint64_t>(row.int64(5)), row.text(6)});
    }
  }

  io::sqlite::stmt update(db,
                          "UPDATE fsnodes SET createdAtTimestamp=?, modifiedAtTimestamp=? WHERE inodeId=?");
  for (const CappedRow& row : rows) {
    KIV_LOG_INFO << "Fixing Timestamps for inodeId: " << row.inodeId;
    // With createdAt 5000000000 and modifiedAt 1700000000, only the first changes, to 4294967295;
    // the row keeps the old pair for the event.
    const std::uint64_t createdAt = row.createdAt < kUpperBound ? row.createdAt : kUpperBound;
    const std::uint64_t modifiedAt = row.modifiedAt < kUpperBound ? row.modifiedAt : kUpperBound;
    // One prepared statement serves all rows, and SQLite refuses new bindings on a stepped
    // statement until it is reset.
    update.reset();
    update.bind()
        .int64(1, static_cast<std::int64_t>(createdAt))
        .int64(2, static_cast<std::int64_t>(modifiedAt))
        .int64(3, static_cast<std::int64_t>(row.inodeId));
    update.step();
    if (row.isFile) {
      // The database already holds the capped times here, so the old ones must come from the
      // collected row.
      createUpdateFleForNode(db, row.inodeId, true, row.parentInodeId, row.name, row.xattrs, row.createdAt,
                             row.modifiedAt, createdAt, modifiedAt);
    }
  }
}

boost::filesystem::path _24_UpperBoundTimeStamps::getPath(io::sqlite::db& db, std::uint64_t inodeId) {
  return datamigration::getPath(db, inodeId);
}

void _24_UpperBoundTimeStamps::createUpdateFleForNode(io::sqlite::db& db, std::uint64_t inodeId, bool isFile,
                                                      std::uint64_t parentInodeId, const std::string& name,
                                                      const std::string& xattrs, std::uint64_t oldCreatedAt,
                                                      std::uint64_t oldModifiedAt, std::uint64_t newCreatedAt,
                                                      std::uint64_t newModifiedAt) {
  KIV_LOG_INFO << "inodeId: " << inodeId;
  const datamigration::XattrMap xattrMap = migrationutils::readXattrs(xattrs);
  const step24::old::PlatformSpecificData platformData{xattrMap};
  const boost::filesystem::path path = datamigration::nodePath(db, parentInodeId, name);
  KIV_LOG_INFO << "path: \"" << path.string() << '"';
  // Returning here suppresses just the event; when called from alter, the row has already been
  // capped.
  if (step24::old::isIgnorable(path.filename(), isFile, platformData) ||
      step24::old::isInFilteredFolder(path)) {
    return;
  }

  datamigration::FleSide oldSide;
  oldSide.name = name;
  oldSide.vpath = path.string();
  oldSide.type = isFile ? 0 : 1;
  oldSide.id = inodeId;
  oldSide.parentId = parentInodeId;
  oldSide.size = datamigration::cachedSize(db, inodeId);
  oldSide.createdTimestamp = oldCreatedAt;
  oldSide.modifiedTimestamp = oldModifiedAt;
  // Copying the old side keeps name, path, parent and size equal, so the two sides can differ in
  // their times alone.
  datamigration::FleSide newSide = oldSide;
  newSide.createdTimestamp = newCreatedAt;
  newSide.modifiedTimestamp = newModifiedAt;
  datamigration::storeFle(db, "Creating UPDATE FLE, eventId: ", oldSide, newSide);
}

}  // namespace kiv
