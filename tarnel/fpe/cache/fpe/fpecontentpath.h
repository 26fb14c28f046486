// The one check of a content path that the File Provider extension sends with a created or
// modified item: the file must lie inside the domain's temporary directory, be reached from
// it without a symbolic link, and be a regular file. Every operation that takes such a path
// goes through it before touching the file.
#pragma once

#include <boost/filesystem/path.hpp>
#include <string>

#include "tarnel/runtime/noncopyable.h"

namespace kiv {

class FpeDomainBase;

// Holds the content file's folder open, so that what was checked is what is used: the file is
// reached by name from that folder, never by walking the path again. Owned by one thread.
class FpeContentPath : private NonCopyable {
 public:
  // Walks from the domain's temporary directory (the one the extension reported with its
  // readiness) to the content file, one component at a time, refusing every symbolic link.
  // Throws NodeMissingContentPathException, carrying the path, when there is no temporary
  // directory, the path is not strictly inside it, a component is missing, is a symbolic link
  // or is not a folder, or the file is not a regular file.
  FpeContentPath(const FpeDomainBase& domain, const boost::filesystem::path& contentPath);
  ~FpeContentPath();

  // The same rule for a path that the extension relays to the sync application instead of
  // handing a file over (a folder to zip, a package to unpack, where an archive is to go):
  // absolute, strictly inside `base` and reached from it without a symbolic link; the last
  // component may be missing or a folder. False, without a record, when the rule fails.
  static bool isReachableInside(const boost::filesystem::path& base, const boost::filesystem::path& path);
  // Whether the absolute `path` names the folder `base` itself, or a folder strictly inside it
  // reached from it without a symbolic link: the rule for a folder that content paths are later
  // taken from, such as the extension's temporary folder within the domain's.
  static bool isFolderAtOrInside(const boost::filesystem::path& base, const boost::filesystem::path& path);

  // The path as the extension sent it.
  const boost::filesystem::path& getPath() const { return contentPath_; }

  // Renames the checked file to `target` (same volume, no copy). Returns 0, or the errno of
  // the failed rename (the file then stays where it was). A file that turned into something
  // other than a regular file meanwhile is moved back and refused as the constructor refuses.
  int renameTo(const boost::filesystem::path& target) const;
  // A read-only descriptor of the checked file, opened without following a symbolic link; the
  // caller closes it. Throws NodeMissingContentPathException when it cannot be opened.
  int openForReading() const;
  // Removes the checked file. Returns 0, or the errno of the failed removal.
  int remove() const;

 private:
  boost::filesystem::path contentPath_;
  int folder_ = -1;
  std::string name_;
};

}  // namespace kiv
