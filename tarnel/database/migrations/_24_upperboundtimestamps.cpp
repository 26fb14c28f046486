#include "tarnel/database/migrations/_24_upperboundtimestamps.h"

namespace kiv {

void _24_UpperBoundTimeStamps::alter(io::sqlite::db& /*db*/, const boost::filesystem::path& /*logsPath*/) {
  // TODO: cap node times at 4294967295 and report the changed files.
}

}  // namespace kiv
