#include "tarnel/database/migrations/oldarchives.h"

#include "tarnel/database/databaseexception.h"

namespace kiv::oldarchives {

OldNodeValues readNode(const std::string& /*archive*/, bool /*isFile*/) {
  KIV_THROW(MigrationException() << exceptionExceptionMessage("Node archives cannot be read by this build")
                                 << exceptionDBVersion(7));
}

std::string rewriteNodeAsFile(const std::string& /*nodeArchive*/) {
  KIV_THROW(MigrationException() << exceptionExceptionMessage("Node archives cannot be read by this build")
                                 << exceptionDBVersion(4));
}

OldCacheRecordValues readCacheRecord(const std::string& /*archive*/, std::uint64_t /*inodeId*/) {
  KIV_THROW(
      MigrationException() << exceptionExceptionMessage("Cache-record archives cannot be read by this build")
                           << exceptionDBVersion(7));
}

}  // namespace kiv::oldarchives
