/*
 * Puts an SQLite VFS in front of the default one, so that writes to databases and logs below a
 * folder can be undone back to their last sync. Opening such a file also opens a notes file beside
 * it. Each write or shrinking truncation first appends the bytes it is about to replace, then goes
 * to the real file, and a successful sync empties the notes. Undoing reads the notes from disk
 * alone, so another process can do it after the writer has died. The other calls pass straight
 * through to the real layer.
 */
#include "testing/support/powerlossvfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace kiv::test {

namespace {

// Starts each note, so that a reader that has lost its place in the notes stops instead of
// restoring wrong bytes.
constexpr std::uint32_t kMagic = 0x504c4f53;  // "PLOS"

enum class Kind : std::uint32_t { Write = 1, Truncate = 2 };

// One note: what a write or a truncation replaced, followed by `saved` bytes.
struct Note {
  std::uint32_t magic;
  Kind kind;
  std::int64_t offset;  // of the write; the new size of a truncation
  std::int64_t length;  // bytes written; bytes cut off
  std::int64_t oldSize;
  std::int64_t saved;  // bytes of the old contents that follow
};

// Allocated once and never freed, because SQLite keeps the pointer to `vfs` after registration.
struct Layer {
  sqlite3_vfs vfs;
  sqlite3_vfs* real;
  std::string folder;  // with a trailing '/'
};

Layer* layer = nullptr;

// Our file: the real one lies right behind it, in the same allocation.
struct NotedFile {
  // Must stay the first member: SQLite only knows the sqlite3_file, and every method casts that
  // pointer back to NotedFile.
  sqlite3_file base;
  sqlite3_file* real;
  int notes;  // -1: a file we do not note
  // A pointer because SQLite hands over raw memory and runs no constructors; xOpen creates it and
  // xClose deletes it.
  std::mutex* mutex;
};

sqlite3_file* realOf(sqlite3_file* file) {
  return reinterpret_cast<NotedFile*>(file)->real;
}

// Goes on after a partial write. With a 40-byte header and 4096 saved bytes, a writev of 1000
// finishes the header and moves the second part on by 960, leaving 3136. An empty part counts as
// done at once, so a note without saved bytes ends the loop too.
bool writeAllTo(int fd, const iovec* parts, int count) {
  std::vector<iovec> left(parts, parts + count);
  std::size_t first = 0;
  while (first < left.size()) {
    const ssize_t n = ::writev(fd, left.data() + first, static_cast<int>(left.size() - first));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    std::size_t done = static_cast<std::size_t>(n);
    while (first < left.size() && done >= left[first].iov_len) {
      done -= left[first].iov_len;
      ++first;
    }
    if (first < left.size()) {
      left[first].iov_base = static_cast<char*>(left[first].iov_base) + done;
      left[first].iov_len -= done;
    }
  }
  return true;
}

// Notes what [from, from + length) holds now, before it is overwritten or cut off.
int note(NotedFile* f, Kind kind, std::int64_t offset, std::int64_t length, std::int64_t from) {
  sqlite3_int64 size = 0;
  int rc = f->real->pMethods->xFileSize(f->real, &size);
  if (rc != SQLITE_OK) {
    return rc;
  }
  const std::int64_t saved = std::clamp<std::int64_t>(size - from, 0, length);
  std::vector<char> old(static_cast<std::size_t>(saved));
  if (saved > 0) {
    rc = f->real->pMethods->xRead(f->real, old.data(), static_cast<int>(saved), from);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) {
      return rc;
    }
  }
  Note header{kMagic, kind, offset, length, size, saved};
  const iovec parts[] = {{&header, sizeof header}, {old.data(), old.size()}};
  return writeAllTo(f->notes, parts, 2) ? SQLITE_OK : SQLITE_IOERR_WRITE;
}

// Leaves the notes file on disk, since closing is not syncing and the writes may still have to be
// undone. Also serves xOpen's failure path, where the mutex is still null.
int xClose(sqlite3_file* file) {
  auto* f = reinterpret_cast<NotedFile*>(file);
  const int rc = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  if (f->notes >= 0) {
    ::close(f->notes);
  }
  delete f->mutex;
  return rc;
}
int xRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  return realOf(file)->pMethods->xRead(realOf(file), buffer, amount, offset);
}
int xWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  auto* f = reinterpret_cast<NotedFile*>(file);
  if (f->notes >= 0) {
    std::lock_guard<std::mutex> lock(*f->mutex);
    // Noted first: a process killed between the two steps leaves a note whose undo puts back what
    // is already there. When the note fails, the write is refused.
    if (const int rc = note(f, Kind::Write, offset, amount, offset); rc != SQLITE_OK) {
      return rc;
    }
  }
  return f->real->pMethods->xWrite(f->real, buffer, amount, offset);
}
int xTruncate(sqlite3_file* file, sqlite3_int64 size) {
  auto* f = reinterpret_cast<NotedFile*>(file);
  if (f->notes >= 0) {
    std::lock_guard<std::mutex> lock(*f->mutex);
    sqlite3_int64 current = 0;
    if (const int rc = f->real->pMethods->xFileSize(f->real, &current); rc != SQLITE_OK) {
      return rc;
    }
    if (current > size) {
      // Cutting 12288 bytes to 4096 notes offset 4096, length 8192 and the 8192 bytes from there
      // on.
      if (const int rc = note(f, Kind::Truncate, size, current - size, size); rc != SQLITE_OK) {
        return rc;
      }
    }
  }
  return f->real->pMethods->xTruncate(f->real, size);
}
int xSync(sqlite3_file* file, int flags) {
  auto* f = reinterpret_cast<NotedFile*>(file);
  const int rc = f->real->pMethods->xSync(f->real, flags);
  // A failed sync keeps the notes, so those writes can still be undone.
  if (rc == SQLITE_OK && f->notes >= 0) {
    std::lock_guard<std::mutex> lock(*f->mutex);
    // The descriptor was opened with O_APPEND, so the next note starts at 0 again and leaves no
    // hole.
    if (::ftruncate(f->notes, 0) != 0) {
      return SQLITE_IOERR_FSYNC;
    }
  }
  return rc;
}
int xFileSize(sqlite3_file* file, sqlite3_int64* size) {
  return realOf(file)->pMethods->xFileSize(realOf(file), size);
}
int xLock(sqlite3_file* file, int level) {
  return realOf(file)->pMethods->xLock(realOf(file), level);
}
int xUnlock(sqlite3_file* file, int level) {
  return realOf(file)->pMethods->xUnlock(realOf(file), level);
}
int xCheckReservedLock(sqlite3_file* file, int* reserved) {
  return realOf(file)->pMethods->xCheckReservedLock(realOf(file), reserved);
}
int xFileControl(sqlite3_file* file, int op, void* argument) {
  return realOf(file)->pMethods->xFileControl(realOf(file), op, argument);
}
int xSectorSize(sqlite3_file* file) {
  return realOf(file)->pMethods->xSectorSize(realOf(file));
}
int xDeviceCharacteristics(sqlite3_file* file) {
  return realOf(file)->pMethods->xDeviceCharacteristics(realOf(file));
}
int xShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** memory) {
  return realOf(file)->pMethods->xShmMap(realOf(file), region, size, extend, memory);
}
int xShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return realOf(file)->pMethods->xShmLock(realOf(file), offset, n, flags);
}
void xShmBarrier(sqlite3_file* file) {
  realOf(file)->pMethods->xShmBarrier(realOf(file));
}
int xShmUnmap(sqlite3_file* file, int deleteFlag) {
  return realOf(file)->pMethods->xShmUnmap(realOf(file), deleteFlag);
}
int xFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** pointer) {
  return realOf(file)->pMethods->xFetch(realOf(file), offset, amount, pointer);
}
int xUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
  return realOf(file)->pMethods->xUnfetch(realOf(file), offset, pointer);
}

// Filled by position, in the order of sqlite3_io_methods. Version 3 promises the shared-memory and
// fetch methods, which are forwarded unchecked, so the real layer's files must have them too.
const sqlite3_io_methods kMethods = {
    3,
    xClose,
    xRead,
    xWrite,
    xTruncate,
    xSync,
    xFileSize,
    xLock,
    xUnlock,
    xCheckReservedLock,
    xFileControl,
    xSectorSize,
    xDeviceCharacteristics,
    xShmMap,
    xShmLock,
    xShmBarrier,
    xShmUnmap,
    xFetch,
    xUnfetch,
};

// Rollback journals and temporary files are not noted. The folder's trailing '/' keeps "/tmp/ab/"
// from matching "/tmp/abc/x.db".
bool noted(const char* name, int flags) {
  return name != nullptr && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0 &&
         std::strncmp(name, layer->folder.c_str(), layer->folder.size()) == 0;
}

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* f = reinterpret_cast<NotedFile*>(file);
  // The room behind our struct comes from szOsFile, which adds the real layer's size to ours.
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->notes = -1;
  f->mutex = nullptr;
  // SQLite calls xClose after a failed open only if pMethods is set, so until the end each failure
  // has to clean up here.
  file->pMethods = nullptr;
  const int rc = layer->real->xOpen(layer->real, name, f->real, flags, outFlags);
  if (rc != SQLITE_OK) {
    return rc;
  }
  if (noted(name, flags)) {
    const std::string notes = unsyncedNotesOf(name).string();
    // No O_TRUNC: notes left by a killed process survive reopening, and several connections to one
    // file append to the same notes.
    f->notes = ::open(notes.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (f->notes < 0) {
      f->real->pMethods->xClose(f->real);
      return SQLITE_CANTOPEN;
    }
  }
  f->mutex = new (std::nothrow) std::mutex;
  if (f->mutex == nullptr) {
    xClose(file);
    return SQLITE_NOMEM;
  }
  file->pMethods = &kMethods;
  return SQLITE_OK;
}

// The notes go with the file; otherwise a new file of the same name would inherit them and be
// "restored" to contents it never had.
int xDelete(sqlite3_vfs*, const char* name, int syncDirectory) {
  const int rc = layer->real->xDelete(layer->real, name, syncDirectory);
  if (rc == SQLITE_OK && name != nullptr &&
      std::strncmp(name, layer->folder.c_str(), layer->folder.size()) == 0) {
    ::unlink(unsyncedNotesOf(name).c_str());
  }
  return rc;
}
// This and the following calls hand the real layer its own sqlite3_vfs, not ours, as its functions
// may read their private data from it.
int xAccess(sqlite3_vfs*, const char* name, int flags, int* result) {
  return layer->real->xAccess(layer->real, name, flags, result);
}
int xFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return layer->real->xFullPathname(layer->real, name, size, out);
}
void* xDlOpen(sqlite3_vfs*, const char* name) {
  return layer->real->xDlOpen(layer->real, name);
}
void xDlError(sqlite3_vfs*, int size, char* message) {
  layer->real->xDlError(layer->real, size, message);
}
void (*xDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return layer->real->xDlSym(layer->real, handle, symbol);
}
void xDlClose(sqlite3_vfs*, void* handle) {
  layer->real->xDlClose(layer->real, handle);
}
int xRandomness(sqlite3_vfs*, int size, char* out) {
  return layer->real->xRandomness(layer->real, size, out);
}
int xSleep(sqlite3_vfs*, int microseconds) {
  return layer->real->xSleep(layer->real, microseconds);
}
int xCurrentTime(sqlite3_vfs*, double* now) {
  return layer->real->xCurrentTime(layer->real, now);
}
int xGetLastError(sqlite3_vfs*, int size, char* out) {
  return layer->real->xGetLastError(layer->real, size, out);
}
int xCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* now) {
  return layer->real->xCurrentTimeInt64(layer->real, now);
}

// A missing file reads as empty, which for notes means nothing to undo.
std::vector<char> readWhole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return {};
    }
    throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
  }
  std::vector<char> bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return bytes;
}

}  // namespace

// Appended to the whole name, so "a.db" and "a.db-wal" keep separate notes.
std::filesystem::path unsyncedNotesOf(const std::filesystem::path& file) {
  return file.string() + ".unsynced";
}

bool installPowerLossVfs(const std::filesystem::path& folder) {
  // A second installation would find this layer as the default and stack it on itself; the first
  // folder stays in force.
  if (layer != nullptr) {
    return true;
  }
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  if (real == nullptr) {
    return false;
  }
  layer = new Layer{};
  layer->real = real;
  // Names are later compared as text, so "/tmp/a/../b" becomes "/tmp/b/" here. Symbolic links are
  // not resolved.
  layer->folder = std::filesystem::absolute(folder).lexically_normal().string();
  if (layer->folder.empty() || layer->folder.back() != '/') {
    layer->folder += '/';
  }
  sqlite3_vfs& vfs = layer->vfs;
  // Version 2 adds xCurrentTimeInt64; the system call hooks of version 3 are not offered.
  vfs.iVersion = 2;
  vfs.szOsFile = static_cast<int>(sizeof(NotedFile)) + real->szOsFile;
  vfs.mxPathname = real->mxPathname;
  vfs.zName = "kiv-powerloss";
  vfs.xOpen = xOpen;
  vfs.xDelete = xDelete;
  vfs.xAccess = xAccess;
  vfs.xFullPathname = xFullPathname;
  vfs.xDlOpen = xDlOpen;
  vfs.xDlError = xDlError;
  vfs.xDlSym = xDlSym;
  vfs.xDlClose = xDlClose;
  vfs.xRandomness = xRandomness;
  vfs.xSleep = xSleep;
  vfs.xCurrentTime = xCurrentTime;
  vfs.xGetLastError = xGetLastError;
  vfs.xCurrentTimeInt64 = xCurrentTimeInt64;
  return sqlite3_vfs_register(&vfs, 1) == SQLITE_OK;
}

// Changes the file behind SQLite's back, so no connection should have it open. All notes are
// parsed before the file is touched: damaged ones throw and leave it as it was.
std::size_t dropUnsyncedWrites(const std::filesystem::path& file) {
  const std::filesystem::path notesPath = unsyncedNotesOf(file);
  const std::vector<char> notes = readWhole(notesPath);
  struct Undo {
    Note note;
    // Points into `notes`, which must stay alive and unchanged until the undo is done.
    const char* saved;
  };
  std::vector<Undo> undos;
  for (std::size_t at = 0; at < notes.size();) {
    Note header{};
    if (notes.size() - at < sizeof header) {
      throw std::runtime_error("a note of " + file.string() + " is cut short");
    }
    std::memcpy(&header, notes.data() + at, sizeof header);
    at += sizeof header;
    // The sign is checked before the cast, as a negative count would turn into a huge unsigned
    // one.
    if (header.magic != kMagic || header.saved < 0 ||
        static_cast<std::uint64_t>(header.saved) > notes.size() - at) {
      throw std::runtime_error("the notes of " + file.string() + " are damaged");
    }
    undos.push_back({header, notes.data() + at});
    at += static_cast<std::size_t>(header.saved);
  }
  if (!undos.empty()) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
    }
    // Newest first matters when writes overlap: if B replaced A and C replaced B, the notes hold
    // A, then B. Going backwards writes B, then A; going forwards would end with B.
    for (auto it = undos.rbegin(); it != undos.rend(); ++it) {
      // Both kinds saved the bytes from their offset on.
      const Note& n = it->note;
      if (n.saved > 0 && ::pwrite(fd, it->saved, static_cast<std::size_t>(n.saved), n.offset) != n.saved) {
        ::close(fd);
        throw std::runtime_error("cannot restore " + file.string() + ": " + std::strerror(errno));
      }
      // Takes back growth: a write of 4096 at the end of an 8192-byte file saved nothing, and only
      // this cut to 8192 undoes it.
      if (::ftruncate(fd, n.oldSize) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot restore the size of " + file.string() + ": " + std::strerror(errno));
      }
    }
    ::close(fd);
  }
  std::error_code ignored;
  // Reached only when everything is restored; a failure above keeps the notes.
  std::filesystem::remove(notesPath, ignored);
  // Truncations count as well as writes.
  return undos.size();
}

}  // namespace kiv::test
