/*
 * Resolves preference keys through three layers: arguments held for the whole process, a cached
 * copy of the suite's file, and values registered in the object. Reads compare the file's stamp
 * with the cached one and parse again only on a difference. Writes go through one routine that
 * takes the object's mutex, then a lock file, re-reads the file, changes one key and replaces the
 * file. The argument layer has its own mutex because all suites share it.
 */
#include "platform/defaults/userdefaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/foundation/bundle.h"
#include "platform/foundation/executable.h"
#include "platform/foundation/paths.h"

namespace fs = std::filesystem;

namespace kiv::platform {

namespace {

bool usableSuiteName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// flock belongs to the open file description, so two objects in one process exclude each other
// just as two processes do. The lock is held until the destructor closes the descriptor.
class FileLock {
 public:
  explicit FileLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0) {
      throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        // A throwing constructor runs no destructor, so the descriptor is closed here, after errno
        // is saved.
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "cannot lock " + path.string());
      }
    }
  }
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

std::mutex& argumentMutex() {
  static std::mutex mutex;
  return mutex;
}

Dict& argumentValues() {  // guarded by argumentMutex()
  static Dict values;
  return values;
}

}  // namespace

void UserDefaults::setArguments(const std::vector<std::string>& argv) {
  Dict values;
  // Comparing i + 1 with the size keeps an empty list from wrapping below zero. After the program
  // name, "-a", "-b", "c" gives a the value "-b": a value may itself start with a dash, and c is
  // then passed over.
  for (std::size_t i = 1; i + 1 < argv.size(); ++i) {
    const std::string& argument = argv[i];
    if (argument.size() > 1 && argument[0] == '-') {
      values.insert_or_assign(argument.substr(1), Value(argv[i + 1]));
      ++i;
    }
  }
  std::lock_guard lock(argumentMutex());
  argumentValues() = std::move(values);
}

Dict UserDefaults::argumentDomain() {
  std::lock_guard lock(argumentMutex());
  return argumentValues();
}

std::shared_ptr<UserDefaults> UserDefaults::suite(std::string_view name) {
  if (!usableSuiteName(name)) {
    return nullptr;
  }
  const fs::path file = homeFolder() / "Library" / "Preferences" / (std::string(name) + ".plist");
  // make_shared cannot reach the private constructor. Each call gives a new object with its own
  // cache and registered values.
  return std::shared_ptr<UserDefaults>(new UserDefaults(std::string(name), file));
}

std::shared_ptr<UserDefaults> UserDefaults::groupSuite(std::string_view groupId) {
  if (!usableSuiteName(groupId)) {
    return nullptr;
  }
  const fs::path file =
      groupContainer(groupId) / "Library" / "Preferences" / (std::string(groupId) + ".plist");
  return std::shared_ptr<UserDefaults>(new UserDefaults(std::string(groupId), file));
}

std::shared_ptr<UserDefaults> UserDefaults::rootSuite(std::string_view name) {
  if (!usableSuiteName(name)) {
    return nullptr;
  }
  const fs::path file = sysPath("/var/root/Library/Preferences") / (std::string(name) + ".plist");
  return std::shared_ptr<UserDefaults>(new UserDefaults(std::string(name), file));
}

std::shared_ptr<UserDefaults> UserDefaults::standard() {
  std::string name;
  if (auto bundle = Bundle::main()) {
    name = bundle->identifier();
  }
  if (name.empty()) {
    name = executablePath().filename().string();
  }
  return suite(name);
}

UserDefaults::UserDefaults(std::string name, fs::path file)
    : name_(std::move(name)), file_(std::move(file)) {}

// The stamp is taken before the file is read. If the file is replaced in between, the new content
// sits under the old stamp, so the next call sees a difference and reads again.
void UserDefaults::reloadIfChanged() const {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) {
    persistent_.clear();
    loadedStamp_.reset();
    return;
  }
  // The inode changes with every atomic replacement, so two writes within one clock tick
  // are still told apart.
  const std::array<std::int64_t, 3> stamp{
      static_cast<std::int64_t>(st.st_ino),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
      static_cast<std::int64_t>(st.st_size)};
  if (loadedStamp_ == stamp) {
    return;
  }
  // A malformed file reads as an empty suite, as the system treats a damaged preferences file.
  persistent_ = readPlist(file_).value_or(Dict{});
  loadedStamp_ = stamp;
}

std::optional<Value> UserDefaults::object(std::string_view key) const {
  {
    // Released before mutex_ is taken: dictionaryRepresentation takes the two in the other order,
    // and holding both here could deadlock.
    std::lock_guard arguments(argumentMutex());
    if (auto it = argumentValues().find(key); it != argumentValues().end()) {
      return it->second;
    }
  }
  std::lock_guard lock(mutex_);
  reloadIfChanged();
  if (auto it = persistent_.find(key); it != persistent_.end()) {
    return it->second;
  }
  if (auto it = registered_.find(key); it != registered_.end()) {
    return it->second;
  }
  return std::nullopt;
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  const auto value = object(key);
  // The pointer leads into the local value, hence the copy in the result.
  const std::string* text = value ? value->get<std::string>() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

bool UserDefaults::boolValue(std::string_view key) const {
  const auto value = object(key);
  if (!value) {
    return false;
  }
  if (const bool* b = value->get<bool>()) {
    return *b;
  }
  if (const std::int64_t* i = value->get<std::int64_t>()) {
    return *i != 0;
  }
  if (const double* d = value->get<double>()) {
    return *d != 0;
  }
  // The match is exact: the text "yes" or "2" is false, though the number 2 is true.
  if (const std::string* s = value->get<std::string>()) {
    return *s == "YES" || *s == "true" || *s == "1";
  }
  return false;
}

void UserDefaults::update(std::string_view key, const std::optional<Value>& value) {
  std::lock_guard lock(mutex_);
  fs::create_directories(file_.parent_path());
  // Locks a file beside the store, since each replacement gives the store itself a new inode.
  FileLock fileLock(file_.parent_path() / ("." + name_ + ".plist.lock"));
  // Forces a re-read even if the stamp matches, so the change is applied to what is on disk under
  // the lock.
  loadedStamp_.reset();
  reloadIfChanged();
  Dict updated = persistent_;
  if (value) {
    updated[std::string(key)] = *value;
  } else if (auto it = updated.find(key); it != updated.end()) {
    updated.erase(it);
  } else {
    return;
  }
  writePlistAtomic(file_, updated);
  // Reached only once the write has succeeded; a throw above leaves the cache as it was read.
  persistent_ = std::move(updated);
  // The new file's stamp is not known here, so the next read loads it once more.
  loadedStamp_.reset();
}

void UserDefaults::set(std::string_view key, Value value) {
  update(key, std::optional<Value>(std::move(value)));
}

void UserDefaults::remove(std::string_view key) {
  update(key, std::nullopt);
}

void UserDefaults::registerDefaults(const Dict& defaults) {
  std::lock_guard lock(mutex_);
  for (const auto& [key, value] : defaults) {
    registered_[key] = value;
  }
}

Dict UserDefaults::dictionaryRepresentation() const {
  std::lock_guard lock(mutex_);
  reloadIfChanged();
  // The lowest layer goes in first and later ones overwrite it: Size registered as 1 and stored as
  // 25 comes out as 25.
  Dict merged = registered_;
  for (const auto& [key, value] : persistent_) {
    merged[key] = value;
  }
  for (const auto& [key, value] : argumentDomain()) {
    merged[key] = value;
  }
  return merged;
}

}  // namespace kiv::platform
