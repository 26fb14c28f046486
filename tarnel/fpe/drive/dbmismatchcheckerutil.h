// The directory test of the database mismatch checker, apart so that tests can answer it.
#pragma once

#include <string>

namespace kiv {

class DBMismatchCheckerUtil {
 public:
  virtual ~DBMismatchCheckerUtil() = default;
  // Whether the path, symbolic links followed, is a directory; false when nothing is there.
  // Throws when the status of the path cannot be read for another reason.
  virtual bool isDirectory(const std::string& path) = 0;
};

class DBMismatchCheckerUtilImpl : public DBMismatchCheckerUtil {
 public:
  bool isDirectory(const std::string& path) override;
};

}  // namespace kiv
