/*
 * Backs the checker's directory test with Boost.Filesystem, reading the path's status once.
 */
#include "tarnel/fpe/drive/dbmismatchcheckerutil.h"

#include <boost/filesystem/operations.hpp>

namespace kiv {

bool DBMismatchCheckerUtilImpl::isDirectory(const std::string& path) {
  return boost::filesystem::is_directory(boost::filesystem::status(path));
}

}  // namespace kiv
