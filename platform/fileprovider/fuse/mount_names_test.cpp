// The names, paths and modes the mount takes or refuses, and its own end.
#include "platform/fileprovider/fuse/mounttestsupport.h"

#include <dirent.h>
#include <sys/stat.h>

namespace {

bool isMountPoint(const fs::path& path) {
  struct stat st {};
  struct stat parent {};
  return ::stat(path.c_str(), &st) == 0 && ::stat(path.parent_path().c_str(), &parent) == 0 &&
         st.st_dev != parent.st_dev;
}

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
