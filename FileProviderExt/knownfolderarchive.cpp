// Before the known folders go back to the user, the items the cloud does not hold yet are copied
// aside into a dated folder in the user's Application Support, so a release never loses them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <system_error>
#include <vector>

#include "FileProviderExt/fpelog.h"
#include "FileProviderExt/ipcmanager.h"
#include "FileProviderExt/knownfoldermanager.h"
#include "FileProviderExt/tarnelipc.h"
#include "platform/foundation/copyfile.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/text.h"
#include "shared/mac/fpeutil.h"
#include "shared/threads/mutex.h"

namespace fs = std::filesystem;

namespace kiv::extension {

namespace {

constexpr char kArchiveFolderName[] = "Known Folder Redirection Archived";
constexpr char kProductFolderName[] = "Kiv";

std::string errnoText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// "yyyy-MM-dd HH-mm-ss" in local time, digits as en_US_POSIX writes them.
std::string timeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H-%M-%S", &local);
  return text;
}

// The engine's path of an item inside its known folder, as steps that each name one item: never
// absolute, never "." or "..", each step valid UTF-8 without NUL and at most 255 bytes. Empty
// when the path is not one.
std::optional<std::vector<std::string>> relativeSteps(const std::string& path) {
  if (path.empty() || path.front() == '/' || !kp::text::isValidUtf8(path)) {
    return std::nullopt;
  }
  std::vector<std::string> steps;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string step = path.substr(start, slash - start);
    if (step == "." || step == ".." || step.size() > 255 || step.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    if (!step.empty()) {  // "a//b" and a trailing slash name the same item as "a/b"
      steps.push_back(step);
    }
    start = slash + 1;
  }
  if (steps.empty()) {
    return std::nullopt;
  }
  return steps;
}

// The folders leading to the last step, made below `root` one at a time; a step that is there
// but is no folder (a link copied by an earlier item among them) refuses the path, so nothing is
// ever written outside the archive.
void makeParentFolders(const fs::path& root, const std::vector<std::string>& steps) {
  fs::path folder = root;
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    folder /= steps[i];
    if (::mkdir(folder.c_str(), 0700) == 0) {
      continue;
    }
    const int error = errno;
    struct stat info {};
    if (error != EEXIST || ::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      throw std::system_error(error == EEXIST ? ENOTDIR : error, std::generic_category(), folder.string());
    }
  }
}

// Copies the item at `from` to the new path `to`: a file with its data, a link as a link (never
// followed), a folder with what it holds. Nothing already at `to` is replaced.
void copyItem(const fs::path& from, const fs::path& to) {
  struct stat info {};
  if (::lstat(from.c_str(), &info) != 0) {
    throw std::system_error(errno, std::generic_category(), from.string());
  }
  if (!S_ISDIR(info.st_mode)) {
    if (kp::copyfile(from.c_str(), to.c_str(), kp::kCopyfileClone | kp::kCopyfileExcl) != 0) {
      throw std::system_error(errno, std::generic_category(), to.string());
    }
    return;
  }
  if (::mkdir(to.c_str(), 0700) != 0) {
    throw std::system_error(errno, std::generic_category(), to.string());
  }
  for (const auto& entry : fs::directory_iterator(from)) {
    copyItem(entry.path(), to / entry.path().filename());
  }
}

// The visible places of the items, as the system answers for them: waited for together, up to
// one bound; an answer that comes later is dropped.
class VisibleURLs {
 public:
  explicit VisibleURLs(std::size_t count) : urls_(count), answered_(count, false) {}

  static kp::fileprovider::URLCompletion completionFor(std::shared_ptr<VisibleURLs> self, std::size_t index,
                                                       std::int64_t inodeId) {
    return [self = std::move(self), index, inodeId](const std::optional<fs::path>& url,
                                                    const std::optional<kp::fileprovider::Error>& error) {
      MutexLock lock(self->mutex_);
      if (self->closed_ || self->answered_[index]) {
        return;
      }
      if (!url) {
        KIVFP_LOG_WARNING << "Known Folder Redirection: getUserVisibleURL failed for inode " << inodeId
                          << ": " << (error ? error->description : std::string("unknown"));
      }
      self->urls_[index] = url;
      self->answered_[index] = true;
      ++self->answers_;
      self->changed_.notify_all();
    };
  }
  // Waits for every answer asked for (`asked` of them) until the deadline; what has not answered
  // by then has no URL.
  std::vector<std::optional<fs::path>> await(std::size_t asked,
                                             std::chrono::steady_clock::time_point deadline) {
    MutexLock lock(mutex_);
    if (!changed_.wait_until(lock.native(), deadline,
                             [&]() KIV_REQUIRES(mutex_) { return answers_ >= asked; })) {
      KIVFP_LOG_WARNING << "Known Folder Redirection: " << asked - answers_
                        << " getUserVisibleURL requests did not answer in time";
    }
    closed_ = true;
    return urls_;
  }

 private:
  Mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<fs::path>> urls_ KIV_GUARDED_BY(mutex_);
  std::vector<bool> answered_ KIV_GUARDED_BY(mutex_);
  std::size_t answers_ KIV_GUARDED_BY(mutex_) = 0;
  bool closed_ KIV_GUARDED_BY(mutex_) = false;  // no answer is taken after the wait
};

}  // namespace

std::optional<fs::path> KnownFolderManager::archiveUnsyncedContent(kp::fileprovider::Manager& manager) {
  std::vector<UnsyncedKnownFolderItem> items;
  try {
    auto ipc = ipcManager_.lock();
    if (!ipc) {
      throw std::runtime_error("the extension is shutting down");
    }
    auto client = ipc->queue().syncValue([&] { return ipc->getFpeToTarnelClient(); });
    items = client->getUnsyncedKnownFolderItems();
  } catch (const std::exception& e) {
    KIVFP_LOG_ERROR << "Known Folder Redirection: failed to query unsynced items: " << e.what();
    return std::nullopt;
  }
  if (items.empty()) {
    KIVFP_LOG_INFO << "Known Folder Redirection: no unsynced items to archive";
    return std::nullopt;
  }

  const fs::path home = kp::homeFolder();
  if (home.empty() || home == "/") {
    KIVFP_LOG_ERROR << "Known Folder Redirection: unable to resolve Application Support/"
                    << kProductFolderName;
    return std::nullopt;
  }
  const fs::path archived =
      home / "Library" / "Application Support" / kProductFolderName / kArchiveFolderName;
  const fs::path archive = archived / timeStamp();
  std::error_code ec;
  fs::create_directories(archived, ec);
  // The dated folder is new: a release never mixes its copies into an earlier archive.
  if (ec || ::mkdir(archive.c_str(), 0700) != 0) {
    KIVFP_LOG_ERROR << "Known Folder Redirection: failed to create archive dir: "
                    << (ec ? ec.message() : errnoText(errno));
    return std::nullopt;
  }

  // Ask for every item's place first, then copy on this thread once the answers are in (or the
  // bound has passed), so no copy runs after this returns.
  struct Wanted {
    std::size_t index;
    std::int64_t inodeId;
    std::string relativePath;
    std::vector<std::string> steps;
  };
  std::vector<Wanted> wanted;
  for (const auto& item : items) {
    if (item.relativePath.empty()) {
      continue;
    }
    auto steps = relativeSteps(item.relativePath);
    if (!steps) {
      KIVFP_LOG_WARNING << "Known Folder Redirection: refusing to archive the path " << item.relativePath
                        << " (inode " << item.inodeId << "): not a path below the known folder";
      continue;
    }
    if (item.inodeId < 0) {
      KIVFP_LOG_WARNING << "Known Folder Redirection: refusing to archive " << item.relativePath
                        << ": negative inode " << item.inodeId;
      continue;
    }
    wanted.push_back(Wanted{wanted.size(), item.inodeId, item.relativePath, std::move(*steps)});
  }
  auto urls = std::make_shared<VisibleURLs>(wanted.size());
  const auto deadline = std::chrono::steady_clock::now() + visibleURLTimeout();
  for (const auto& w : wanted) {
    manager.getUserVisibleURL(FPEUtil::convertInodeIdtoItemId(static_cast<std::uint64_t>(w.inodeId)),
                              VisibleURLs::completionFor(urls, w.index, w.inodeId));
  }
  const auto places = urls->await(wanted.size(), deadline);

  std::size_t copied = 0;
  for (const auto& w : wanted) {
    if (!places[w.index]) {
      continue;
    }
    // The parents are made just before the copy: one an earlier item copied as a link is refused.
    try {
      makeParentFolders(archive, w.steps);
    } catch (const std::exception& e) {
      KIVFP_LOG_WARNING << "Known Folder Redirection: failed to create parent dir for " << w.relativePath
                        << ": " << e.what();
      continue;
    }
    fs::path destination = archive;
    for (const auto& step : w.steps) {
      destination /= step;
    }
    try {
      copyItem(*places[w.index], destination);
      ++copied;
    } catch (const std::exception& e) {
      KIVFP_LOG_WARNING << "Known Folder Redirection: failed to copy " << w.relativePath << ": " << e.what();
    }
  }
  if (copied < 1) {
    KIVFP_LOG_INFO << "Known Folder Redirection: no files copied to archive, removing archive dir";
    fs::remove_all(archive, ec);
    return std::nullopt;
  }
  KIVFP_LOG_INFO << "Known Folder Redirection: archived " << copied << "/" << items.size() << " files to "
                 << archive.string();
  return archive;
}

}  // namespace kiv::extension
