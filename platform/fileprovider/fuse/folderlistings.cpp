#include "platform/fileprovider/fuse/folderlistings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/fuse/requests.h"

namespace kiv::platform::fileprovider::fuse::folders {

namespace {

// A folder being read: its entries as they were when the program last read it from the start.
struct Listing : OpenFile {
  ~Listing() override { ::closedir(dir); }
  struct Entry {
    std::string name;
    mode_t type;
  };
  DIR* dir = nullptr;  // the backing folder
  std::vector<Entry> entries;
  bool read = false;  // whether `entries` were read since the folder was opened
  // For listings with attributes: the sizes of the files not fetched yet, read with the entries.
  std::optional<std::map<std::string, std::uint64_t>> datalessSizes;
  // How often programs had asked for attributes of the folder's items when its first page went
  // out; once that count moves, the program looks at each item, and every later page of this
  // opening carries attributes.
  std::uint64_t askedAtStart = 0;
  bool withAttributes = false;

  // Reads the entries anew: a program reading the folder again from its start (rewinddir) sees
  // what changed since it opened it.
  void readEntries() {
    ::rewinddir(dir);
    entries.clear();
    while (const dirent* entry = ::readdir(dir)) {
      entries.push_back({entry->d_name, static_cast<mode_t>(DTTOIF(entry->d_type))});
    }
    read = true;
    datalessSizes.reset();
  }
};

// The attributes of the folder's entry `name`, as a lookup finds them; an errno value when it is
// gone.
int statEntry(Mount::Impl& m, Listing& listing, const std::string& folder, const std::string& name,
              struct stat& st) {
  if (::fstatat(::dirfd(listing.dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno;
  }
  if (S_ISREG(st.st_mode) && st.st_size == 0) {
    if (!listing.datalessSizes) {
      listing.datalessSizes = m.model->datalessSizes(folder);
    }
    std::optional<std::uint64_t> size;
    if (const auto known = listing.datalessSizes->find(name); known != listing.datalessSizes->end()) {
      size = known->second;
    } else {
      size = m.model->datalessSize(childPath(folder, name));
    }
    if (size) {
      st.st_size = static_cast<off_t>(*size);
      st.st_blocks = 0;
    }
  }
  return 0;
}

// Entries given to the kernel since then it keeps for at least half their time yet.
std::chrono::steady_clock::time_point recentlyGiven() {
  return std::chrono::steady_clock::now() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(kCacheSeconds / 2));
}

}  // namespace

void opendir(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi) {
  Mount::Impl& m = mountOf(req);
  const auto path = pathOrFail(req, node);
  if (!path) {
    return;
  }
  // A package's contents are fetched whole when a program first looks inside it.
  if (m.isDatalessPackage(*path)) {
    if (const int error = fetch(req, *path)) {
      fuse_reply_err(req, error);
      return;
    }
  }
  if (const int error = m.model->prepareFolder(*path, false)) {
    fuse_reply_err(req, error);
    return;
  }
  platform::UniqueFd fd(m.openBelow(*path, O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  auto listing = std::make_unique<Listing>();
  listing->dir = ::fdopendir(fd.get());
  if (!listing->dir) {
    fuse_reply_err(req, errno);
    return;
  }
  static_cast<void>(fd.release());
  // The kernel keeps the folder's entries as this opening lists them, and the next openings list
  // them from there while the names it was given with them are kept too (the first half of their
  // time): a tree walked again asks nothing of each folder but its opening. Whatever changes the
  // folder drops what the kernel keeps of it: a program's change through the mount, and kivfpd's
  // own (Mount::changed).
  fi->cache_readdir = 1;
  fi->keep_cache = m.nodes.listingKept(node, recentlyGiven()) ? 1 : 0;
  fi->fh = m.opened(std::move(listing));
  if (fuse_reply_open(req, fi) != 0) {
    m.released(fi->fh);
  }
}

void readdir(fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* fi) {
  auto& listing = *static_cast<Listing*>(reinterpret_cast<OpenFile*>(fi->fh));
  if (offset == 0 || !listing.read) {
    listing.readEntries();
  }
  const auto& entries = listing.entries;
  std::vector<char> buffer(size);
  std::size_t used = 0;
  for (auto i = static_cast<std::size_t>(offset); i < entries.size(); ++i) {
    struct stat st {};
    st.st_ino = 0xffffffff;  // not known until looked up
    st.st_mode = entries[i].type;
    const std::size_t length = fuse_add_direntry(req, buffer.data() + used, size - used,
                                                 entries[i].name.c_str(), &st, static_cast<off_t>(i + 1));
    if (length > size - used) {
      break;
    }
    used += length;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

// The entries with their attributes, each then known to the kernel as a lookup would make it: a
// program that lists a folder long (ls -l) asks nothing more of each item. The kernel asks for
// every page so (see init); the first page goes with names alone, and the later ones with
// attributes once the program asked for those of an item since (it stats each as it reads, as
// ls -l does, whether the kernel had no entry for the item or its entry expired). A program that
// reads names alone (find) gets names alone: the attributes would cost more than its whole walk.
// An entry the kernel was given in the first half of its time goes with its name alone as well:
// the kernel keeps what it has of it, which kivfpd has it forget on a change (Mount::changed), and
// a folder listed again soon costs no more than its names.
void readdirplus(fuse_req_t req, fuse_ino_t node, std::size_t size, off_t offset, fuse_file_info* fi) {
  Mount::Impl& m = mountOf(req);
  const auto recently = recentlyGiven();
  auto& listing = *static_cast<Listing*>(reinterpret_cast<OpenFile*>(fi->fh));
  if (offset == 0 || !listing.read) {
    listing.readEntries();
  }
  if (offset == 0) {
    listing.askedAtStart = m.nodes.childrenAsked(node);
    listing.withAttributes = false;
  } else if (!listing.withAttributes) {
    listing.withAttributes = m.nodes.childrenAsked(node) != listing.askedAtStart;
  }
  const auto folder = m.nodes.path(node);
  std::vector<char> buffer(size);
  std::vector<std::uint64_t> counted;  // the lookups this answer gives the kernel
  std::size_t used = 0;
  for (auto i = static_cast<std::size_t>(offset); i < listing.entries.size(); ++i) {
    const auto& item = listing.entries[i];
    fuse_entry_param entry{};
    if (item.name == "." || item.name == ".." || !folder || !listing.withAttributes) {
      entry.attr.st_ino = 0xffffffff;  // the kernel looks these up itself
      entry.attr.st_mode = item.type;
    } else if (const auto held = m.nodes.child(node, item.name, recently)) {
      entry.attr.st_ino = *held;  // no node: the kernel keeps its own entry
      entry.attr.st_mode = item.type;
    } else if (statEntry(m, listing, *folder, item.name, entry.attr) != 0) {
      continue;  // gone since the folder was read
    } else {
      entry.ino = m.nodes.lookedUp(node, item.name);
      entry.attr.st_ino = entry.ino;
      entry.generation = 1;
      entry.attr_timeout = kCacheSeconds;
      entry.entry_timeout = kCacheSeconds;
    }
    const std::size_t length = fuse_add_direntry_plus(req, buffer.data() + used, size - used,
                                                      item.name.c_str(), &entry, static_cast<off_t>(i + 1));
    if (length > size - used) {
      if (entry.ino != 0) {
        m.nodes.forget(entry.ino, 1);
      }
      break;
    }
    if (entry.ino != 0) {
      counted.push_back(entry.ino);
    }
    used += length;
  }
  if (fuse_reply_buf(req, buffer.data(), used) != 0) {
    for (const std::uint64_t ino : counted) {
      m.nodes.forget(ino, 1);
    }
  }
}

// A folder synced: what was made, moved or removed in it is on the disk, and the record of it.
void fsyncdir(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
  const auto& listing = *static_cast<Listing*>(reinterpret_cast<OpenFile*>(fi->fh));
  const int error = ::fsync(::dirfd(listing.dir)) == 0 ? 0 : errno;
  fuse_reply_err(req, error ? error : mountOf(req).model->synced());
}

void releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  mountOf(req).released(fi->fh);
  fuse_reply_err(req, 0);
}

}  // namespace kiv::platform::fileprovider::fuse::folders
