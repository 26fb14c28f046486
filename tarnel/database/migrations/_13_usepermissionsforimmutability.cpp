#include "tarnel/database/migrations/_13_usepermissionsforimmutability.h"

#include <cstdint>

#include "tarnel/database/sqlite.h"

namespace kiv {

namespace {
constexpr std::int64_t kImmutableFlag = 2;  // the BSD immutable flag in fileAttributes
constexpr std::int64_t kMutableBit = 128;   // the permission bit whose absence now means immutable
}  // namespace

void _13_UsePermissionsForImmutability::alter(io::sqlite::db& db,
                                              const boost::filesystem::path& /*logsPath*/) {
  io::sqlite::stmt update(db,
                          "UPDATE fsnodes SET fileAttributes = fileAttributes & ?, "
                          "permissionBits = permissionBits & ? WHERE fileAttributes & ? = ?");
  update.bind()
      .int64(1, ~kImmutableFlag)
      .int64(2, ~kMutableBit)
      .int64(3, kImmutableFlag)
      .int64(4, kImmutableFlag);
  update.step();
}

}  // namespace kiv
