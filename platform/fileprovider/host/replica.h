// The files of one domain's replica: folders, dataless placeholders and materialized files below
// the domain's folder, made, moved and removed without ever following a link.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/uniquefd.h"

namespace kiv::platform::fileprovider::host {

// The extended attribute that marks an empty file as the placeholder of content not yet fetched.
inline constexpr char kDatalessAttribute[] = "user.kiv.dataless";

// When a file's contents last changed and when it was made, in seconds since 1970; `created` where
// the file system keeps it.
struct FileTimes {
  double modified = 0;
  std::optional<double> created;
};

// Told of each change the daemon makes in the replica at a folder, with the path (relative to the
// folder) it made, replaced, changed or removed; a move tells of both its paths. A mount of the
// folder has the kernel forget what it keeps of them. Called on the thread that made the change,
// which may hold the daemon's locks, with the listeners' own lock held: a listener neither waits
// nor sets listeners.
using ReplicaChanged = std::function<void(const std::string& relative)>;
// Sets the listener of the replica at `root`; an empty one ends it.
void listenToReplica(const std::filesystem::path& root, ReplicaChanged listener);
// Tells the listener of the replica at `root`, if any, of a change made there other than through
// a Replica.
void replicaChanged(const std::filesystem::path& root, const std::string& relative);

// Paths are relative to the root, without "." or ".." steps. Every step is opened without following
// a link, so nothing outside the root is read or changed: a link, or a file where a folder is
// needed, on the way fails with std::system_error (ELOOP or ENOTDIR), as does a path with "." or
// ".." steps (EINVAL). Errors name the path.
class Replica {
 public:
  explicit Replica(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  // Makes the folder and the folders on the way; a folder there already is fine.
  void makeFolder(const std::string& relative) const;
  // An empty file marked dataless, replacing the content of a regular file there; for a package
  // (or where a package's folder lies), an empty folder marked dataless, replacing what was there.
  // Folders on the way are made.
  void makePlaceholder(const std::string& relative, bool package = false) const;
  // Writes the content as a materialized file (the dataless mark removed). Folders on the way are
  // made.
  void writeFile(const std::string& relative, const std::string& bytes) const;
  // The content of the regular file there; none when there is none.
  std::optional<std::string> readFile(const std::string& relative) const;
  // Copies the regular file there into a new file at the absolute path `to` (never replacing
  // anything there), a piece at a time, cloned where the file system can: memory does not grow
  // with the file. A package's folder there becomes a new folder at `to` with its folders and
  // files (links left out). Returns the times of what was copied; ENOENT when nothing is there.
  FileTimes copyFile(const std::string& relative, const std::filesystem::path& to) const;
  // The times of the regular file there.
  FileTimes times(const std::string& relative) const;
  // Sets when the contents of the regular file there last changed; whether it could.
  bool setModified(const std::string& relative, double secondsSince1970) const noexcept;
  // Whether a regular file or a package's folder there carries the dataless mark.
  bool isDataless(const std::string& relative) const;
  // Whether anything (not followed) lies there.
  bool exists(const std::string& relative) const;
  // Renames `from` to `to`; folders on the way to `to` are made. Missing `from` is ENOENT.
  void move(const std::string& from, const std::string& to) const;
  // Takes the regular file at the absolute path `from` (not followed) as the materialized file
  // there, replacing a regular file there: renamed (swapped with the file there, which then goes),
  // or copied, synced and removed when it lies on another filesystem. For a `package` the
  // contents are a folder at `from`, which takes the place of a file or folder there (its
  // placeholder) the same way, and keeps only its folders and regular files (links and the like
  // go). Nothing is left at
  // `from`. EINVAL when `from` is not what the item's contents are (a link, a folder for a file,
  // a file for a package) or was swapped for another item while it was taken.
  void adopt(const std::filesystem::path& from, const std::string& relative, bool package = false) const;
  // Removes what lies there, a folder with everything in it; nothing there is fine.
  void removeTree(const std::string& relative) const;

  // exists() for many items in a row, most in one folder: the folder of the last one asked
  // about stays open, and an item in it costs one look-up; the path to it is checked as exists()
  // checks it. The caller tells it of its own changes to the replica's folders.
  class Lookup {
   public:
    explicit Lookup(const Replica& replica) : replica_(replica) {}
    bool exists(const std::string& relative);
    // After folders were moved or removed: the open folder may lie elsewhere now.
    void foldersMoved() { folder_.reset(); }
    // After folders were made: the folder found missing may be there now.
    void foldersMade() {
      if (open_.get() < 0) {
        folder_.reset();
      }
    }

   private:
    const Replica& replica_;
    std::optional<std::string> folder_;  // the path of the folder open in `open_`
    platform::UniqueFd open_;
  };

 private:
  std::filesystem::path root_;
};

}  // namespace kiv::platform::fileprovider::host
