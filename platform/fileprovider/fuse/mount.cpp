#include "platform/fileprovider/fuse/mount.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/fileprovider/fuse/mountimpl.h"
#include "platform/fileprovider/host/replica.h"

extern char** environ;

namespace fs = std::filesystem;

namespace kiv::platform::fileprovider::fuse {

namespace {

constexpr char kFusermount[] = "/usr/bin/fusermount3";

std::string describe(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// Runs the program with its arguments, never through a shell; its exit status, -1 when it could
// not run.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool fuseUsable(std::string& why) {
  platform::UniqueFd device(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
  if (device.get() < 0) {
    why = describe("/dev/fuse cannot be opened", errno);
    return false;
  }
  if (::geteuid() != 0 && ::access(kFusermount, X_OK) != 0) {
    why = describe(std::string(kFusermount) + " cannot be run", errno);
    return false;
  }
  return true;
}

bool clearStaleMount(const fs::path& path, std::string& why) {
  // Asked of the mount itself, not of the attributes the kernel may still keep.
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx) !=
          0 &&
      errno == ENOTCONN) {
    // Lazily, so that programs still holding files there do not keep the path unusable.
    const int status = run({kFusermount, "-u", "-z", "-q", path.string()});
    if (status != 0 && ::umount2(path.c_str(), MNT_DETACH) != 0) {
      why = "the stale mount at " + path.string() + " could not be removed (fusermount3 status " +
            std::to_string(status) + ")";
      return false;
    }
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    why = describe(path.string(), errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    why = path.string() + " is not a folder";
    return false;
  }
  struct stat parent {};
  if (::lstat(path.parent_path().c_str(), &parent) != 0 || parent.st_dev != st.st_dev) {
    why = "something is mounted at " + path.string() + " already";
    return false;
  }
  return true;
}

int Mount::Impl::openBelow(const std::string& path, int flags, mode_t mode) const {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  const char* name = path.empty() ? "." : path.c_str();
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root.get(), name, &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) {
      return static_cast<int>(fd);
    }
  }
}

int Mount::Impl::statBelow(const std::string& path, struct stat& st) const {
  if (path.empty()) {
    return ::fstat(root.get(), &st) == 0 ? 0 : errno;
  }
  const std::size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  platform::UniqueFd folder(openBelow(parent, O_PATH | O_DIRECTORY));
  if (folder.get() < 0) {
    return errno;
  }
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno;
  }
  // A placeholder is an empty file; only those are asked about.
  if (S_ISREG(st.st_mode) && st.st_size == 0) {
    if (const auto size = model->datalessSize(path)) {
      st.st_size = static_cast<off_t>(*size);
      st.st_blocks = 0;
    }
  }
  return 0;
}

bool Mount::Impl::isDataless(const std::string& path) const {
  struct stat st {};
  if (path.empty()) {
    return false;
  }
  const std::size_t slash = path.rfind('/');
  platform::UniqueFd folder(
      openBelow(slash == std::string::npos ? std::string() : path.substr(0, slash), O_PATH | O_DIRECTORY));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (folder.get() < 0 || ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    return st.st_size == 0 && model->datalessSize(path).has_value();
  }
  return S_ISDIR(st.st_mode) && isDatalessPackage(path);
}

bool Mount::Impl::isDatalessPackage(const std::string& path) const {
  // The placeholder of a package is an empty folder carrying the mark; the model has the last word.
  if (path.empty()) {
    return false;
  }
  platform::UniqueFd folder(openBelow(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK));
  return folder.get() >= 0 && ::fgetxattr(folder.get(), host::kDatalessAttribute, nullptr, 0) >= 0 &&
         model->datalessSize(path).has_value();
}

std::unique_ptr<Mount> Mount::start(const fs::path& backing, const fs::path& mountPoint,
                                    std::shared_ptr<MountModel> model, Log log, std::string& why) {
  auto impl = std::make_unique<Impl>();
  impl->backing = backing;
  impl->mountPoint = mountPoint;
  impl->model = timedModel(std::move(model), impl->profile);
  impl->log =
      log ? std::move(log) : Log([](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); });
  impl->root.reset(::open(backing.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (impl->root.get() < 0) {
    why = describe("the backing folder " + backing.string() + " cannot be used", errno);
    return nullptr;
  }
  // For the owner alone (no allow_other), the kernel checking permissions against the attributes.
  std::vector<std::string> words = {"kivfpd", "-o", "default_permissions,fsname=kivfpd,subtype=kiv"};
  std::vector<char*> argv;
  for (auto& w : words) {
    argv.push_back(w.data());
  }
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  impl->session = fuse_session_new(&args, &operations(), sizeof(fuse_lowlevel_ops), impl.get());
  fuse_opt_free_args(&args);
  if (!impl->session) {
    why = "the FUSE session could not be made";
    return nullptr;
  }
  if (fuse_session_mount(impl->session, mountPoint.c_str()) != 0) {
    fuse_session_destroy(impl->session);
    why = "the replica could not be mounted at " + mountPoint.string();
    return nullptr;
  }
  Impl* raw = impl.get();
  impl->loop = std::thread([raw] {
    fuse_loop_config* config = fuse_loop_cfg_create();
    // Fetches keep a thread each while they wait; other programs' requests need threads of their
    // own meanwhile.
    fuse_loop_cfg_set_max_threads(config, 64);
    fuse_loop_cfg_set_idle_threads(config, 4);
    const int status = fuse_session_loop_mt(raw->session, config);
    fuse_loop_cfg_destroy(config);
    if (status != 0 && !raw->stopping) {
      raw->log("kivfpd: the mount at " + raw->mountPoint.string() + " ended (" + std::to_string(status) +
               ")");
    }
  });
  return std::unique_ptr<Mount>(new Mount(std::move(impl)));
}

Mount::Mount(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

void Mount::detach() {
  if (impl_->stopping.exchange(true)) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(impl_->waitingMutex);
    for (Cancellation* waiting : impl_->waiting) {
      waiting->cancel();
    }
  }
  // The unmount is lazy: while a program still holds a file there, the connection lives on. A
  // descriptor taken now (O_PATH asks nothing of the mount) sends the request that wakes the
  // loop's threads afterwards.
  impl_->poke.reset(::open(impl_->mountPoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  fuse_session_exit(impl_->session);
  if (::umount2(impl_->mountPoint.c_str(), MNT_DETACH) != 0) {
    const int status = run({kFusermount, "-u", "-z", "-q", impl_->mountPoint.string()});
    if (status != 0) {
      impl_->log("kivfpd: the mount at " + impl_->mountPoint.string() +
                 " could not be removed (fusermount3 status " + std::to_string(status) + ")");
    }
  }
  // The session's descriptor is left to the loop's threads, which go on reading it, but from now on
  // it names nothing: a read returns at once and a reply goes nowhere. The threads already reading
  // hold the device themselves; when the last of them is done the device is released, which ends
  // the connection and answers whatever was left unanswered.
  platform::UniqueFd nothing(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (nothing.get() >= 0) {
    ::dup3(nothing.get(), fuse_session_fd(impl_->session), O_CLOEXEC);
  }
}

Mount::~Mount() {
  detach();
  // One request wakes a thread of the loop, which then ends it. It is sent aside: it is answered
  // only when the connection ends, should the thread that takes it find the loop ending.
  std::thread poker;
  if (impl_->poke.get() >= 0) {
    poker = std::thread([fd = impl_->poke.get()] {
      struct statx sx {};
      ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx);
    });
  }
  if (impl_->loop.joinable()) {
    impl_->loop.join();
  }
  if (poker.joinable()) {
    poker.join();
  }
  impl_->poke.reset();
  // The mount is gone already, and what is at its path now may be another one: the session's own
  // unmount must not act on the path. It skips that when its descriptor reports an error, as a
  // pipe's write end without a reader does.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) == 0) {
    ::close(ends[0]);
    ::dup3(ends[1], fuse_session_fd(impl_->session), O_CLOEXEC);
    ::close(ends[1]);
  }
  fuse_session_unmount(impl_->session);
  fuse_session_destroy(impl_->session);
  // Files that programs still held when the mount ended were never released.
  impl_->closeHandles();
}

const fs::path& Mount::mountPoint() const {
  return impl_->mountPoint;
}

void Mount::dropCached(const std::string& path) {
  if (impl_->stopping) {
    return;
  }
  if (const auto node = impl_->nodes.find(path)) {
    // Fails only where the kernel holds nothing of the node any more.
    fuse_lowlevel_notify_inval_inode(impl_->session, *node, 0, 0);
  }
}

std::vector<Cost> Mount::costs(bool restart) {
  return impl_->profile.costs(restart);
}

void Mount::changed(const std::string& path) {
  if (impl_->stopping) {
    return;
  }
  // Attributes, and of a folder the entries the kernel keeps of its listing: the kernel takes no
  // lock of a folder for that, nor of a page while it waits for the daemon (a file's pages, which a
  // read holds while it waits, are left), so no request the daemon is still to answer can hold it
  // up. A name the kernel keeps for an item no longer there is then asked about, and found missing;
  // a new name was never kept as missing.
  if (const auto node = impl_->nodes.find(path)) {
    // Asked of the backing folder alone: the model may be waiting for the caller.
    platform::UniqueFd item(impl_->openBelow(path, O_PATH | O_DIRECTORY));
    impl_->nodes.attributesDropped(*node);
    fuse_lowlevel_notify_inval_inode(impl_->session, *node, item.get() >= 0 ? 0 : -1, 0);
  }
  const std::size_t slash = path.rfind('/');
  if (const auto folder =
          impl_->nodes.find(slash == std::string::npos ? std::string() : path.substr(0, slash))) {
    fuse_lowlevel_notify_inval_inode(impl_->session, *folder, 0, 0);
  }
}

const fs::path& Mount::backing() const {
  return impl_->backing;
}

}  // namespace kiv::platform::fileprovider::fuse
