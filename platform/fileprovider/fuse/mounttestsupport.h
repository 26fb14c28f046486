// The mount tests' fixture: a recording model over a backing folder, mounted at a folder of the
// test's own.
#pragma once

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
    // Opening for output makes the file and leaves it empty, so the real size is in remote_ alone.
    // The parent folder must exist already: the stream makes none, and its failure goes unseen
    // here.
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
    // For "docs" the prefix is "docs/", 5 characters long: "docs/big.bin" is given as "big.bin",
    // while "docs/old/x" has another slash after them and belongs to a deeper folder. The domain's
    // own folder takes the paths without a slash.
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
    // Recorded before the fetch is refused or waits, so that waitFor() can see one that is still
    // held.
    calls_.push_back("fetch " + path + " for " + caller.processName);
    changed_.notify_all();
    if (caller.processName == denied) {
      return EACCES;
    }
    // The callback takes the mutex so that its notification cannot fall between the waiter's check
    // and its sleep; wait() gives the mutex up while it sleeps, which lets the callback, calls()
    // and release() in.
    cancel.onCancel([this] {
      std::lock_guard<std::mutex> inner(mutex_);
      changed_.notify_all();
    });
    changed_.wait(lock, [&] { return !holdFetches || cancel.cancelled(); });
    // Checked before anything is written: a fetch both released and cancelled counts as cancelled,
    // and its placeholder and remote_ entry stay for another try.
    if (cancel.cancelled()) {
      calls_.push_back("cancelled " + path);
      return ECANCELED;
    }
    // The temporary stream closes at the end of this statement, so the contents are in the file
    // before the model stops calling it not fetched. at() throws for a path that was not added or
    // is fetched already.
    std::ofstream(backing_ / path, std::ios::binary) << remote_.at(path);
    remote_.erase(path);
    return 0;
  }
  int makeFolder(const std::string& path) override {
    note("mkdir " + path);
    // Relative to the backing folder: a path of the longest length passes no limit of the system.
    const int root = ::open(backing_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // errno is taken before close(), which may change it.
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
    // A scripted error comes first: the call is recorded, but no file is made and no hold given.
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
    // Taken only now, since createFile() and note() lock the same mutex, which one thread cannot
    // lock twice.
    std::lock_guard<std::mutex> lock(mutex_);
    hold = ++lastHold_;
    held_[hold] = path;
    return 0;
  }
  void closed(std::uint64_t hold) override {
    std::string path;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A hold given back twice would make at() throw, and as closed() runs in the destructor of
      // the mount's Handle, that would end the test program.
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
    // A path that does not exist is no error to fs::remove, so the answer is 0 then.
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
    // Looks through the calls recorded since the last clear(), so one made before the wait counts
    // too; false when the time runs out.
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
  // Shared by held fetches and waitFor(), which wait for different things: hence notify_all
  // throughout.
  std::condition_variable changed_;
  std::map<std::string, std::string> remote_;
  std::vector<std::string> calls_;
  std::uint64_t lastHold_ = 0;
  std::map<std::uint64_t, std::string> held_;  // the path of each hold writing() gave
};

// SetUp prepares the folders and the model but does not mount: the test calls mount() itself, once
// it has scripted the model.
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
    // 5003 bytes, against the 0 of the placeholder on the disk; a read that ends early lacks the
    // closing "end". The folder docs has to exist by now.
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
    // A failed assertion returns from this function only; the test goes on with a null mount_
    // unless it checks for the fatal failure.
    ASSERT_TRUE(mount_) << why;
  }

  fs::path backing() const { return dir_ / "backing"; }
  fs::path mountPoint() const { return dir_ / "Kiv"; }
  std::string at(const std::string& path) const { return (mountPoint() / path).string(); }

  kiv::test::TempDir dir_;
  std::shared_ptr<RecordingModel> model_;
  std::unique_ptr<fuse::Mount> mount_;
};

}  // namespace
