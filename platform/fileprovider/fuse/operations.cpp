// The mount's answers to the kernel: attributes from the backing folder (sizes of files not fetched
// yet from the model), contents from the backing files once the model fetched them, and every
// change handed to the model. Folder listings are folderlistings.cpp's.
#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/fileprovider/fuse/folderlistings.h"
#include "platform/fileprovider/fuse/mountimpl.h"
#include "platform/fileprovider/fuse/requests.h"
#include "platform/fileprovider/host/replica.h"
#include "platform/fileprovider/protocol.h"
#include "platform/foundation/text.h"

namespace kiv::platform::fileprovider::fuse {

namespace {

// An open file of a program: the backing file, and whether the program changed it.
struct Handle : OpenFile {
  platform::UniqueFd fd;
  std::uint64_t node = 0;
  // Whether the program changed it since its change was last handed on.
  bool written = false;
  // Whether the model was told that the program writes it (startWriting), with the hold it gave,
  // which goes back once the handle goes (released, or the mount ended).
  std::atomic<bool> held{false};
  std::uint64_t hold = 0;
  MountModel* model = nullptr;
  std::mutex holding;  // taken to set `held`

  ~Handle() override {
    if (held) {
      model->closed(hold);
    }
  }
  // Held shared by each read while it uses the descriptor, and alone by the release before it
  // closes it. The kernel sends the release only once every read's reply reached it, which already
  // puts the close after the reads; but a reply spliced from the backing file reaches the kernel
  // by splice(2), in which ThreadSanitizer sees no order, and it takes the close for a race with
  // the read (its Clang 14 runtime then fails its own check on a descriptor that openat2 made).
  // The lock is never contended by the kernel's order: it shows that order.
  std::shared_mutex reading;
};

Handle* handleOf(fuse_file_info* fi) {
  return static_cast<Handle*>(reinterpret_cast<OpenFile*>(fi->fh));
}

constexpr std::size_t kNameMax = 255;
// The longest path below the domain's folder that an item may have: the mount reaches the backing
// files by their path from its folder, and the system takes no longer path (its end included).
constexpr std::size_t kPathMax = PATH_MAX - 1;

// Why a program may not make an item of this name, 0 when it may: names the peers could not carry
// are refused, never changed on their way.
int newNameError(const char* name) {
  if (std::strlen(name) > kNameMax) {
    return ENAMETOOLONG;
  }
  if (!wire::isPathComponent(name)) {
    return EINVAL;
  }
  return text::isValidUtf8(name) ? 0 : EILSEQ;
}

// The path of the parent's child `name`; none when the parent is unknown (ENOENT), the name too
// long, or not one path component (`badName`), the request then answered. A name to create must
// also be one the peers can carry.
std::optional<std::string> childOrFail(fuse_req_t req, fuse_ino_t parent, const char* name, int badName,
                                       bool creating = true) {
  const auto folder = pathOrFail(req, parent);
  if (!folder) {
    return std::nullopt;
  }
  int error = newNameError(name);
  if (error == EINVAL || (error == EILSEQ && !creating)) {
    error = badName;
  }
  std::string path = childPath(*folder, name);
  if (!error && creating && path.size() > kPathMax) {
    error = ENAMETOOLONG;
  }
  if (error) {
    fuse_reply_err(req, error);
    return std::nullopt;
  }
  return path;
}

// Answers with the child's entry, its attributes filled in; the kernel holds one reference more.
void replyEntry(fuse_req_t req, fuse_ino_t parent, const std::string& name, fuse_entry_param& entry) {
  Mount::Impl& m = mountOf(req);
  entry.ino = m.nodes.lookedUp(parent, name);
  entry.attr.st_ino = entry.ino;
  entry.generation = 1;
  entry.attr_timeout = kCacheSeconds;
  entry.entry_timeout = kCacheSeconds;
  if (fuse_reply_entry(req, &entry) != 0) {
    m.nodes.forget(entry.ino, 1);
  }
}

// A fetch waits here; the program's interrupt, or the mount ending, cancels it.
class WaitingRequest {
 public:
  WaitingRequest(fuse_req_t req, Mount::Impl& mount) : mount_(mount) {
    {
      std::lock_guard<std::mutex> lock(mount_.waitingMutex);
      mount_.waiting.insert(&cancel_);
    }
    if (mount_.stopping) {
      cancel_.cancel();
    }
    fuse_req_interrupt_func(
        req, [](fuse_req_t, void* data) { static_cast<Cancellation*>(data)->cancel(); }, &cancel_);
    req_ = req;
  }
  ~WaitingRequest() {
    // Unregistered before the cancellation goes, so that a late interrupt finds nothing.
    fuse_req_interrupt_func(req_, nullptr, nullptr);
    std::lock_guard<std::mutex> lock(mount_.waitingMutex);
    mount_.waiting.erase(&cancel_);
  }
  Cancellation& cancellation() { return cancel_; }

 private:
  Mount::Impl& mount_;
  Cancellation cancel_;
  fuse_req_t req_ = nullptr;
};

}  // namespace

int fetch(fuse_req_t req, const std::string& path) {
  Mount::Impl& m = mountOf(req);
  const fuse_ctx* context = fuse_req_ctx(req);
  Caller caller{context->pid, processNameOf(context->pid)};
  WaitingRequest waiting(req, m);
  return m.model->materialize(path, caller, waiting.cancellation());
}

namespace {

// Whether the contents of the file a program holds were dropped meanwhile (evicted, or a newer
// version came): the file is a placeholder now, which would read as ending early, and whatever
// the program wrote there would go out as the file's whole contents. The program is told instead
// (ESTALE).
bool contentsDropped(int fd) {
  return ::fgetxattr(fd, host::kDatalessAttribute, nullptr, 0) >= 0;
}

// The kernel tells of no close(2) (there is no flush handler, which spares each close a round
// trip), only of the release once the last descriptor of the open file went, and kivfpd may end in
// between. So the program's first change through a handle is recorded before it is answered; the
// model keeps the file a change to send until the release says the program is done with it. An
// errno value when the change could not be recorded, 0 otherwise.
int startWriting(Mount::Impl& m, Handle& handle) {
  if (handle.held.load(std::memory_order_acquire)) {
    return 0;
  }
  std::lock_guard<std::mutex> lock(handle.holding);
  if (handle.held.load(std::memory_order_relaxed)) {
    return 0;
  }
  const auto path = m.nodes.path(handle.node);
  if (!path) {
    return 0;  // removed while open: nothing to record
  }
  const int error = m.model->writing(*path, false, handle.hold);
  if (error) {
    m.log("kivfpd: the change to " + *path + " could not be recorded: " + std::strerror(error));
    return error;
  }
  handle.model = m.model.get();
  handle.held.store(true, std::memory_order_release);
  return 0;
}

// An errno value when the change could not be handed on, 0 otherwise.
int reportWritten(Mount::Impl& m, Handle& handle) {
  if (!handle.written) {
    return 0;
  }
  handle.written = false;
  if (contentsDropped(handle.fd.get())) {
    return ESTALE;
  }
  const auto path = m.nodes.path(handle.node);
  if (!path) {
    return 0;  // removed while open: nothing to report
  }
  const int error = m.model->modified(*path);
  if (error) {
    m.log("kivfpd: the change to " + *path + " could not be handed on: " + std::strerror(error));
  }
  return error;
}

// The name under which the folder holds `name`: the name itself, or, where only its decomposed form
// is there, that form. The extension names items decomposed, programs here pass names as they are
// typed, composed: both reach the one item, as on macOS.
std::string heldName(const Mount::Impl& m, const std::string& folder, const std::string& name) {
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return name;
  }
  platform::UniqueFd dir(m.openBelow(folder, O_PATH | O_DIRECTORY));
  struct stat st {};
  if (dir.get() < 0 || ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    return name;
  }
  const auto decomposed = text::toNFD(name);
  if (!decomposed || *decomposed == name ||
      ::fstatat(dir.get(), decomposed->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return name;
  }
  return *decomposed;
}

void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto path = childOrFail(req, parent, name, ENOENT, false);
  if (!path) {
    return;
  }
  Mount::Impl& m = mountOf(req);
  m.nodes.asked(parent);
  fuse_entry_param entry{};
  std::string held = name;
  int error = m.statBelow(*path, entry.attr);
  if (error == ENOENT) {
    // A name the table does not know may be in a folder the extension never listed, or in a
    // package whose contents are not fetched yet.
    const auto slash = path->rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path->substr(0, slash);
    if (m.isDatalessPackage(folder)) {
      if (const int fetched = fetch(req, folder)) {
        fuse_reply_err(req, fetched);
        return;
      }
    }
    m.model->prepareFolder(folder, true);
    held = heldName(m, folder, name);
    path = childPath(folder, held);
    error = m.statBelow(*path, entry.attr);
  }
  if (error) {
    fuse_reply_err(req, error);
    return;
  }
  replyEntry(req, parent, held, entry);
}

void forget(fuse_req_t req, fuse_ino_t node, std::uint64_t count) {
  mountOf(req).nodes.forget(node, count);
  fuse_reply_none(req);
}

void forgetMulti(fuse_req_t req, std::size_t count, fuse_forget_data* forgets) {
  for (std::size_t i = 0; i < count; ++i) {
    mountOf(req).nodes.forget(forgets[i].ino, forgets[i].nlookup);
  }
  fuse_reply_none(req);
}

// The attributes of the file a program holds open as the node; ENOENT when none does.
int statHeld(Mount::Impl& m, std::uint64_t node, struct stat& st) {
  std::lock_guard<std::mutex> lock(m.openMutex);
  for (const OpenFile* file : m.openFiles) {
    if (const auto* handle = dynamic_cast<const Handle*>(file); handle && handle->node == node) {
      return ::fstat(handle->fd.get(), &st) == 0 ? 0 : errno;
    }
  }
  return ENOENT;
}

void getattr(fuse_req_t req, fuse_ino_t node, fuse_file_info*) {
  Mount::Impl& m = mountOf(req);
  m.nodes.askedOf(node);
  const auto path = m.nodes.path(node);
  struct stat st {};
  int error = path ? m.statBelow(*path, st) : ENOENT;
  if (error == ENOENT) {
    // Removed (here or on the other side) while a program holds it open: the program goes on with
    // the file it has until it closes it, as on a local disk.
    error = statHeld(m, node, st);
  }
  if (error) {
    fuse_reply_err(req, error);
    return;
  }
  st.st_ino = node;
  fuse_reply_attr(req, &st, kCacheSeconds);
}

void setattr(fuse_req_t req, fuse_ino_t node, struct stat* attr, int toSet, fuse_file_info* fi) {
  Mount::Impl& m = mountOf(req);
  // A file removed while open has no path, but the program holding it may still change it.
  const auto path = m.nodes.path(node);
  if (!path && !fi) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  if ((toSet & FUSE_SET_ATTR_SIZE) != 0 && !fi && m.isDataless(*path)) {
    // A truncation keeps what it does not cut: the contents come first.
    if (const int error = fetch(req, *path)) {
      fuse_reply_err(req, error);
      return;
    }
  }
  platform::UniqueFd own;
  int fd = fi ? handleOf(fi)->fd.get() : -1;
  if (fd >= 0 && (toSet & FUSE_SET_ATTR_SIZE) != 0 && contentsDropped(fd)) {
    fuse_reply_err(req, ESTALE);
    return;
  }
  if (fd < 0) {
    own.reset(m.openBelow(*path, (toSet & FUSE_SET_ATTR_SIZE) != 0 ? O_WRONLY | O_NONBLOCK : O_PATH));
    if (own.get() < 0) {
      fuse_reply_err(req, errno);
      return;
    }
    fd = own.get();
  }
  int error = 0;
  if ((toSet & FUSE_SET_ATTR_MODE) != 0 &&
      ::fchmodat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), attr->st_mode & 07777, 0) != 0) {
    error = errno;
  }
  if (!error && (toSet & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0) {
    // The items belong to the drive's user: giving them to their owner again (as an archiver
    // restoring owners does) changes nothing, any other owner is refused.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      error = errno;
    } else if (((toSet & FUSE_SET_ATTR_UID) != 0 && attr->st_uid != st.st_uid) ||
               ((toSet & FUSE_SET_ATTR_GID) != 0 && attr->st_gid != st.st_gid)) {
      error = EPERM;
    }
  }
  // What the extension hears of: new contents, once the times are set too, or a new modification
  // time alone. Changes through a handle that wrote go out when it is closed.
  bool contentsChanged = false;
  if (!error && (toSet & FUSE_SET_ATTR_SIZE) != 0 && fi) {
    error = startWriting(m, *handleOf(fi));
  }
  if (!error && (toSet & FUSE_SET_ATTR_SIZE) != 0) {
    if (::ftruncate(fd, attr->st_size) != 0) {
      error = errno;
    } else if (fi) {
      handleOf(fi)->written = true;
    } else {
      contentsChanged = true;
    }
  }
  const bool mtimeSet = (toSet & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) != 0;
  if (!error && (toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) != 0) {
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if ((toSet & FUSE_SET_ATTR_ATIME_NOW) != 0) {
      times[0].tv_nsec = UTIME_NOW;
    } else if ((toSet & FUSE_SET_ATTR_ATIME) != 0) {
      times[0] = attr->st_atim;
    }
    if ((toSet & FUSE_SET_ATTR_MTIME_NOW) != 0) {
      times[1].tv_nsec = UTIME_NOW;
    } else if ((toSet & FUSE_SET_ATTR_MTIME) != 0) {
      times[1] = attr->st_mtim;
    }
    if (::utimensat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), times, 0) != 0) {
      error = errno;
    }
  }
  if (!error && contentsChanged) {
    error = m.model->modified(*path);
  } else if (!error && mtimeSet && path && !(fi && handleOf(fi)->written)) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      error = m.model->timesChanged(*path);
    }
  }
  if (error) {
    fuse_reply_err(req, error);
    return;
  }
  getattr(req, node, fi);
}

void open(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi) {
  Mount::Impl& m = mountOf(req);
  const auto path = pathOrFail(req, node);
  if (!path) {
    return;
  }
  if (m.isDataless(*path)) {
    if (const int error = fetch(req, *path)) {
      fuse_reply_err(req, error);
      return;
    }
    // The kernel still holds the placeholder's attributes. Had it taken the fetched file's times
    // only once they expire, it would drop the pages read meanwhile (their file seems changed),
    // and every later open would read through here again instead of from its cache.
    fuse_lowlevel_notify_inval_inode(m.session, node, -1, 0);
  }
  auto handle = std::make_unique<Handle>();
  handle->node = node;
  const int flags = fi->flags & ~(O_CREAT | O_EXCL | O_NOCTTY | O_NOFOLLOW);
  handle->fd.reset(m.openBelow(*path, flags | O_NONBLOCK));
  if (handle->fd.get() < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  handle->written = (flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY;
  if (handle->written) {
    if (const int error = startWriting(m, *handle)) {
      fuse_reply_err(req, error);
      return;
    }
  }
  // Reads of a file left as it was come from the kernel's cache; any other open drops it.
  struct stat st {};
  fi->keep_cache = ::fstat(handle->fd.get(), &st) == 0 && m.nodes.reopenedUnchanged(node, st) ? 1 : 0;
  fi->fh = m.opened(std::move(handle));
  if (fuse_reply_open(req, fi) != 0) {
    m.released(fi->fh);
  }
}

// The contents go from the backing file to the kernel by splice where the connection allows it
// (see init), without a copy through this process. The backing file's pages are lent, never moved:
// they stay in its own cache.
void read(fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* fi) {
  Handle& handle = *handleOf(fi);
  std::shared_lock<std::shared_mutex> reading(handle.reading);
  const int fd = handle.fd.get();
  if (contentsDropped(fd)) {
    fuse_reply_err(req, ESTALE);
    return;
  }
  fuse_bufvec buffer = FUSE_BUFVEC_INIT(size);
  buffer.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buffer.buf[0].fd = fd;
  buffer.buf[0].pos = offset;
  fuse_reply_data(req, &buffer, static_cast<fuse_buf_copy_flags>(0));
}

void write(fuse_req_t req, fuse_ino_t, const char* bytes, std::size_t size, off_t offset,
           fuse_file_info* fi) {
  Handle& handle = *handleOf(fi);
  if (contentsDropped(handle.fd.get())) {
    fuse_reply_err(req, ESTALE);
    return;
  }
  if (const int error = startWriting(mountOf(req), handle)) {
    fuse_reply_err(req, error);
    return;
  }
  const ssize_t written = ::pwrite(handle.fd.get(), bytes, size, offset);
  if (written < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  handle.written = true;
  fuse_reply_write(req, static_cast<std::size_t>(written));
}

// The program is done with the file: what it wrote goes to the extension as the handle goes. (Its
// contents cannot have been dropped meanwhile: the file's record is pending while it is written,
// and neither an eviction nor a newer version replaces a file with changes to send.)
void release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  Mount::Impl& m = mountOf(req);
  const auto file = m.released(fi->fh);
  Handle& handle = static_cast<Handle&>(*file);
  // The last read may still be on its way out.
  std::lock_guard<std::shared_mutex> lastRead(handle.reading);
  fuse_reply_err(req, 0);
}

// The file's contents on the disk, and the change handed on now rather than at its close: what a
// program synced is recorded, and the record on the disk, before fsync returns.
void fsync(fuse_req_t req, fuse_ino_t, int dataOnly, fuse_file_info* fi) {
  Mount::Impl& m = mountOf(req);
  Handle& handle = *handleOf(fi);
  const int fd = handle.fd.get();
  int error = (dataOnly ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : errno;
  if (!error) {
    error = reportWritten(m, handle);
  }
  if (!error) {
    error = m.model->synced();
  }
  fuse_reply_err(req, error);
}

void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  Mount::Impl& m = mountOf(req);
  const auto child = childOrFail(req, parent, name, EINVAL);
  if (!child) {
    return;
  }
  const std::string& path = *child;
  auto handle = std::make_unique<Handle>();
  if (const int error = m.model->writing(path, true, handle->hold)) {
    fuse_reply_err(req, error);
    return;
  }
  handle->model = m.model.get();
  handle->held = true;
  const int flags = fi->flags & ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
  handle->fd.reset(m.openBelow(path, flags | O_NONBLOCK));
  fuse_entry_param entry{};
  if (handle->fd.get() < 0 || ::fchmod(handle->fd.get(), mode & 07777 & ~fuse_req_ctx(req)->umask) != 0 ||
      ::fstat(handle->fd.get(), &entry.attr) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  handle->node = m.nodes.lookedUp(parent, name);
  entry.ino = handle->node;
  entry.attr.st_ino = entry.ino;
  entry.generation = 1;
  entry.attr_timeout = kCacheSeconds;
  entry.entry_timeout = kCacheSeconds;
  fi->fh = m.opened(std::move(handle));
  if (fuse_reply_create(req, &entry, fi) != 0) {
    m.released(fi->fh);
    m.nodes.forget(entry.ino, 1);
  }
}

void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  const auto child = childOrFail(req, parent, name, EINVAL);
  if (!child) {
    return;
  }
  const std::string& path = *child;
  Mount::Impl& m = mountOf(req);
  if (const int error = m.model->makeFolder(path)) {
    fuse_reply_err(req, error);
    return;
  }
  // The mode the program asked for, as a local disk keeps it.
  platform::UniqueFd fd(m.openBelow(path, O_RDONLY | O_DIRECTORY));
  fuse_entry_param entry{};
  if (fd.get() < 0 || ::fchmod(fd.get(), mode & 07777 & ~fuse_req_ctx(req)->umask) != 0 ||
      ::fstat(fd.get(), &entry.attr) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  replyEntry(req, parent, name, entry);
}

// The drive holds files and folders only: a regular file made by mknod(2) is a file like any
// other; links, pipes, sockets and devices have no counterpart at the extension.
void mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  if (!S_ISREG(mode)) {
    fuse_reply_err(req, EPERM);
    return;
  }
  const auto child = childOrFail(req, parent, name, EINVAL);
  if (!child) {
    return;
  }
  Mount::Impl& m = mountOf(req);
  if (const int error = m.model->createFile(*child)) {
    fuse_reply_err(req, error);
    return;
  }
  fuse_entry_param entry{};
  platform::UniqueFd fd(m.openBelow(*child, O_RDONLY | O_NONBLOCK));
  if (fd.get() < 0 || ::fchmod(fd.get(), mode & 07777 & ~fuse_req_ctx(req)->umask) != 0 ||
      ::fstat(fd.get(), &entry.attr) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  replyEntry(req, parent, name, entry);
}

void symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) {
  fuse_reply_err(req, EPERM);
}

void link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) {
  fuse_reply_err(req, EPERM);
}

// Whether the folder at the path holds nothing; an errno value otherwise (ENOTEMPTY when it holds
// something).
int emptyFolder(const Mount::Impl& m, const std::string& path) {
  platform::UniqueFd fd(m.openBelow(path, O_RDONLY | O_DIRECTORY));
  DIR* dir = fd.get() < 0 ? nullptr : ::fdopendir(fd.release());
  if (!dir) {
    return errno;
  }
  int error = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      error = ENOTEMPTY;
      break;
    }
  }
  ::closedir(dir);
  return error;
}

// How much longer than the folder's own path the longest path below it is: what a move of the
// folder adds to the length of its new path.
std::size_t longestBelow(const Mount::Impl& m, const std::string& path) {
  std::size_t longest = 0;
  std::vector<std::string> folders{path};
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    platform::UniqueFd fd(m.openBelow(folder, O_RDONLY | O_DIRECTORY));
    DIR* dir = fd.get() < 0 ? nullptr : ::fdopendir(fd.release());
    if (!dir) {
      continue;
    }
    while (const dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
        continue;
      }
      const std::string child = folder + "/" + entry->d_name;
      longest = std::max(longest, child.size() - path.size());
      if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
        folders.push_back(child);  // a file opened as a folder is skipped
      }
    }
    ::closedir(dir);
  }
  return longest;
}

void removeEntry(fuse_req_t req, fuse_ino_t parent, const char* name, bool folderWanted) {
  Mount::Impl& m = mountOf(req);
  const auto folder = pathOrFail(req, parent);
  if (!folder) {
    return;
  }
  const std::string held = heldName(m, *folder, name);
  const std::string path = childPath(*folder, held);
  struct stat st {};
  if (const int error = m.statBelow(path, st)) {
    fuse_reply_err(req, error);
    return;
  }
  if (folderWanted != S_ISDIR(st.st_mode)) {
    fuse_reply_err(req, folderWanted ? ENOTDIR : EISDIR);
    return;
  }
  if (folderWanted) {
    if (const int error = emptyFolder(m, path)) {
      fuse_reply_err(req, error);
      return;
    }
  }
  if (const int error = m.model->remove(path)) {
    fuse_reply_err(req, error);
    return;
  }
  m.nodes.removed(parent, held);
  fuse_reply_err(req, 0);
}

void unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  removeEntry(req, parent, name, false);
}

void rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  removeEntry(req, parent, name, true);
}

void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
            unsigned flags) {
  Mount::Impl& m = mountOf(req);
  if ((flags & ~RENAME_NOREPLACE) != 0) {
    fuse_reply_err(req, EINVAL);  // an exchange has no counterpart at the extension
    return;
  }
  const auto from = m.nodes.path(parent);
  const auto toFolder = m.nodes.path(newParent);
  if (!from || !toFolder) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  if (const int error = newNameError(newName)) {
    fuse_reply_err(req, error);
    return;
  }
  const std::string sourceName = heldName(m, *from, name);
  const std::string targetName = heldName(m, *toFolder, newName);
  const std::string source = childPath(*from, sourceName);
  const std::string target = childPath(*toFolder, targetName);
  if (target.size() > kPathMax) {
    fuse_reply_err(req, ENAMETOOLONG);
    return;
  }
  if (source == target) {
    fuse_reply_err(req, 0);
    return;
  }
  struct stat sourceStat {};
  if (const int error = m.statBelow(source, sourceStat)) {
    fuse_reply_err(req, error);
    return;
  }
  if (S_ISDIR(sourceStat.st_mode) && target.size() > source.size() &&
      target.size() + longestBelow(m, source) > kPathMax) {
    fuse_reply_err(req, ENAMETOOLONG);  // what it holds would lie too deep
    return;
  }
  struct stat targetStat {};
  bool replace = m.statBelow(target, targetStat) == 0;
  if (replace) {
    if ((flags & RENAME_NOREPLACE) != 0) {
      fuse_reply_err(req, EEXIST);
      return;
    }
    if (S_ISDIR(sourceStat.st_mode) != S_ISDIR(targetStat.st_mode)) {
      fuse_reply_err(req, S_ISDIR(targetStat.st_mode) ? EISDIR : ENOTDIR);
      return;
    }
    if (S_ISDIR(targetStat.st_mode)) {
      // A folder replaces an empty folder only: the extension would lose what the target held.
      // The empty one goes first; the folder then moves to its name.
      int error = emptyFolder(m, target);
      if (!error) {
        error = m.model->remove(target);
      }
      if (error) {
        fuse_reply_err(req, error);
        return;
      }
      m.nodes.removed(newParent, targetName);
      replace = false;
    } else if (m.isDataless(source)) {
      // The file replacing the other brings its contents: they come first.
      if (const int error = fetch(req, source)) {
        fuse_reply_err(req, error);
        return;
      }
    }
  }
  if (const int error = m.model->move(source, target, replace)) {
    fuse_reply_err(req, error);
    return;
  }
  m.nodes.moved(parent, sourceName, newParent, targetName);
  fuse_reply_err(req, 0);
}

void statfs(fuse_req_t req, fuse_ino_t) {
  struct statvfs st {};
  if (::fstatvfs(mountOf(req).root.get(), &st) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fuse_reply_statfs(req, &st);
}

// What the connection is asked for beyond libfuse's defaults.
void init(void*, fuse_conn_info* conn) {
  if ((conn->capable & FUSE_CAP_SPLICE_WRITE) != 0) {
    conn->want |= FUSE_CAP_SPLICE_WRITE;
  }
  // Every page of a listing is asked for with attributes, and readdirplus decides which it gives
  // (folderlistings.cpp). The kernel's own choice counts only the items it had no entry for: a
  // folder listed again once its entries expired would go without attributes after its first page,
  // and `ls -l` would then look up each item on its own.
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
}

// A request handler timed into the mount's profile: from its start until it returns, by when it
// has answered.
template <Profile::Kind kind, auto handler>
struct Timed;
template <Profile::Kind kind, typename... Args, void (*handler)(fuse_req_t, Args...)>
struct Timed<kind, handler> {
  static void call(fuse_req_t req, Args... args) {
    Profile& profile = mountOf(req).profile;  // the request is gone once answered
    const auto started = std::chrono::steady_clock::now();
    handler(req, args...);
    profile.add(kind, std::chrono::steady_clock::now() - started);
  }
};

fuse_lowlevel_ops makeOperations() {
  fuse_lowlevel_ops ops{};
  ops.init = init;
  ops.lookup = Timed<Profile::Lookup, lookup>::call;
  ops.forget = forget;
  ops.forget_multi = forgetMulti;
  ops.getattr = Timed<Profile::Getattr, getattr>::call;
  ops.setattr = Timed<Profile::Setattr, setattr>::call;
  ops.opendir = Timed<Profile::Opendir, folders::opendir>::call;
  ops.readdir = Timed<Profile::Readdir, folders::readdir>::call;
  ops.readdirplus = Timed<Profile::Readdirplus, folders::readdirplus>::call;
  ops.releasedir = folders::releasedir;
  ops.open = Timed<Profile::Open, open>::call;
  ops.read = Timed<Profile::Read, read>::call;
  ops.write = Timed<Profile::Write, write>::call;
  ops.release = Timed<Profile::Release, release>::call;
  ops.fsync = Timed<Profile::Other, fsync>::call;
  ops.fsyncdir = Timed<Profile::Other, folders::fsyncdir>::call;
  ops.create = Timed<Profile::Create, create>::call;
  ops.mkdir = Timed<Profile::Mkdir, mkdir>::call;
  ops.mknod = Timed<Profile::Create, mknod>::call;
  ops.symlink = symlink;
  ops.link = link;
  ops.unlink = Timed<Profile::Unlink, unlink>::call;
  ops.rmdir = Timed<Profile::Rmdir, rmdir>::call;
  ops.rename = Timed<Profile::Rename, rename>::call;
  ops.statfs = statfs;
  return ops;
}

}  // namespace

std::uint64_t Mount::Impl::opened(std::unique_ptr<OpenFile> file) {
  std::lock_guard<std::mutex> lock(openMutex);
  OpenFile* raw = file.release();
  openFiles.insert(raw);
  return reinterpret_cast<std::uint64_t>(raw);
}

std::unique_ptr<OpenFile> Mount::Impl::released(std::uint64_t handle) {
  std::lock_guard<std::mutex> lock(openMutex);
  auto* file = reinterpret_cast<OpenFile*>(handle);
  openFiles.erase(file);
  return std::unique_ptr<OpenFile>(file);
}

void Mount::Impl::closeHandles() {
  std::lock_guard<std::mutex> lock(openMutex);
  for (OpenFile* file : openFiles) {
    delete file;
  }
  openFiles.clear();
}

const fuse_lowlevel_ops& operations() {
  static const fuse_lowlevel_ops ops = makeOperations();
  return ops;
}

}  // namespace kiv::platform::fileprovider::fuse
