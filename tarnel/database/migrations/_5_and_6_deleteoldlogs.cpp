/*
 * Goes through the top level of the logs folder and deletes regular files whose name fits one of
 * two old log name patterns. The database is not touched, and a file that cannot be removed is
 * logged and passed over.
 */
#include "tarnel/database/migrations/_5_and_6_deleteoldlogs.h"

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>

#include "shared/logging/log.h"

namespace kiv {

void _5_and_6_DeleteOldLogs::alter(io::sqlite::db& /*db*/, const boost::filesystem::path& logsPath) {
  namespace fs = boost::filesystem;
  KIV_LOG_DEBUG << "Clearing out old logs";
  // The dots before "log" are not escaped: names the old engine wrote match either way.
  const boost::regex sessionLog(R"(Kiv_Tarnel_\d{4}-\d{2}-\d{2}-\d{2}-\d{2}-\d{2}_\d+_session_\d+.log)");
  const boost::regex numberedLog(R"(Kiv_Tarnel_\d+.log)");

  boost::system::error_code openError;
  fs::directory_iterator entry(logsPath, openError);
  if (openError) {
    return;  // no logs folder: nothing old to delete
  }
  for (; entry != fs::directory_iterator(); ++entry) {
    boost::system::error_code statusError;
    // A failed status query also gives false here, so such an entry is skipped.
    if (!fs::is_regular_file(entry->path(), statusError)) {
      continue;
    }
    const std::string name = entry->path().filename().string();
    for (const boost::regex* pattern : {&sessionLog, &numberedLog}) {
      // The whole name has to match: Kiv_Tarnel_12.log is deleted, Kiv_Tarnel_12.log.bak stays.
      if (!boost::regex_match(name, *pattern)) {
        continue;
      }
      KIV_LOG_DEBUG << "Found old log for deletion: \"" << name << "\"";
      boost::system::error_code removeError;
      fs::remove(entry->path(), removeError);
      if (removeError) {
        KIV_LOG_WARNING << "Failed to remove \"" << entry->path().string() << "\": " << removeError.message();
      }
      // One match settles the file, so a removal is not tried twice.
      break;
    }
  }
}

}  // namespace kiv
