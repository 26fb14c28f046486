// What every schema step class needs to declare its `alter(db, logsPath)`: the connection
// and the logs folder, forward-declared so that the step headers stay light.
#pragma once

namespace boost::filesystem {
class path;
}

namespace kiv {

namespace io::sqlite {
class db;
}

// One schema step: turns the database at version N-1 into version N, inside the transaction
// that the migration manager opens around it.
using MigrationStep = void (*)(io::sqlite::db& db, const boost::filesystem::path& logsPath);

}  // namespace kiv
