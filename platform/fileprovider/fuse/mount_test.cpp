#include "platform/fileprovider/fuse/mount.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/fileprovider/fuse/fusetestsupport.h"
#include "platform/fileprovider/host/replica.h"
#include "testing/support/testsupport.h"

namespace fs = std::filesystem;
namespace fuse = kiv::platform::fileprovider::fuse;
using kiv::test::fuse::Program;

namespace {

// A model over the backing folder that records what the mount asks of it. Fetches write the
// scripted contents; `holdFetches` keeps them waiting until cancelled or released.
class RecordingModel : public fuse::MountModel {
 public:
  explicit RecordingModel(fs::path backing) : backing_(std::move(backing)) {}

  // An empty placeholder of `contents`, which the model knows as not fetched yet.
  void addDataless(const std::string& path, std::string contents) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::ofstream(backing_ / path).close();
    remote_[path] = std::move(contents);
  }

  std::optional<std::uint64_t> datalessSize(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = remote_.find(path);
    return it == remote_.end() ? std::nullopt : std::optional<std::uint64_t>(it->second.size());
  }
  std::map<std::string, std::uint64_t> datalessSizes(const std::string& folder) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, std::uint64_t> sizes;
    const std::string prefix = folder.empty() ? std::string() : folder + "/";
    for (const auto& [path, contents] : remote_) {
      if (path.rfind(prefix, 0) == 0 && path.find('/', prefix.size()) == std::string::npos) {
        sizes.emplace(path.substr(prefix.size()), contents.size());
      }
    }
    return sizes;
  }
  // Every folder here is listed already.
  int prepareFolder(const std::string&, bool) override { return 0; }
  int materialize(const std::string& path, const fuse::Caller& caller, fuse::Cancellation& cancel) override {
    std::unique_lock<std::mutex> lock(mutex_);
    calls_.push_back("fetch " + path + " for " + caller.processName);
    changed_.notify_all();
    if (caller.processName == denied) {
      return EACCES;
    }
    cancel.onCancel([this] {
      std::lock_guard<std::mutex> inner(mutex_);
      changed_.notify_all();
    });
    changed_.wait(lock, [&] { return !holdFetches || cancel.cancelled(); });
    if (cancel.cancelled()) {
      calls_.push_back("cancelled " + path);
      return ECANCELED;
    }
    std::ofstream(backing_ / path, std::ios::binary) << remote_.at(path);
    remote_.erase(path);
    return 0;
  }
  int makeFolder(const std::string& path) override {
    note("mkdir " + path);
    // Relative to the backing folder: a path of the longest length passes no limit of the system.
    const int root = ::open(backing_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int made = ::mkdirat(root, path.c_str(), 0755) == 0 ? 0 : errno;
    ::close(root);
    return made;
  }
  int createFile(const std::string& path) override {
    note("create " + path);
    const int fd = ::open((backing_ / path).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
      return errno;
    }
    ::close(fd);
    return 0;
  }
  int writing(const std::string& path, bool create, std::uint64_t& hold) override {
    if (writingError) {
      note((create ? "create " : "writing ") + path);
      return writingError;
    }
    if (create) {
      if (const int error = createFile(path)) {
        return error;
      }
    } else {
      note("writing " + path);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    hold = ++lastHold_;
    held_[hold] = path;
    return 0;
  }
  void closed(std::uint64_t hold) override {
    std::string path;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      path = held_.at(hold);
      held_.erase(hold);
    }
    note("closed " + path + " = " + kiv::test::readFile(backing_ / path));
  }
  int modified(const std::string& path) override {
    note("modified " + path + " = " + kiv::test::readFile(backing_ / path));
    return 0;
  }
  int timesChanged(const std::string& path) override {
    note("times " + path);
    return 0;
  }
  int move(const std::string& from, const std::string& to, bool replace) override {
    note("move " + from + " -> " + to + (replace ? " replacing" : ""));
    return ::rename((backing_ / from).c_str(), (backing_ / to).c_str()) == 0 ? 0 : errno;
  }
  int remove(const std::string& path) override {
    note("remove " + path);
    std::error_code ec;
    fs::remove(backing_ / path, ec);
    return ec.value();
  }
  int synced() override {
    note("synced");
    return 0;
  }

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  // Waits until a call starting with `prefix` was made.
  bool waitFor(const std::string& prefix) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kiv::test::kWaitTimeout, [&] {
      for (const auto& c : calls_) {
        if (c.rfind(prefix, 0) == 0) {
          return true;
        }
      }
      return false;
    });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    holdFetches = false;
    changed_.notify_all();
  }

  std::string denied;
  bool holdFetches = false;  // set before the mount serves
  int writingError = 0;      // the answer to a program's first change of a file

 private:
  void note(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }

  fs::path backing_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> remote_;
  std::vector<std::string> calls_;
  std::uint64_t lastHold_ = 0;
  std::map<std::uint64_t, std::string> held_;  // the path of each hold writing() gave
};

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = kiv::test::fuse::whyNoFuse(); !why.empty()) {
      GTEST_SKIP() << "FUSE is not usable here, the mount is not tested: " << why;
    }
    fs::create_directory(backing());
    fs::create_directory(mountPoint());
    model_ = std::make_shared<RecordingModel>(backing());
    fs::create_directory(backing() / "docs");
    std::ofstream(backing() / "a.txt") << "hello";
    model_->addDataless("docs/big.bin", std::string(5000, 'x') + "end");
  }

  void TearDown() override {
    mount_.reset();
    // A test that failed half-way leaves no stale mount behind.
    std::string why;
    fuse::clearStaleMount(mountPoint(), why);
  }

  void mount() {
    std::string why;
    mount_ = fuse::Mount::start(backing(), mountPoint(), model_, {}, why);
    ASSERT_TRUE(mount_) << why;
  }

  fs::path backing() const { return dir_ / "backing"; }
  fs::path mountPoint() const { return dir_ / "Kiv"; }
  std::string at(const std::string& path) const { return (mountPoint() / path).string(); }

  kiv::test::TempDir dir_;
  std::shared_ptr<RecordingModel> model_;
  std::unique_ptr<fuse::Mount> mount_;
};

bool isMountPoint(const fs::path& path) {
  struct stat st {};
  struct stat parent {};
  return ::stat(path.c_str(), &st) == 0 && ::stat(path.parent_path().c_str(), &parent) == 0 &&
         st.st_dev != parent.st_dev;
}

TEST_F(MountTest, ListsWithSizesOfFilesNotFetchedAndNoFetch) {
  mount();
  const auto listing = kiv::test::fuse::run({"ls", "-l", at("docs")});
  EXPECT_EQ(listing.status, 0);
  EXPECT_NE(listing.out.find(" 5003 "), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("big.bin"), std::string::npos) << listing.out;
  EXPECT_EQ(fs::file_size(at("a.txt")), 5u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(mountPoint())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "docs"}));
  for (const auto& call : model_->calls()) {
    EXPECT_EQ(call.rfind("fetch", 0), std::string::npos) << call;
  }
}

// The kernel keeps names and sizes a while: a listing again at once shows them from there, and
// what the daemon changes in the backing folder (told through changed()) shows at once, be it a new
// size, a new item or one gone.
TEST_F(MountTest, AListingAgainShowsWhatTheDaemonChangedMeanwhile) {
  mount();
  const auto sizes = [&] {
    std::map<std::string, std::string> found;
    std::istringstream lines(kiv::test::fuse::run({"ls", "-ln", at("docs")}).out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
      if (words.size() >= 9) {
        found[words.back()] = words[4];
      }
    }
    return found;
  };
  EXPECT_EQ(sizes(), (std::map<std::string, std::string>{{"big.bin", "5003"}}));
  EXPECT_EQ(sizes(), (std::map<std::string, std::string>{{"big.bin", "5003"}}));
  model_->addDataless("docs/big.bin", std::string(70000, 'y'));
  model_->addDataless("docs/new.bin", "new");
  mount_->changed("docs/big.bin");
  mount_->changed("docs/new.bin");
  EXPECT_EQ(sizes(), (std::map<std::string, std::string>{{"big.bin", "70000"}, {"new.bin", "3"}}));
  fs::remove(backing() / "docs" / "new.bin");
  mount_->changed("docs/new.bin");
  EXPECT_EQ(sizes(), (std::map<std::string, std::string>{{"big.bin", "70000"}}));
  struct stat st {};
  EXPECT_NE(::stat(at("docs/new.bin").c_str(), &st), 0);
  // Another folder moved to its name (as a move in the cloud taken in): the listing is the other's.
  fs::create_directory(backing() / "other");
  fs::rename(backing() / "docs", backing() / "gone");
  fs::rename(backing() / "other", backing() / "docs");
  model_->addDataless("docs/moved.bin", "moved");
  mount_->changed("docs");
  EXPECT_EQ(sizes(), (std::map<std::string, std::string>{{"moved.bin", "5"}}));
}

// A folder listed long again once the kernel no longer holds its items' attributes (they expired,
// or the daemon changed the items) gets them with the listing after its first page, rather than
// one request for each item.
TEST_F(MountTest, ALongListingAgainGivesAttributesTheKernelNoLongerHolds) {
  constexpr int kItems = 2000;
  fs::create_directory(backing() / "many");
  for (int i = 0; i < kItems; ++i) {
    std::ofstream(backing() / "many" / ("item-" + std::to_string(i))) << i;
  }
  mount();
  const auto asked = [&] {
    std::uint64_t count = 0;
    for (const auto& cost : mount_->costs(true)) {
      if (cost.what == "lookup" || cost.what == "getattr") {
        count += cost.count;
      }
    }
    return count;
  };
  const auto listed = kiv::test::fuse::run({"ls", "-l", at("many")});
  ASSERT_EQ(listed.status, 0);
  const std::uint64_t first = asked();
  for (int i = 0; i < kItems; ++i) {
    mount_->changed("many/item-" + std::to_string(i));
  }
  mount_->costs(true);
  const auto again = kiv::test::fuse::run({"ls", "-l", at("many")});
  ASSERT_EQ(again.status, 0);
  EXPECT_EQ(again.out, listed.out);
  // The items of the first page are asked for on their own, as in the first listing.
  EXPECT_LT(asked(), kItems / 2) << "the first listing asked for " << first;
}

TEST_F(MountTest, FirstReadFetchesOnceForTheProgramAndTheSecondReadsTheCopy) {
  // Small reads are copied; larger ones are spliced from the backing file, up to a last one that
  // ends inside a page.
  std::string large(3 * 1024 * 1024 + 4097, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) {
    large[i] = static_cast<char>((i * 7919) >> 3);
  }
  model_->addDataless("docs/large.bin", large);
  mount();
  for (const auto& [path, expected] :
       {std::pair<std::string, std::string>{"docs/big.bin", std::string(5000, 'x') + "end"},
        std::pair<std::string, std::string>{"docs/large.bin", large}}) {
    SCOPED_TRACE(path);
    const auto first = kiv::test::fuse::run({"cat", at(path)});
    EXPECT_EQ(first.status, 0);
    EXPECT_TRUE(first.out == expected) << first.out.size() << " bytes";
    const auto second = kiv::test::fuse::run({"cat", at(path)});
    EXPECT_TRUE(second.out == expected) << second.out.size() << " bytes";
  }
  EXPECT_EQ(model_->calls(),
            (std::vector<std::string>{"fetch docs/big.bin for cat", "fetch docs/large.bin for cat"}));
}

// The kernel may keep a file's pages across opens; a backing file replaced or rewritten under the
// node (a fetch, a remote change) must be read anew, even with its size and times unchanged.
TEST_F(MountTest, ReopenedFileShowsItsBackingFileReplacedOrRewritten) {
  mount();
  struct Case {
    const char* how;
    bool replace;
  };
  const std::string file = (backing() / "a.txt").string();
  for (const Case& c : {Case{"replaced", true}, Case{"rewritten", false}}) {
    SCOPED_TRACE(c.how);
    const std::string before = kiv::test::fuse::run({"cat", at("a.txt")}).out;
    EXPECT_EQ(kiv::test::fuse::run({"cat", at("a.txt")}).out, before);
    struct stat old {};
    ASSERT_EQ(::stat(file.c_str(), &old), 0);
    std::string after = before;
    after[0] = after[0] == 'h' ? 'j' : 'h';
    const std::string written = c.replace ? file + ".new" : file;
    std::ofstream(written, std::ios::binary | std::ios::trunc) << after;
    const timespec times[2] = {old.st_atim, old.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, written.c_str(), times, 0), 0);
    if (c.replace) {
      ASSERT_EQ(::rename(written.c_str(), file.c_str()), 0);
    }
    EXPECT_EQ(kiv::test::fuse::run({"cat", at("a.txt")}).out, after);
  }
}

TEST_F(MountTest, RefusedProgramGetsTheModelsErrorAndStillReadsFetchedFiles) {
  model_->denied = "cat";
  mount();
  EXPECT_NE(kiv::test::fuse::run({"cat", at("docs/big.bin")}).status, 0);
  EXPECT_EQ(model_->calls(), (std::vector<std::string>{"fetch docs/big.bin for cat"}));
  EXPECT_EQ(kiv::test::fuse::run({"cat", at("a.txt")}).out, "hello");
  const int fd = ::open(at("docs/big.bin").c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << "another program is not refused";
  ::close(fd);
}

TEST_F(MountTest, InterruptedFetchIsCancelledAndTheNextOpenFetchesAnew) {
  model_->holdFetches = true;
  mount();
  {
    Program cat({"cat", at("docs/big.bin")});
    ASSERT_TRUE(model_->waitFor("fetch docs/big.bin"));
    ::kill(cat.pid(), SIGINT);
    EXPECT_EQ(cat.finish().signal, SIGINT);
  }
  ASSERT_TRUE(model_->waitFor("cancelled docs/big.bin"));
  model_->release();
  EXPECT_EQ(kiv::test::fuse::run({"cat", at("docs/big.bin")}).out, std::string(5000, 'x') + "end");
  EXPECT_EQ(model_->calls(), (std::vector<std::string>{"fetch docs/big.bin for cat", "cancelled docs/big.bin",
                                                       "fetch docs/big.bin for cat"}));
}

TEST_F(MountTest, ProgramsEditsReachTheModel) {
  mount();
  {
    std::ofstream(at("a.txt"), std::ios::app) << " world";  // echo >>
  }
  // The release of a closed file comes after its close returned.
  ASSERT_TRUE(model_->waitFor("closed a.txt"));
  // An editor's save: a new file written, then renamed over the old one.
  { std::ofstream(at("docs/.a.txt.swp")) << "saved"; }
  ASSERT_TRUE(model_->waitFor("closed docs/.a.txt.swp"));
  fs::rename(at("docs/.a.txt.swp"), at("a.txt"));
  fs::create_directory(at("new"));
  fs::rename(at("new"), at("docs/new"));
  fs::remove(at("docs/new"));
  // A new modification time alone (touch), and a truncation by path, whose time is set first.
  const timespec longAgo[2] = {{0, UTIME_OMIT}, {1500000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("a.txt").c_str(), longAgo, 0), 0);
  fs::resize_file(at("a.txt"), 2);
  EXPECT_EQ(model_->calls(),
            (std::vector<std::string>{
                "writing a.txt", "closed a.txt = hello world", "create docs/.a.txt.swp",
                "closed docs/.a.txt.swp = saved", "move docs/.a.txt.swp -> a.txt replacing", "mkdir new",
                "move new -> docs/new", "remove docs/new", "times a.txt", "modified a.txt = sa"}));
  EXPECT_EQ(kiv::test::readFile(backing() / "a.txt"), "sa");
  EXPECT_EQ(kiv::test::readFile(at("a.txt")), "sa");
  EXPECT_FALSE(fs::exists(backing() / "docs" / "new"));
}

// A program's first change of a file is recorded before the program is told it is done; what it
// holds goes on once the program is done with the file, when its last descriptor goes (a close
// while another remains tells kivfpd nothing), or when the mount ends while the program still
// holds it.
TEST_F(MountTest, AChangeIsRecordedAtTheFirstWriteAndHandedOnOnceTheFileIsLetGo) {
  mount();
  const int fd = ::open(at("a.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, " world", 6), 6);
  const std::vector<std::string> recorded{"writing a.txt"};
  EXPECT_EQ(model_->calls(), recorded);
  ASSERT_EQ(::write(fd, " again", 6), 6);
  const int copy = ::dup(fd);
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(model_->calls(), recorded);
  ASSERT_EQ(::close(copy), 0);
  ASSERT_TRUE(model_->waitFor("closed a.txt"));
  EXPECT_EQ(model_->calls(), (std::vector<std::string>{"writing a.txt", "closed a.txt = hello world again"}));

  model_->clear();
  const int held = ::open(at("docs/held.txt").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::write(held, "kept", 4), 4);
  mount_.reset();
  EXPECT_EQ(model_->calls(),
            (std::vector<std::string>{"create docs/held.txt", "closed docs/held.txt = kept"}));
  ::close(held);
}

// A program that syncs what it wrote has the change handed on by then, not only once it is done with
// the file, and the record of it on the disk: it is as durable as the bytes. A folder synced has the
// record of what was made in it on the disk.
TEST_F(MountTest, ASyncedChangeIsHandedOnBeforeTheClose) {
  mount();
  const int fd = ::open(at("a.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, " world", 6), 6);
  ASSERT_EQ(::fsync(fd), 0);
  EXPECT_EQ(model_->calls(),
            (std::vector<std::string>{"writing a.txt", "modified a.txt = hello world", "synced"}));
  ASSERT_EQ(::close(fd), 0);
  ASSERT_TRUE(model_->waitFor("closed a.txt"));
  const int dir = ::open(at("docs").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  EXPECT_EQ(::fsync(dir), 0);
  ::close(dir);
  EXPECT_EQ(model_->calls(), (std::vector<std::string>{"writing a.txt", "modified a.txt = hello world",
                                                       "synced", "closed a.txt = hello world", "synced"}));
}

// A change that cannot be recorded fails the program's call that makes it, with the reason, and
// leaves the file as it was: the program must not take it as saved.
TEST_F(MountTest, AChangeTheModelCannotRecordFailsTheCallThatMakesIt) {
  model_->writingError = ENOSPC;
  mount();
  const int fd = ::open(at("a.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(::write(fd, " world", 6), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(::close(fd), 0);
  errno = 0;
  EXPECT_EQ(::open(at("docs/new.txt").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(model_->calls(), (std::vector<std::string>{"writing a.txt", "create docs/new.txt"}));
  EXPECT_EQ(kiv::test::readFile(backing() / "a.txt"), "hello");
  EXPECT_FALSE(fs::exists(backing() / "docs" / "new.txt"));
}

// A program holding a file whose contents were dropped meanwhile (evicted, or replaced by a newer
// version not fetched yet) is told so: its reads never end early as if the file were shorter, and
// its writes never land in the placeholder, to go out as the file's whole contents.
TEST_F(MountTest, ProgramHoldingContentsDroppedMeanwhileGetsAnError) {
  struct Case {
    const char* how;
    int flags;
    std::function<long(int)> use;
  };
  std::vector<char> buffer(4 << 20);
  const std::vector<Case> cases = {
      {"read", O_RDONLY, [&](int fd) { return ::read(fd, buffer.data(), buffer.size()); }},
      {"appended", O_WRONLY | O_APPEND, [&](int fd) { return ::write(fd, "more", 4); }},
      {"truncated", O_WRONLY, [&](int fd) { return ::ftruncate(fd, 2); }},
  };
  mount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string path = std::string("docs/held-") + c.how;
    std::ofstream(backing() / path, std::ios::binary) << std::string(4 << 20, 'c');
    const int fd = ::open(at(path).c_str(), c.flags);
    ASSERT_GE(fd, 0);
    char bytes[10];
    if ((c.flags & O_ACCMODE) == O_RDONLY) {
      ASSERT_EQ(::read(fd, bytes, sizeof bytes), 10);
    }
    kiv::platform::fileprovider::host::Replica(backing()).makePlaceholder(path);
    model_->addDataless(path, std::string(3 << 20, 'n'));
    mount_->dropCached(path);
    errno = 0;
    EXPECT_EQ(c.use(fd), -1);
    EXPECT_EQ(errno, ESTALE) << std::strerror(errno);
    ::close(fd);
    EXPECT_EQ(fs::file_size(backing() / path), 0u) << "the placeholder was written";
  }
  EXPECT_EQ(model_->calls(), std::vector<std::string>{});
}

// A file removed while a program holds it open (a program's own temporary file, or a file removed
// on the other side) stays the program's to read and write until it closes it, as on a local disk.
TEST_F(MountTest, RemovedFileStaysWithTheProgramThatHoldsIt) {
  struct Case {
    const char* how;
    std::function<void(const std::string&)> remove;
  };
  const std::vector<Case> cases = {
      {"through the mount", [&](const std::string& path) { ASSERT_EQ(::unlink(at(path).c_str()), 0); }},
      {"on the other side",
       [&](const std::string& path) {
         fs::remove(backing() / path);
         mount_->dropCached(path);
       }},
  };
  mount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string path = std::string("docs/held-") + (c.how[0] == 't' ? "mount" : "other");
    const int fd = ::open(at(path).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "kept", 4), 4);
    c.remove(path);
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, 4);
    ASSERT_EQ(::pwrite(fd, " too", 4, 4), 4);
    char bytes[8] = {};
    EXPECT_EQ(::pread(fd, bytes, sizeof bytes, 0), 8) << std::strerror(errno);
    EXPECT_EQ(std::string(bytes, sizeof bytes), "kept too");
    EXPECT_EQ(::ftruncate(fd, 2), 0) << std::strerror(errno);
    EXPECT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 2);
    EXPECT_EQ(::close(fd), 0);
  }
  EXPECT_FALSE(fs::exists(at("docs/held-mount")));
}

// The extension names items in decomposed form; programs here type and pass names composed. Either
// form reaches the one item, as on macOS: a program never makes a second item beside it.
TEST_F(MountTest, ComposedNameReachesTheDecomposedItem) {
  const std::string decomposed = "docs/cafe\xcc\x81.txt";
  const std::string composed = "docs/caf\xc3\xa9.txt";
  std::ofstream(backing() / decomposed) << "listed";
  mount();
  EXPECT_EQ(kiv::test::readFile(at(composed)), "listed");
  { std::ofstream(at(composed), std::ios::trunc) << "saved"; }
  ASSERT_TRUE(model_->waitFor("closed " + decomposed));
  EXPECT_EQ(kiv::test::readFile(backing() / decomposed), "saved");
  EXPECT_FALSE(fs::exists(backing() / composed));
  std::ofstream(at("docs/new.txt")) << "new";
  ASSERT_TRUE(model_->waitFor("closed docs/new.txt"));
  EXPECT_EQ(::rename(at("docs/new.txt").c_str(), at(composed).c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(::rename(at(composed).c_str(), at("docs/back.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(::unlink(at("docs/back.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(model_->calls(),
            (std::vector<std::string>{"writing " + decomposed, "closed " + decomposed + " = saved",
                                      "create docs/new.txt", "closed docs/new.txt = new",
                                      "move docs/new.txt -> " + decomposed + " replacing",
                                      "move " + decomposed + " -> docs/back.txt", "remove docs/back.txt"}));
}

// Each refusal names its reason, and nothing reaches the model.
TEST_F(MountTest, RefusesWhatTheExtensionCannotFollowWithItsReason) {
  fs::create_directory(backing() / "full");
  std::ofstream(backing() / "full" / "f") << "f";
  mount();
  const std::string invalid = at("bad\xff.txt");
  const std::string tooLong = at(std::string(256, 'n'));
  struct Case {
    const char* what;
    std::function<int()> call;
    int error;
  };
  const std::vector<Case> cases = {
      {"rmdir of a full folder", [&] { return ::rmdir(at("full").c_str()); }, ENOTEMPTY},
      {"symlink", [&] { return ::symlink("a.txt", at("link").c_str()); }, EPERM},
      {"hard link", [&] { return ::link(at("a.txt").c_str(), at("hard").c_str()); }, EPERM},
      {"mkfifo", [&] { return ::mkfifo(at("fifo").c_str(), 0644); }, EPERM},
      {"exchange",
       [&] {
         return ::renameat2(AT_FDCWD, at("a.txt").c_str(), AT_FDCWD, at("docs").c_str(), RENAME_EXCHANGE);
       },
       EINVAL},
      {"a name past 255 bytes", [&] { return ::open(tooLong.c_str(), O_CREAT | O_WRONLY, 0644); },
       ENAMETOOLONG},
      {"a file named in invalid UTF-8", [&] { return ::open(invalid.c_str(), O_CREAT | O_WRONLY, 0644); },
       EILSEQ},
      {"a folder named in invalid UTF-8", [&] { return ::mkdir(invalid.c_str(), 0755); }, EILSEQ},
      {"a rename to invalid UTF-8", [&] { return ::rename(at("a.txt").c_str(), invalid.c_str()); }, EILSEQ},
      {"another owner", [&] { return ::chown(at("a.txt").c_str(), ::getuid() + 1, -1); }, EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, c.error) << std::strerror(errno);
  }
  EXPECT_EQ(model_->calls(), std::vector<std::string>{});
  EXPECT_EQ(kiv::test::readFile(at("a.txt")), "hello");
}

// An item whose path below the drive's folder passes what the system takes (4,095 bytes) could be
// neither opened nor removed: it is refused before anything is made, and so is a folder moved
// where what it holds would lie that deep. Up to the limit, items are made as ever.
TEST_F(MountTest, PathsPastTheLongestAreRefusedBeforeAnythingIsMade) {
  // 16 folders of 250-byte names: a path of 4,015 bytes, made relative to the backing folder.
  const std::string step(250, 'd');
  std::string deep;
  {
    int at = ::open(backing().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < 16; ++i) {
      ASSERT_EQ(::mkdirat(at, step.c_str(), 0755), 0) << std::strerror(errno);
      const int next = ::openat(at, step.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ::close(at);
      at = next;
      deep += (deep.empty() ? "" : "/") + step;
    }
    ::close(at);
  }
  ASSERT_EQ(deep.size(), 4015u);
  mount();
  // The deepest folder, reached through the mount one name at a time.
  int folder = ::open(mountPoint().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < 16 && folder >= 0; ++i) {
    const int next = ::openat(folder, step.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    folder = next;
  }
  ASSERT_GE(folder, 0) << std::strerror(errno);
  const int root = ::open(mountPoint().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const std::string past(80, 'p');     // 4,096 bytes in all
  const std::string longest(79, 'l');  // 4,095
  struct Case {
    const char* what;
    std::function<int()> call;
  };
  const std::vector<Case> cases = {
      {"mkdir", [&] { return ::mkdirat(folder, past.c_str(), 0755); }},
      {"a file made", [&] { return ::openat(folder, past.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644); }},
      {"mknod", [&] { return ::mknodat(folder, past.c_str(), S_IFREG | 0644, 0); }},
      {"a file renamed there", [&] { return ::renameat(root, "a.txt", folder, past.c_str()); }},
      // docs/big.bin would lie at 4,015 + 1 + 75 + 8 bytes.
      {"a folder moved where its file would lie too deep",
       [&] { return ::renameat(root, "docs", folder, std::string(75, 'm').c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, ENAMETOOLONG) << std::strerror(errno);
  }
  // The calls named by their kind and their path's length.
  const auto calls = [&] {
    std::vector<std::string> named;
    for (const auto& call : model_->calls()) {
      const auto space = call.find(' ');
      named.push_back(call.substr(0, space) + " of " + std::to_string(call.size() - space - 1) + " bytes");
    }
    return named;
  };
  EXPECT_EQ(calls(), std::vector<std::string>{});
  EXPECT_EQ(::mkdirat(folder, longest.c_str(), 0755), 0) << std::strerror(errno);
  EXPECT_EQ(calls(), std::vector<std::string>{"mkdir of 4095 bytes"});
  // Nothing else was left there.
  const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = ::fdopendir(listed);
  ASSERT_TRUE(dir);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') {
      names.push_back(entry->d_name);
    }
  }
  ::closedir(dir);
  EXPECT_EQ(names, std::vector<std::string>{longest});
  ::close(folder);
  ::close(root);
}

// The names of a folder a program holds open, read from its start.
std::vector<std::string> namesFromTheStart(DIR* dir) {
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') {
      names.push_back(entry->d_name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A program that reads a folder again through the handle it holds (rewinddir, a second pass) sees
// what was made and removed there since it opened it, here or on the other side.
TEST_F(MountTest, AFolderReadAgainThroughItsHandleShowsItsChanges) {
  mount();
  DIR* dir = ::opendir(at("docs").c_str());
  ASSERT_TRUE(dir);
  EXPECT_EQ(namesFromTheStart(dir), std::vector<std::string>{"big.bin"});
  { std::ofstream(at("docs/made.txt")) << "made"; }
  std::ofstream(backing() / "docs" / "listed.txt") << "from the other side";
  EXPECT_EQ(namesFromTheStart(dir), (std::vector<std::string>{"big.bin", "listed.txt", "made.txt"}));
  ASSERT_EQ(::unlink(at("docs/made.txt").c_str()), 0);
  EXPECT_EQ(namesFromTheStart(dir), (std::vector<std::string>{"big.bin", "listed.txt"}));
  ::closedir(dir);
}

// A folder or file keeps the mode it is made with (less the program's umask), as on a local disk.
TEST_F(MountTest, NewItemsKeepTheModeTheyAreMadeWith) {
  mount();
  const mode_t umask = ::umask(0);
  ::umask(umask);
  struct Case {
    bool folder;
    mode_t mode;
  };
  int n = 0;
  for (const Case& c :
       {Case{true, 0700}, Case{true, 0750}, Case{true, 0755}, Case{false, 0600}, Case{false, 0640}}) {
    const std::string name = (c.folder ? "folder" : "file") + std::to_string(++n);
    SCOPED_TRACE(name);
    if (c.folder) {
      ASSERT_EQ(::mkdir(at(name).c_str(), c.mode), 0) << std::strerror(errno);
    } else {
      const int fd = ::open(at(name).c_str(), O_CREAT | O_WRONLY | O_EXCL | O_CLOEXEC, c.mode);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ::close(fd);
    }
    struct stat mounted {};
    struct stat backed {};
    ASSERT_EQ(::stat(at(name).c_str(), &mounted), 0);
    ASSERT_EQ(::stat((backing() / name).c_str(), &backed), 0);
    EXPECT_EQ(mounted.st_mode & 07777, c.mode & ~umask);
    EXPECT_EQ(backed.st_mode & 07777, c.mode & ~umask);
  }
}

// What archivers and scripts do besides reading and writing: an owner given again, a file made
// by mknod, a folder renamed over an empty one.
TEST_F(MountTest, AcceptsTheOwnerAgainAFileByMknodAndAFolderOverAnEmptyOne) {
  fs::create_directory(backing() / "empty");
  mount();
  struct stat st {};
  ASSERT_EQ(::stat(at("a.txt").c_str(), &st), 0);
  EXPECT_EQ(::chown(at("a.txt").c_str(), st.st_uid, st.st_gid), 0) << std::strerror(errno);
  EXPECT_EQ(::mknod(at("made").c_str(), S_IFREG | 0644, 0), 0) << std::strerror(errno);
  EXPECT_EQ(::rename(at("docs").c_str(), at("empty").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(model_->calls(), (std::vector<std::string>{"create made", "remove empty", "move docs -> empty"}));
  EXPECT_TRUE(fs::is_regular_file(at("made")));
  EXPECT_TRUE(fs::exists(backing() / "empty" / "big.bin"));
}

TEST_F(MountTest, UnmountsOnDestructionEvenWithAFileOpenThere) {
  mount();
  const int held = ::open(at("a.txt").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  mount_.reset();
  // The connection ended with the mount: the program's file answers no more.
  char byte = 0;
  EXPECT_LT(::read(held, &byte, 1), 0);
  ::close(held);
  EXPECT_FALSE(isMountPoint(mountPoint()));
  EXPECT_EQ(kiv::test::readFile(backing() / "a.txt"), "hello");
}

TEST_F(MountTest, StaleMountOfAKilledProcessIsCleared) {
  // A process that mounts and is killed leaves "Transport endpoint is not connected" behind.
  const pid_t child = ::fork();
  if (child == 0) {
    std::string why;
    auto stale = fuse::Mount::start(backing(), mountPoint(), model_, {}, why);
    ::pause();
    ::_exit(0);
  }
  const bool mounted = kiv::test::waitUntil([&] { return isMountPoint(mountPoint()); });
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(mounted);
  struct statx sx {};
  ASSERT_NE(::statx(AT_FDCWD, mountPoint().c_str(), AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx), 0);
  EXPECT_EQ(errno, ENOTCONN);
  std::string why;
  ASSERT_TRUE(fuse::clearStaleMount(mountPoint(), why)) << why;
  EXPECT_FALSE(isMountPoint(mountPoint()));
  mount();
  EXPECT_EQ(kiv::test::readFile(at("a.txt")), "hello");
}

TEST(MountCaller, IsNamedByItsExecutableNotItsShortCommand) {
  EXPECT_EQ(fuse::processNameOf(::getpid()), fs::read_symlink("/proc/self/exe").filename().string());
  EXPECT_EQ(fuse::processNameOf(999999999), "");
}

}  // namespace
