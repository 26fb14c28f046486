/*
 * Builds descriptions of the mounted block devices and of the rows of a JSON table, merges both
 * into one list, and reports the differences between successive lists to callbacks. A session
 * records the volumes present at its creation; its delivering thread then sleeps in poll, runs
 * queued registrations, scans again and compares by key. The session and that thread share one
 * reference-counted state, whose mutex is released before a callback runs. A generation number,
 * raised when delivery ends, tells an old thread to stop. Queries by path read the system afresh
 * rather than use the recorded volumes, so they work without a thread.
 */
#include "platform/volumes/volumes.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/foundation/paths.h"

namespace kiv::platform::volumes {

namespace {

constexpr char kTableFolder[] = "/etc/kiv";
constexpr char kTableName[] = "volumes.json";
// Linux limits a thread name to 16 bytes with its terminating null and rejects a longer one
// outright, so run() cuts the label to this length.
constexpr std::size_t kMaxThreadNameBytes = 15;
// A table describes a handful of volumes; anything this large is not one.
constexpr std::uintmax_t kMaxTableBytes = 1024 * 1024;

// What a scan yields. The key decides whether two scans saw the same volume, and fromTable lets a
// table entry replace a mounted volume at its path and win ties in describeVolumeAt.
struct Volume {
  std::string key;  // the identity that events follow: the UUID, else the device or table row
  DiskDescription description;
  bool fromTable = false;
};

[[noreturn]] void reportAndAbort(const std::string& what) {
  std::fprintf(stderr, "ERROR: volume events: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

std::string upper(std::string text) {
  // The lambda takes unsigned char because toupper is undefined for negative values, which a plain
  // char holds for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The escapes of two kinds of system names: "\040" (octal, mountinfo) and "\x20" (hex, udev links).
std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && std::isxdigit(at(i + 2)) &&
        std::isxdigit(at(i + 3))) {
      // For "My\x20Disk" the backslash is at 2: "20" in hex is 32, a space. Adding 3 here and 1 in
      // the loop continues at 6, the "D".
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
               text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
      // The first digit was limited to 0 to 3, so the value is at most octal 377, which is 255 and
      // fits one byte. "\040" gives 4 * 8 = 32, a space.
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Device number to the name of the /dev/disk/by-* link that points at it.
std::map<dev_t, std::string> linksByDevice(const std::filesystem::path& folder) {
  std::map<dev_t, std::string> links;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    struct stat status {};
    // stat follows the link, so st_rdev is the number of the device it points at. When several
    // links lead to one device, emplace keeps the first one met.
    if (::stat(entry.path().c_str(), &status) == 0 && S_ISBLK(status.st_mode)) {
      links.emplace(status.st_rdev, unescape(entry.path().filename().string()));
    }
  }
  return links;
}

// Internal unless the device (or, for a partition, its disk) says it is removable.
std::optional<bool> isInternal(const std::string& deviceNumber) {
  const std::filesystem::path device = std::filesystem::path("/sys/dev/block") / deviceNumber;
  // A partition's folder in sysfs lies inside its disk's folder and has no "removable" file of its
  // own. The ".." must be resolved by the kernel after it follows the major:minor link;
  // normalizing the path as text would lead to /sys/dev/block instead of the disk.
  for (const auto& file : {device / "removable", device / ".." / "removable"}) {
    std::ifstream in(file);
    int removable = 0;
    if (in >> removable) {
      return removable == 0;
    }
  }
  return std::nullopt;
}

// The mount points whose volume holds the users' data, the system's "Data" role: the root and the
// users' homes.
bool holdsUserData(const std::filesystem::path& mountPoint) {
  return mountPoint == "/" || mountPoint == "/home";
}

}  // namespace

bool isEncryptedBlockDevice(const std::filesystem::path& sysBlock, const std::string& deviceNumber) {
  // A device-mapper device of the crypt target is encrypted; any other stacked device (a logical
  // volume, a RAID set) is when everything below it is; a device with nothing below is not.
  std::function<bool(const std::filesystem::path&, int)> encrypted = [&](const std::filesystem::path& device,
                                                                         int depth) {
    // Bounds the recursion: a stack deeper than this counts as not encrypted.
    if (depth > 16) {
      return false;
    }
    std::ifstream uuid(device / "dm" / "uuid");
    std::string target;
    if (uuid >> target && target.rfind("CRYPT-", 0) == 0) {
      return true;
    }
    std::error_code error;
    // Tells "every lower device is encrypted" from "there is no lower device". A plain disk has an
    // empty or absent slaves folder, so it ends with any == false and is reported as not
    // encrypted.
    bool any = false;
    for (const auto& slave : std::filesystem::directory_iterator(device / "slaves", error)) {
      any = true;
      // One plain device below is enough to fail the whole stack: a logical volume over one crypt
      // device and one bare partition gives false.
      if (!encrypted(slave.path(), depth + 1)) {
        return false;
      }
    }
    return any && !error;
  };
  return encrypted(sysBlock / deviceNumber, 0);
}

namespace {

struct MountInfoLine {
  std::string deviceNumber;
  // The folder within the file system that this mount shows: "/" for the whole of it, something
  // deeper for a bind mount of a subfolder.
  std::string root;
  std::filesystem::path mountPoint;
  std::string fsType;
  std::string source;
  bool readOnly = false;
};

bool hasOption(const std::string& options, const std::string& option) {
  std::istringstream list(options);
  std::string item;
  while (std::getline(list, item, ',')) {
    // Compares whole items, so looking for "ro" does not match "errors=remount-ro".
    if (item == option) {
      return true;
    }
  }
  return false;
}

// The lines of this process's mount table, in mount order.
std::vector<MountInfoLine> mountInfo() {
  std::vector<MountInfoLine> lines;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, mountPoint, options, word, superOptions;
    MountInfoLine entry;
    fields >> id >> parent >> entry.deviceNumber >> entry.root >> mountPoint >> options;
    // A varying number of optional fields, possibly none, stands before the "-" separator. In "29
    // 1 8:2 / /home rw shared:5 - ext4 /dev/sda2 rw" this loop skips "shared:5", and the type,
    // source and file system options follow.
    while (fields >> word && word != "-") {
    }
    fields >> entry.fsType >> entry.source >> superOptions;
    // Unescaping has to wait until the line is split: a space in a mount point is written as
    // "\040" precisely so that the fields stay separated by white space.
    entry.mountPoint = unescape(mountPoint);
    // A mount can be read-only by its own options while the file system is writable, or the
    // reverse, so either list is enough.
    entry.readOnly = hasOption(options, "ro") || hasOption(superOptions, "ro");
    lines.push_back(std::move(entry));
  }
  return lines;
}

// The file systems of block devices mounted in this process's mount table, once per device.
std::vector<Volume> mountedVolumes() {
  std::vector<Volume> volumes;
  const auto uuids = linksByDevice("/dev/disk/by-uuid");
  const auto labels = linksByDevice("/dev/disk/by-label");
  std::set<dev_t> seen;
  for (const auto& entry : mountInfo()) {
    unsigned major = 0, minor = 0;
    // Major number 0 belongs to file systems without a block device of their own, such as tmpfs.
    // This test comes before the device is marked as seen, so a bind mount of a subfolder cannot
    // take the place of the device's full mount.
    if (entry.source.rfind("/dev/", 0) != 0 || entry.root != "/" ||
        std::sscanf(entry.deviceNumber.c_str(), "%u:%u", &major, &minor) != 2 || major == 0) {
      continue;
    }
    const dev_t device = makedev(major, minor);
    // The first qualifying mount wins: a device mounted at /data and later at /backup is described
    // at /data only.
    if (!seen.insert(device).second) {
      continue;
    }
    Volume volume;
    DiskDescription& d = volume.description;
    if (auto uuid = uuids.find(device); uuid != uuids.end()) {
      d.volumeUUID = upper(uuid->second);
    }
    const std::filesystem::path& path = entry.mountPoint;
    if (auto label = labels.find(device); label != labels.end()) {
      d.volumeName = label->second;
    } else {
      // Without a label the mount folder gives the name, so /mnt/usb becomes "usb". "/" has no
      // file name, so there the device is used: /dev/sda2 becomes "sda2".
      d.volumeName = path.has_filename() ? path.filename().string()
                                         : std::filesystem::path(entry.source).filename().string();
    }
    d.deviceInternal = isInternal(entry.deviceNumber);
    d.volumePath = path;
    d.browsable = true;
    d.fileSystemType = entry.fsType;
    d.readOnly = entry.readOnly;
    if (holdsUserData(path)) {
      d.mediaRoles = std::vector<std::string>{"Data"};
    }
    d.mediaEncrypted = isEncryptedBlockDevice("/sys/dev/block", entry.deviceNumber);
    // The UUID is preferred because it stays the same when the device returns under another
    // number. The prefixes keep UUIDs, device numbers and table rows from colliding in one map.
    volume.key = d.volumeUUID ? "uuid:" + *d.volumeUUID : "dev:" + entry.deviceNumber;
    volumes.push_back(std::move(volume));
  }
  return volumes;
}

template <class T>
std::optional<T> field(const nlohmann::json& entry, const char* name) {
  const auto it = entry.find(name);
  if (it == entry.end()) {
    return std::nullopt;
  }
  // A value of another JSON type is treated like a missing one, so get() is reached only with a
  // matching type and cannot throw a type error.
  if constexpr (std::is_same_v<T, bool>) {
    return it->is_boolean() ? std::optional<T>(it->get<bool>()) : std::nullopt;
  } else {
    return it->is_string() ? std::optional<T>(it->get<std::string>()) : std::nullopt;
  }
}

// The table's volumes; none when it does not exist, nullopt when it does not parse or is too large.
std::optional<std::vector<Volume>> tableVolumes() {
  const std::filesystem::path path = sysPath(kTableFolder) / kTableName;
  std::ifstream in(path);
  std::error_code error;
  if (!in) {
    // A missing file means an empty table, while a file that exists but cannot be opened means
    // failure. scan() depends on the difference: an empty table drops the earlier entries, a
    // failure keeps them.
    return std::filesystem::exists(path, error) ? std::nullopt
                                                : std::optional<std::vector<Volume>>(std::in_place);
  }
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size > kMaxTableBytes) {
    return std::nullopt;
  }
  // The false argument turns parse exceptions off; bad JSON comes back as a discarded value,
  // tested next.
  const nlohmann::json table = nlohmann::json::parse(in, nullptr, false);
  if (table.is_discarded() || !table.is_object() || !table.contains("volumes") ||
      !table["volumes"].is_array()) {
    return std::nullopt;
  }
  std::vector<Volume> volumes;
  std::size_t row = 0;
  for (const auto& entry : table["volumes"]) {
    // Counted before the type check, so skipped entries count too and a "table:" key is the
    // position in the array, starting at 1.
    ++row;
    if (!entry.is_object()) {
      continue;
    }
    Volume volume;
    volume.fromTable = true;
    DiskDescription& d = volume.description;
    d.volumeUUID = field<std::string>(entry, "uuid");
    d.volumeName = field<std::string>(entry, "name");
    d.deviceInternal = field<bool>(entry, "internal");
    if (auto path = field<std::string>(entry, "path"); path && !path->empty()) {
      d.volumePath = std::filesystem::path(*path);
    }
    d.deviceProtocol = field<std::string>(entry, "protocol");
    if (auto roles = entry.find("roles");
        roles != entry.end() && roles->is_array() &&
        std::all_of(roles->begin(), roles->end(), [](const nlohmann::json& r) { return r.is_string(); })) {
      // The list is taken whole or not at all: a single element that is not a string leaves the
      // roles unset, because the conversion would throw on it.
      d.mediaRoles = roles->get<std::vector<std::string>>();
    }
    d.browsable = field<bool>(entry, "browsable");
    d.fileSystemType = field<std::string>(entry, "fileSystem");
    d.readOnly = field<bool>(entry, "readOnly");
    if (auto reasons = entry.find("unsupportedReasons");
        reasons != entry.end() && reasons->is_array() &&
        std::all_of(reasons->begin(), reasons->end(),
                    [](const nlohmann::json& r) { return r.is_string(); })) {
      d.unsupportedReasons = reasons->get<std::vector<std::string>>();
    }
    d.mediaSealed = field<std::string>(entry, "sealed");
    d.mediaEncrypted = field<bool>(entry, "encrypted");
    d.mediaCoreStorageEncrypted = field<bool>(entry, "coreStorageEncrypted");
    // The key is upper-cased although the description keeps the table's spelling. Mounted volumes
    // have upper-case keys, so a row with "ab12-cd34" still matches a mounted "AB12-CD34".
    volume.key = d.volumeUUID ? "uuid:" + upper(*d.volumeUUID) : "table:" + std::to_string(row);
    volumes.push_back(std::move(volume));
  }
  return volumes;
}

bool isAtOrBelow(const std::filesystem::path& path, const std::filesystem::path& mountPath) {
  // Compares component by component, so /mnt/ab is not below /mnt/a. A mount path written with a
  // trailing slash ends in an empty component, which the second condition below accepts: /mnt/usb
  // lies at "/mnt/usb/".
  const auto mismatch = std::mismatch(mountPath.begin(), mountPath.end(), path.begin(), path.end());
  return mismatch.first == mountPath.end() ||
         (mismatch.first->empty() && std::next(mismatch.first) == mountPath.end());
}

}  // namespace

struct Session::State {
  using Task = std::function<void(State&, std::uint64_t generation)>;

  int inotifyFd = -1;
  int mountFd = -1;  // /proc/self/mountinfo, which signals a change of the mount table
  int wakeFd = -1;
  // Read and written by the delivering thread alone (and by create before there is one).
  std::map<std::string, DiskDescription> known;

  std::mutex mutex;  // guards everything below
  // Held by shared pointer so that rescan() can copy the lists under the lock and call the same
  // function objects after releasing it.
  std::vector<std::shared_ptr<DiskCallback>> appeared;
  std::vector<std::shared_ptr<DiskCallback>> disappeared;
  std::vector<std::pair<std::vector<DescriptionKey>, std::shared_ptr<DescriptionChangedCallback>>> changed;
  // Registrations that need the delivering thread. Without a thread they wait here until setQueue
  // starts one.
  std::deque<Task> tasks;
  std::vector<Volume> lastTable;  // the last table that parsed
  // Each delivering thread serves one generation; ending delivery starts the next.
  std::uint64_t generation = 0;
  bool scheduled = false;
  std::thread thread;

  // Runs when the last holder lets go. A thread detached from inside a callback is such a holder,
  // so the descriptors stay open until it has ended.
  ~State() {
    for (int fd : {inotifyFd, mountFd, wakeFd}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }

  void wake() const {
    const std::uint64_t one = 1;
    if (::write(wakeFd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
      // Fails only when the counter would overflow, which a pending wake-up already covers.
    }
  }

  // Takes the mutex, which is not recursive, so neither this nor call() may be used while holding
  // it.
  bool current(std::uint64_t serving) {
    std::lock_guard<std::mutex> lock(mutex);
    return generation == serving;
  }

  // Mounted volumes, then the table's entries in place of those with their UUID.
  std::vector<Volume> scan() {
    // Both sources are read before the mutex is taken, so slow file access does not hold up
    // registrations or setQueue.
    std::vector<Volume> volumes = mountedVolumes();
    std::optional<std::vector<Volume>> table = tableVolumes();
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (table) {
        // Remembered so that a table caught half-written or broken by an edit does not make its
        // volumes disappear; the branch below falls back on this copy.
        lastTable = *table;
      } else {
        table = lastTable;
      }
    }
    for (auto& entry : *table) {
      // An entry describes the volume of its UUID, or the mounted volume at its path.
      std::erase_if(volumes, [&](const Volume& v) {
        // An earlier table row with the same key is removed as well, so the last row with a given
        // UUID wins. The path rule applies to mounted volumes only: two rows with different keys
        // may share a path and both stay.
        return v.key == entry.key || (!v.fromTable && entry.description.volumePath &&
                                      v.description.volumePath == entry.description.volumePath);
      });
      volumes.push_back(std::move(entry));
    }
    return volumes;
  }

  template <class Callback, class... Args>
  static bool call(State& state, std::uint64_t serving, const Callback& callback, const Args&... args) {
    // Tested before each callback, so that once delivery has ended the remaining ones are skipped.
    // The lock is free again when the callback runs, which lets it register further callbacks or
    // call setQueue.
    if (!state.current(serving)) {
      return false;
    }
    // A callback that throws leaves no one to hand the failure to.
    try {
      callback(args...);
    } catch (const std::exception& e) {
      reportAndAbort(std::string("callback failed: ") + e.what());
    } catch (...) {
      reportAndAbort("callback failed with an unknown exception");
    }
    return true;
  }

  void rescan(std::uint64_t serving) {
    std::map<std::string, DiskDescription> now;
    for (auto& volume : scan()) {
      // If two volumes carry the same key, such as a cloned disk with the same UUID, emplace keeps
      // the first.
      now.emplace(volume.key, std::move(volume.description));
    }
    decltype(appeared) appearedCallbacks;
    decltype(disappeared) disappearedCallbacks;
    decltype(changed) changedCallbacks;
    {
      std::lock_guard<std::mutex> lock(mutex);
      appearedCallbacks = appeared;
      disappearedCallbacks = disappeared;
      changedCallbacks = changed;
    }
    // Disappearances go out before appearances and changes, each with the description from the
    // previous scan, since the new one no longer has it.
    for (const auto& [key, description] : known) {
      if (now.count(key) == 0) {
        for (const auto& callback : disappearedCallbacks) {
          if (!call(*this, serving, *callback, description)) {
            // Leaves known as it was, so a later rescan still measures from the older state.
            return;
          }
        }
      }
    }
    for (const auto& [key, description] : now) {
      const auto before = known.find(key);
      if (before == known.end()) {
        for (const auto& callback : appearedCallbacks) {
          if (!call(*this, serving, *callback, description)) {
            return;
          }
        }
        continue;
      }
      // Only the path and the name are compared. A change of any other field is stored in known
      // without an event.
      std::vector<DescriptionKey> keys;
      if (before->second.volumePath != description.volumePath) {
        keys.push_back(DescriptionKey::VolumePath);
      }
      if (before->second.volumeName != description.volumeName) {
        keys.push_back(DescriptionKey::VolumeName);
      }
      for (const auto& [watched, callback] : changedCallbacks) {
        std::vector<DescriptionKey> seen;
        // Narrows the changes to those this callback asked for: if path and name both changed and
        // it watches only the name, it receives just VolumeName. With nothing left it is not
        // called.
        std::copy_if(keys.begin(), keys.end(), std::back_inserter(seen),
                     [&wanted = watched](DescriptionKey k) {
                       return std::find(wanted.begin(), wanted.end(), k) != wanted.end();
                     });
        if (!seen.empty() && !call(*this, serving, *callback, description, seen)) {
          return;
        }
      }
    }
    known = std::move(now);
  }

  // Whether an event of the table's folder may have changed the table.
  bool drainInotify() const {
    bool touched = false;
    // The kernel writes inotify_event records into this buffer, and the alignment makes reading
    // them through the cast pointer valid.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      // Reads until the non-blocking descriptor has nothing left. Events left behind would make
      // the next poll return at once.
      const ssize_t length = ::read(inotifyFd, buffer, sizeof buffer);
      if (length <= 0) {
        return touched;
      }
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        // The watch covers the whole folder, so events for other files are ignored by name. An
        // overflow means events were dropped, perhaps the table's own, so it counts as a change.
        touched = touched || (event->mask & IN_Q_OVERFLOW) != 0 ||
                  (event->len > 0 && std::string_view(event->name) == kTableName);
        // Records vary in length: each is the fixed header plus len bytes of padded name.
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  // Runs the queued registrations; false once this thread no longer serves.
  bool runTasks(std::uint64_t serving) {
    for (;;) {
      Task task;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Checked before every task, so a thread whose delivery has ended takes nothing more from
        // the queue and leaves it to its successor.
        if (generation != serving) {
          return false;
        }
        if (tasks.empty()) {
          return true;
        }
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      // Runs after the lock is released, because the task takes the same mutex itself.
      task(*this, serving);
    }
  }

  void run(std::uint64_t serving, const std::string& label) {
    ::pthread_setname_np(::pthread_self(), label.substr(0, kMaxThreadNameBytes).c_str());
    // Runs the queue before the first poll, so registrations made before the thread existed are
    // served at once.
    while (runTasks(serving)) {
      // The kernel signals a changed mount table as POLLPRI and POLLERR, not as readable data. If
      // mountinfo could not be opened its descriptor is -1, which poll ignores.
      pollfd fds[3] = {{wakeFd, POLLIN, 0}, {inotifyFd, POLLIN, 0}, {mountFd, POLLPRI, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        reportAndAbort("poll failed: " + std::system_category().message(errno));
      }
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        // Reading resets the eventfd counter to zero, so several wake-ups collapse into one pass;
        // runTasks below empties the whole queue anyway.
        if (::read(wakeFd, &count, sizeof count) < 0) {
          // Nothing pending: another read took it.
        }
      }
      const bool tableTouched = fds[1].revents != 0 && drainInotify();
      const bool mountsChanged = (fds[2].revents & (POLLPRI | POLLERR)) != 0;
      // Registrations that came with the wake-up go first, so that they see the state the
      // changes are measured from.
      if (!runTasks(serving)) {
        return;
      }
      if (tableTouched || mountsChanged) {
        rescan(serving);
      }
    }
  }
};

std::unique_ptr<Session> Session::create() {
  auto state = std::make_shared<State>();
  // Must be non-blocking: drainInotify reads until nothing is left, and a blocking descriptor
  // would hang the thread on that last read.
  state->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  state->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->inotifyFd < 0 || state->wakeFd < 0) {
    return nullptr;
  }
  // Without the folder (and no right to make it) the table is only read, never watched.
  const std::filesystem::path folder = sysPath(kTableFolder);
  std::error_code error;
  // The folder is watched rather than the file, so the watch survives a table that is replaced by
  // renaming a new file over it, and works before the table exists.
  std::filesystem::create_directories(folder, error);
  ::inotify_add_watch(state->inotifyFd, folder.c_str(),
                      IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE);
  // Opened, like the watch above, before the first scan. A change that falls between the scan and
  // the first poll is then still signalled instead of lost.
  state->mountFd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  for (auto& volume : state->scan()) {
    // Fills the starting state without any event; onAppeared later reports these volumes to each
    // new callback.
    state->known.emplace(volume.key, std::move(volume.description));
  }
  // Uses new because the constructor is private and out of reach of make_unique.
  return std::unique_ptr<Session>(new Session(std::move(state)));
}

Session::Session(std::shared_ptr<State> state) : state_(std::move(state)) {}

Session::~Session() {
  setQueue(std::nullopt);
}

void Session::setQueue(const std::optional<std::string>& label) {
  // Declared outside the locked block so that the join happens after the mutex is released. The
  // delivering thread needs that mutex to notice the end, so joining under the lock would
  // deadlock.
  std::thread stopped;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (label) {
      // While a thread is already delivering, another label changes nothing, not even the thread's
      // name.
      if (!state_->scheduled) {
        state_->scheduled = true;
        // The thread gets its own share of the state and a copy of the current generation. It
        // starts under the lock, so its first runTasks waits until the thread member is assigned,
        // which the check for calls from inside a callback relies on.
        state_->thread = std::thread(
            [state = state_, serving = state_->generation, name = *label] { state->run(serving, name); });
      }
      return;
    }
    if (!state_->scheduled) {
      return;
    }
    state_->scheduled = false;
    // From here on current() is false for the old thread, so it begins no further callback.
    ++state_->generation;
    // A thread cannot join itself, so a call from its own callback detaches it instead.
    if (state_->thread.get_id() == std::this_thread::get_id()) {
      // From inside a callback: the thread keeps its own share of the state and ends after it.
      state_->thread.detach();
      return;
    }
    stopped = std::move(state_->thread);
  }
  // The poll has no timeout, so an idle thread would not notice the new generation without this,
  // and the join would wait forever.
  state_->wake();
  stopped.join();
}

void Session::onAppeared(DiskCallback callback) {
  auto shared = std::make_shared<DiskCallback>(std::move(callback));
  std::lock_guard<std::mutex> lock(state_->mutex);
  // On the delivering thread, between two scans: the present volumes, then the later appearances,
  // each once.
  state_->tasks.push_back([shared](State& state, std::uint64_t serving) {
    // Both this loop and rescan() run on the delivering thread, so no scan falls between reporting
    // the present volumes and joining the list below; none is missed or reported twice.
    for (const auto& [key, description] : state.known) {
      if (!State::call(state, serving, *shared, description)) {
        return;
      }
    }
    // Locked only after the loop, since call() takes the same mutex.
    std::lock_guard<std::mutex> lock(state.mutex);
    state.appeared.push_back(shared);
  });
  state_->wake();
}

void Session::onDisappeared(DiskCallback callback) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Added directly, without a task or a wake-up, because there is no present state to report
  // first. The next rescan that copies the lists includes it.
  state_->disappeared.push_back(std::make_shared<DiskCallback>(std::move(callback)));
}

void Session::onDescriptionChanged(std::vector<DescriptionKey> keys, DescriptionChangedCallback callback) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->changed.emplace_back(std::move(keys),
                               std::make_shared<DescriptionChangedCallback>(std::move(callback)));
}

std::optional<DiskDescription> Session::describeVolumeAt(const std::filesystem::path& path) const {
  // Resolves "." and ".." as text only; symbolic links are not followed.
  const std::filesystem::path wanted = path.lexically_normal();
  const Volume* best = nullptr;
  std::size_t bestLength = 0;
  // Has to outlive the loop, since best points into it.
  const std::vector<Volume> volumes = state_->scan();
  for (const auto& volume : volumes) {
    if (!volume.description.volumePath ||
        !isAtOrBelow(wanted, volume.description.volumePath->lexically_normal())) {
      continue;
    }
    const std::size_t length = volume.description.volumePath->lexically_normal().native().size();
    // For /home/u/x, both "/" (length 1) and "/home" (length 5) match, and the longer one wins. On
    // equal lengths a table entry replaces the earlier choice.
    if (best == nullptr || length > bestLength || (length == bestLength && volume.fromTable)) {
      best = &volume;
      bestLength = length;
    }
  }
  return best != nullptr ? std::optional<DiskDescription>(best->description) : std::nullopt;
}

std::vector<DiskDescription> Session::presentVolumes() const {
  std::vector<DiskDescription> present;
  for (auto& volume : state_->scan()) {
    present.push_back(std::move(volume.description));
  }
  return present;
}

std::optional<Mount> mountAt(const std::filesystem::path& path) {
  const std::filesystem::path wanted = path.lexically_normal();
  std::optional<Mount> best;
  std::size_t bestLength = 0;
  for (const auto& entry : mountInfo()) {
    const std::filesystem::path mountPoint = entry.mountPoint.lexically_normal();
    if (!isAtOrBelow(wanted, mountPoint)) {
      continue;
    }
    const std::size_t length = mountPoint.native().size();
    // Uses >= where a plain > would keep the first: mountInfo gives mount order, and a later mount
    // on the same point hides the earlier one.
    if (!best || length >= bestLength) {
      best = Mount{entry.mountPoint, entry.fsType, entry.source, entry.readOnly};
      bestLength = length;
    }
  }
  return best;
}

std::optional<std::string> volumeUUIDAt(const std::filesystem::path& path) {
  // The temporary session never gets a queue, so no thread is started and its destructor returns
  // without joining.
  const auto session = Session::create();
  const auto description = session ? session->describeVolumeAt(path) : std::nullopt;
  return description ? description->volumeUUID : std::nullopt;
}

namespace {

std::optional<std::string> trimmedNonEmpty(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    return std::nullopt;
  }
  const auto last = text.find_last_not_of(" \t\r\n");
  // For "  AB12\n" first is 2 and last is 5, so 4 characters are kept.
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string> platformSerialNumber() {
  const std::filesystem::path path = sysPath(kTableFolder) / kTableName;
  std::error_code error;
  // If the size cannot be read, file_size returns the largest possible value, which fails the
  // limit, so the table is skipped.
  if (std::filesystem::is_regular_file(path, error) &&
      std::filesystem::file_size(path, error) <= kMaxTableBytes) {
    std::ifstream in(path);
    const nlohmann::json table = nlohmann::json::parse(in, nullptr, false);
    if (!table.is_discarded() && table.is_object() && table.contains("serialNumber") &&
        table["serialNumber"].is_string()) {
      return trimmedNonEmpty(table["serialNumber"].get<std::string>());
    }
  }
  std::ifstream firmware("/sys/class/dmi/id/product_serial");
  std::string line;
  if (firmware && std::getline(firmware, line)) {
    // Takes at most the first 256 bytes of the line. A firmware file that cannot be opened skips
    // this and gives nullopt.
    return trimmedNonEmpty(line.substr(0, 256));
  }
  return std::nullopt;
}

}  // namespace kiv::platform::volumes
