// The mount's listings, reads and the changes programs make, as the model sees them.
#include "platform/fileprovider/fuse/mounttestsupport.h"

#include <dirent.h>

namespace {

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
}  // namespace
