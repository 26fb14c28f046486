#include "tarnel/database/migrations/_37_updatesizeatlastconsistentstate.h"

namespace kiv {

void _37_UpdateSizeAtLastConsistentState::alter(io::sqlite::db& /*db*/,
                                                const boost::filesystem::path& /*logsPath*/) {
  // TODO: fill the size at the last consistent state of package members and filtered files.
}

}  // namespace kiv
