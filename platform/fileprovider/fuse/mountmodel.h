// What a mounted domain asks of the domain's model: sizes of files not fetched yet, listings,
// fetches on behalf of the program that opens a file, and the program's edits. The mount itself
// decides nothing; every answer comes from here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/fileprovider/cancellation.h"
#include "platform/fileprovider/processname.h"

namespace kiv::platform::fileprovider::fuse {

// The program a request of the mount comes from.
struct Caller {
  pid_t pid = 0;
  // The name of its executable (not the 15-character command name); empty when unknown.
  std::string processName;
};

using fileprovider::processNameOf;

// Set once when the request that waits is given up (the program was interrupted, or the mount
// ends).
using fileprovider::Cancellation;

// Called on the mount's threads, several at a time; a call may block (a fetch does). Paths are
// relative to the domain's folder ("" for the folder itself). Results are errno values, 0 for done.
class MountModel {
 public:
  virtual ~MountModel() = default;

  // The size the extension reported of a file that is not fetched yet; none when the model does
  // not know the file.
  virtual std::optional<std::uint64_t> datalessSize(const std::string& path) = 0;
  // The same for the files of the folder the model knows as not fetched yet, by name; a file left
  // out is asked about alone.
  virtual std::map<std::string, std::uint64_t> datalessSizes(const std::string& folder) = 0;
  // Before the folder's entries are read: a folder whose children were never listed lists them.
  // Unless `complete`, the model may answer at once with the children it knows and list the rest
  // behind (a program opening the folder); `complete` waits for the listing (a name not found).
  virtual int prepareFolder(const std::string& path, bool complete) = 0;
  // Makes the file's contents present for `caller`: answers once the backing file holds them, or
  // with an error (a process banned from fetching, a failed fetch, ECANCELED when cancelled).
  virtual int materialize(const std::string& path, const Caller& caller, Cancellation& cancel) = 0;

  // The program's edits. The model changes the backing folder itself and tells the extension.
  virtual int makeFolder(const std::string& path) = 0;
  virtual int createFile(const std::string& path) = 0;
  // A program writes the file through the mount (`create`: it makes the file now, as createFile
  // does): the change is recorded before the program is answered, and kept as a change to send
  // until closed() gives back the hold set here, should kivfpd end first.
  virtual int writing(const std::string& path, bool create, std::uint64_t& hold) = 0;
  // The program that wrote the file is done with it: what it holds goes out. Never waits.
  virtual void closed(std::uint64_t hold) = 0;
  // A file written through the mount has new contents now (a program synced it, or truncated it by
  // its path): they are a modification.
  virtual int modified(const std::string& path) = 0;
  // The modification time of a file was set through the mount (as touch does).
  virtual int timesChanged(const std::string& path) = 0;
  // `to` may exist only when `replace` holds (a file replaced by a rename, as editors save).
  virtual int move(const std::string& from, const std::string& to, bool replace) = 0;
  virtual int remove(const std::string& path) = 0;
  // Answers once the edits answered so far would survive a loss of power (a program synced a
  // file); an edit's answer alone means it survives the end of kivfpd.
  virtual int synced() = 0;
};

}  // namespace kiv::platform::fileprovider::fuse
