// The drive as every program meets it: kivfpd mounting the engine's domain, the extension module
// in kivfpext, the engine started by the sync stand-in, and ordinary programs run on the mount
// (ls, cat, cmp, a copy of cat under a name the extension bars from fetching). Where FUSE is not
// usable the mounted cases are skipped and the same reads go through kivfinder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fileprovider/control.h"
#include "platform/fileprovider/fuse/mount.h"
#include "platform/fileprovider/store.h"
#include "testing/e2e/childprocess.h"
#include "testing/e2e/drivecommands.h"
#include "testing/e2e/enginestacktestsupport.h"
#include "testing/e2e/workspace.h"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;
namespace fpctl = kiv::platform::fileprovider::control;
using test::EngineStack;

constexpr const char* kReport = "Documents/report.txt";
constexpr const char* kPlans = "Documents/plans.pdf";
// A name on the extension's built-in list of programs whose reads must not download.
constexpr const char* kBarredProgram = "clamscan";

// The stack with the real extension module; `mounted` asks kivfpd for the mount.
class DriveStack {
 public:
  explicit DriveStack(bool mounted) : mountEnv_("KIV_FP_MOUNT", mounted ? "1" : "0") {
    writeWhole(stack_.cloud() / kReport, "Quarterly report\n" + std::string(2000, 'r') + "\n");
    writeWhole(stack_.cloud() / kPlans, noise(3 << 20, 1));
    writeWhole(stack_.cloud() / "Documents/big.bin", noise(48 << 20, 2));
    writeWhole(stack_.cloud() / "readme.txt", "Welcome.\n");
  }

  // Starts kivfpd and the engine; whether the drive lists the cloud's root.
  bool start() {
    if (!stack_.startDaemon(extension())) {
      return false;
    }
    stack_.startSync();
    for (const auto& state : fpctl::domains()) {
      if (state.owner == EngineStack::kOwner) {
        commands_ = std::make_unique<DriveCommands>(kiv::test::buildDirectory(), state.folder, stack_.logs());
      }
    }
    return commands_ && kiv::test::waitUntil(
                            [&] {
                              try {
                                return listsRoot();
                              } catch (const std::exception&) {
                                return false;  // Documents is not there yet
                              }
                            },
                            EngineStack::kStepTimeout);
  }

  // The engine's extension module, which kivfpd starts in kivfpext when the domain needs it.
  static fs::path extension() { return kiv::test::buildDirectory() / "kivfileprovider.appex"; }

  // Whether the drive lists the cloud's files in Documents (the engine learns them from the sync
  // stand-in after its start).
  bool listsRoot() {
    if (mountedAt(commands_->drive())) {
      return commands_->longListing("Documents").size() == 3;
    }
    return commands_->finderListing("Documents").size() == 3;
  }

  // The sync stand-in's downloads of the cloud file at `path`, completed or not.
  std::size_t downloadsOf(const std::string& path) {
    std::ifstream in(stack_.sync().outputPath());
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) {
      const auto json = nlohmann::json::parse(line, nullptr, false);
      if (json.is_object() && json.value("op", "") == "download" && json.value("path", "") == path) {
        ++count;
      }
    }
    return count;
  }

  // The sync stand-in's index entry of the cloud file at `path`; empty when it has none.
  nlohmann::json indexEntry(const std::string& path) const {
    const auto index = nlohmann::json::parse(
        readIfThere(stack_.cloudRoot() / "cloud.index.json").value_or("{}"), nullptr, false);
    if (index.is_object() && index.contains("items")) {
      for (const auto& item : index["items"]) {
        if (item.value("path", "") == path) {
          return item;
        }
      }
    }
    return nlohmann::json::object();
  }

  EngineStack& stack() { return stack_; }
  DriveCommands& commands() { return *commands_; }
  std::string cloudBytes(const std::string& path) const { return readWhole(stack_.cloud() / path); }

 private:
  kiv::test::ScopedEnv mountEnv_;
  EngineStack stack_;
  std::unique_ptr<DriveCommands> commands_;
};

class DriveMountE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!platform::fileprovider::fuse::fuseUsable(why)) {
      GTEST_SKIP() << "FUSE is not usable here, the drive is not mounted: " << why;
    }
    drive_ = std::make_unique<DriveStack>(true);
    ASSERT_TRUE(drive_->start()) << "the mounted drive never listed the cloud's files";
    ASSERT_TRUE(mountedAt(drive_->commands().drive()));
  }

  DriveCommands& run() { return drive_->commands(); }

  std::unique_ptr<DriveStack> drive_;
};

TEST_F(DriveMountE2E, ListingShowsSizesWithoutDownloadsAndAFileIsFetchedOnce) {
  const auto listing = run().longListing("Documents");
  ASSERT_EQ(listing.count("plans.pdf"), 1u);
  EXPECT_EQ(listing.at("plans.pdf"), 3u << 20);
  EXPECT_EQ(listing.at("report.txt"), drive_->cloudBytes(kReport).size());
  EXPECT_EQ(drive_->downloadsOf(kPlans) + drive_->downloadsOf(kReport), 0u) << "a listing downloaded";

  EXPECT_EQ(run().must("cat", {run().onDrive(kReport)}), drive_->cloudBytes(kReport));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return drive_->downloadsOf(kReport) == 1; }));
  EXPECT_EQ(run().must("cat", {run().onDrive(kReport)}), drive_->cloudBytes(kReport));
  EXPECT_EQ(drive_->downloadsOf(kReport), 1u) << "the second read downloaded again";
}

TEST_F(DriveMountE2E, TwoProgramsOpeningOneFileShareOneDownload) {
  const std::string onDrive = run().onDrive("Documents/big.bin");
  const std::string inCloud = (drive_->stack().cloud() / "Documents/big.bin").string();
  const fs::path cmp = "/usr/bin/cmp";
  ChildProcess first(cmp, {onDrive, inCloud}, drive_->stack().logs() / "cmp-1", false);
  ChildProcess second(cmp, {onDrive, inCloud}, drive_->stack().logs() / "cmp-2", false);
  EXPECT_EQ(first.wait(EngineStack::kStepTimeout), 0) << readIfThere(first.outputPath()).value_or("");
  EXPECT_EQ(second.wait(EngineStack::kStepTimeout), 0) << readIfThere(second.outputPath()).value_or("");
  EXPECT_EQ(drive_->downloadsOf("Documents/big.bin"), 1u);
}

// The program's executable name counts, not its 15-character command name: a copy of cat named
// as a barred program.
TEST_F(DriveMountE2E, ABarredProgramIsRefusedOnAFileNotLocalAndReadsALocalOne) {
  kiv::test::TempDir bin;
  const fs::path barred = bin / kBarredProgram;
  fs::copy_file("/bin/cat", barred);
  const auto refused = run().run(barred.string(), {run().onDrive(kPlans)});
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.find("Permission denied") != std::string::npos ||
              refused.err.find("not permitted") != std::string::npos)
      << refused.err;
  EXPECT_EQ(drive_->downloadsOf(kPlans), 0u);

  EXPECT_EQ(run().must("cat", {run().onDrive(kPlans)}).size(), 3u << 20);
  EXPECT_EQ(run().must(barred.string(), {run().onDrive(kPlans)}), drive_->cloudBytes(kPlans));
}

// A name the user blocks in the sync application reaches the extension through the engine and
// bars that program's reads of files not yet local at once, without a restart.
TEST_F(DriveMountE2E, ANameTheEngineBlocksLaterIsRefusedAtOnce) {
  kiv::test::TempDir bin;
  const fs::path reader = bin / "latereader";
  fs::copy_file("/bin/cat", reader);
  EXPECT_EQ(run().must(reader.string(), {run().onDrive(kReport)}), drive_->cloudBytes(kReport));

  auto& stack = drive_->stack();
  ChildProcess block(kiv::test::builtProgram("kiv-syncpeer"),
                     {"ctl", "--cloud", stack.cloudRoot().string(), "call", "sendUserBlockedProcess",
                      nlohmann::json{{"processName", "latereader"}}.dump()},
                     stack.logs() / "ctl-block", false);
  ASSERT_EQ(block.wait(EngineStack::kStepTimeout), 0) << kiv::test::readFile(block.errorPath());
  // The extension keeps the engine's list where the drive reads it at every open.
  ASSERT_TRUE(kiv::test::waitUntil(
      [&] {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(stack.folders().home() / "Library/Preferences", ec), end;
             !ec && it != end; it.increment(ec)) {
          if (it->path().extension() == ".plist" &&
              readWhole(it->path()).find("latereader") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      EngineStack::kStepTimeout))
      << "the extension never stored the engine's new list";

  const auto refused = run().run(reader.string(), {run().onDrive(kPlans)});
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(drive_->downloadsOf(kPlans), 0u);
  // Its reads of local files go on; other programs still fetch.
  EXPECT_EQ(run().must(reader.string(), {run().onDrive(kReport)}), drive_->cloudBytes(kReport));
  EXPECT_EQ(run().must("cat", {run().onDrive(kPlans)}).size(), 3u << 20);
}

// A read interrupted while its download runs cancels the download at the engine and in the cloud;
// the next open fetches anew.
TEST_F(DriveMountE2E, AnInterruptedReadCancelsItsDownloadAndTheNextOpenFetchesAgain) {
  auto& stack = drive_->stack();
  const std::string big = "Documents/big.bin";
  ASSERT_TRUE(stack.control("hold-downloads"));
  ChildProcess reader("/bin/dd", {"if=" + run().onDrive(big), "of=/dev/null", "bs=1M"}, stack.logs() / "dd",
                      false);
  // Interrupted once the cloud has begun to serve it and holds it there: a cancellation that came
  // sooner would meet a download that had not started, or the engine's answer to its start.
  ASSERT_TRUE(stack.sync().waitForFields({{"event", "cloud"}, {"op", "downloadHeld"}, {"path", big}},
                                         EngineStack::kStepTimeout))
      << "the cloud never began to serve the download";
  reader.signal(SIGINT);
  const auto ended = reader.wait(EngineStack::kStepTimeout);
  ASSERT_TRUE(ended);
  EXPECT_NE(*ended, 0) << "the read was not interrupted";
  EXPECT_TRUE(kiv::test::waitUntil([&] { return stack.engineLogged("Cancel download request"); },
                                   EngineStack::kStepTimeout))
      << "the engine never cancelled the download";
  // The stand-in's download ends as cancelled, not complete.
  EXPECT_TRUE(kiv::test::waitUntil(
      [&] {
        std::ifstream in(stack.sync().outputPath());
        for (std::string line; std::getline(in, line);) {
          const auto record = nlohmann::json::parse(line, nullptr, false);
          if (record.is_object() && record.value("op", "") == "download" && record.value("path", "") == big &&
              record.value("result", "") == "cancelled") {
            return true;
          }
        }
        return false;
      },
      EngineStack::kStepTimeout));

  ASSERT_TRUE(stack.control("release-downloads"));
  const fs::path inCloud = stack.cloud() / big;
  EXPECT_EQ(run().run("cmp", {run().onDrive(big), inCloud.string()}).status, 0);
  EXPECT_EQ(drive_->downloadsOf(big), 2u) << "the next open did not fetch anew";
}

// The files of the folder where kivfpd stages the contents it hands to the extension.
std::vector<std::string> stagedCopies() {
  std::vector<std::string> names;
  for (const auto& state : fpctl::domains()) {
    if (state.owner != EngineStack::kOwner) {
      continue;
    }
    std::error_code ec;
    const fs::path staging =
        kiv::platform::fileprovider::store::domainSupportFolder(state.domain.identifier) / "staging";
    for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
  }
  return names;
}

// kivfpd killed after a program closed its write, before the change reached the engine (the
// extension's host is stopped meanwhile, then killed too): the restarted kivfpd sends it again,
// and no copy of the contents staged for the extension is left behind.
TEST_F(DriveMountE2E, AWriteAKilledKivfpdLeftUnconfirmedReachesTheCloudAfterTheRestart) {
  const pid_t host = extensionHostOf(drive_->stack().daemon().pid(), "kivfileprovider.appex");
  ASSERT_GT(host, 0);
  const std::string expected = drive_->cloudBytes(kReport) + "written before the kill\n";
  ASSERT_EQ(run().must("cat", {run().onDrive(kReport)}), drive_->cloudBytes(kReport));
  ASSERT_EQ(::kill(host, SIGSTOP), 0);
  run().must("sh", {"-c", "echo \"$1\" >> \"$2\"", "sh", "written before the kill", run().onDrive(kReport)});
  drive_->stack().daemon().signal(SIGKILL);
  drive_->stack().daemon().wait(EngineStack::kStepTimeout);
  ::kill(host, SIGKILL);
  EXPECT_NE(drive_->cloudBytes(kReport), expected) << "the change reached the cloud before the kill";

  ASSERT_TRUE(drive_->stack().startDaemon(DriveStack::extension()));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return readIfThere(drive_->stack().cloud() / kReport) == expected; },
                                   EngineStack::kStepTimeout))
      << readIfThere(drive_->stack().cloud() / kReport).value_or("(none)").size() << " bytes in the cloud";
  EXPECT_TRUE(kiv::test::waitUntil([&] { return mountedAt(run().drive()); }));
  EXPECT_EQ(run().must("cat", {run().onDrive(kReport)}), expected);
  EXPECT_TRUE(kiv::test::waitUntil([&] { return stagedCopies().empty(); }))
      << stagedCopies().size() << " staged copies left, the first " << stagedCopies().front();
}

// A program wrote a new file and closed it, but the kernel tells kivfpd only once the file's last
// descriptor went (here a copy the program still holds, as a child it started would), and other
// changes went out and were answered meanwhile: kivfpd killed then loses none of it, and the
// restarted kivfpd sends all of it.
TEST_F(DriveMountE2E, AClosedFileAKilledKivfpdWasNotToldOfReachesTheCloudAfterTheRestart) {
  const pid_t host = extensionHostOf(drive_->stack().daemon().pid(), "kivfileprovider.appex");
  ASSERT_GT(host, 0);
  const int fd = ::open(run().onDrive("Documents/closed.txt").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "first\n", 6), 6);
  // A file written after it reaches the cloud: whatever was queued before it went out too.
  run().must("sh", {"-c", "echo later > \"$1\"", "sh", run().onDrive("Documents/later.txt")});
  ASSERT_TRUE(kiv::test::waitUntil(
      [&] { return readIfThere(drive_->stack().cloud() / "Documents/later.txt") == "later\n"; },
      EngineStack::kStepTimeout));
  ASSERT_EQ(::write(fd, "second\n", 7), 7);
  const int copy = ::dup(fd);
  ASSERT_EQ(::close(fd), 0);
  drive_->stack().daemon().signal(SIGKILL);
  drive_->stack().daemon().wait(EngineStack::kStepTimeout);
  ::kill(host, SIGKILL);
  ::close(copy);

  ASSERT_TRUE(drive_->stack().startDaemon(DriveStack::extension()));
  EXPECT_TRUE(kiv::test::waitUntil(
      [&] { return readIfThere(drive_->stack().cloud() / "Documents/closed.txt") == "first\nsecond\n"; },
      EngineStack::kStepTimeout))
      << readIfThere(drive_->stack().cloud() / "Documents/closed.txt").value_or("(none)");
  EXPECT_TRUE(kiv::test::waitUntil([&] { return mountedAt(run().drive()); }));
  EXPECT_EQ(run().must("cat", {run().onDrive("Documents/closed.txt")}), "first\nsecond\n");
}

// A burst of new files, each answered once its record is committed and sent only after a sync of
// the record for many at once: kivfpd killed as soon as the program's last write returned (nothing
// reached the engine, whose host is stopped) loses none of them, and the restarted kivfpd sends
// each exactly once.
TEST_F(DriveMountE2E, ABurstOfNewFilesAKilledKivfpdLeftUnsentReachesTheCloudAfterTheRestart) {
  constexpr int kFiles = 60;
  const pid_t host = extensionHostOf(drive_->stack().daemon().pid(), "kivfileprovider.appex");
  ASSERT_GT(host, 0);
  run().must("mkdir", {run().onDrive("burst")});
  ASSERT_TRUE(kiv::test::waitUntil([&] { return fs::is_directory(drive_->stack().cloud() / "burst"); },
                                   EngineStack::kStepTimeout));
  run().must("ls", {run().onDrive("burst")});  // listed: a name not there is not asked for
  ASSERT_EQ(::kill(host, SIGSTOP), 0);
  run().must("sh", {"-c", "cd \"$1\" && for i in $(seq \"$2\"); do echo $i > f$i; done", "sh",
                    run().onDrive("burst"), std::to_string(kFiles)});
  drive_->stack().daemon().signal(SIGKILL);
  drive_->stack().daemon().wait(EngineStack::kStepTimeout);
  ::kill(host, SIGKILL);

  ASSERT_TRUE(drive_->stack().startDaemon(DriveStack::extension()));
  const fs::path burst = drive_->stack().cloud() / "burst";
  const auto arrived = [&] {
    for (int i = 1; i <= kFiles; ++i) {
      if (readIfThere(burst / ("f" + std::to_string(i))) != std::to_string(i) + "\n") {
        return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(kiv::test::waitUntil(arrived, EngineStack::kStepTimeout));
  std::error_code ec;
  const auto inCloud = std::distance(fs::directory_iterator(burst, ec), fs::directory_iterator());
  EXPECT_EQ(inCloud, kFiles) << "the cloud holds copies the restarted kivfpd sent again";
  EXPECT_TRUE(kiv::test::waitUntil([&] { return mountedAt(run().drive()); }));
  EXPECT_EQ(run().must("cat", {run().onDrive("burst/f" + std::to_string(kFiles))}),
            std::to_string(kFiles) + "\n");
}

// The engine stopped and started again adds its domain again: the drive stays mounted and
// answering, and writes through it go on reaching the cloud.
TEST_F(DriveMountE2E, TheDriveAnswersAndSyncsAfterTheEngineAddsItsDomainAgain) {
  ASSERT_TRUE(drive_->stack().stopSync());
  drive_->stack().startSync();
  ASSERT_TRUE(kiv::test::waitUntil([&] { return drive_->listsRoot(); }, EngineStack::kStepTimeout));
  run().must("mkdir", {run().onDrive("after")});
  run().must("sh", {"-c", "echo again > \"$1\"", "sh", run().onDrive("after/f")});
  EXPECT_EQ(run().must("ls", {run().onDrive("after")}), "f\n");
  EXPECT_TRUE(
      kiv::test::waitUntil([&] { return readIfThere(drive_->stack().cloud() / "after/f") == "again\n"; },
                           EngineStack::kStepTimeout));
}

// kivfpext killed while a program waits for a file's download: kivfpd starts it again and the
// program's read completes.
TEST_F(DriveMountE2E, AReadOutlivesAKilledExtensionHost) {
  const pid_t host = extensionHostOf(drive_->stack().daemon().pid(), "kivfileprovider.appex");
  ASSERT_GT(host, 0);
  const std::string onDrive = run().onDrive("Documents/big.bin");
  ChildProcess reader("/usr/bin/cmp", {onDrive, (drive_->stack().cloud() / "Documents/big.bin").string()},
                      drive_->stack().logs() / "cmp-killed", false);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  EXPECT_EQ(reader.wait(EngineStack::kStepTimeout), 0) << readIfThere(reader.errorPath()).value_or("");
}

// Whether the cloud's copy at `path` comes to hold `expected`. Each version a program closed goes
// up in turn, so this waits as long as the copy keeps changing and fails once it has stood still
// for a whole step: on a busy machine the uploads of many small writes take long, but never stop.
bool reachesTheCloud(const fs::path& path, const std::string& expected) {
  std::optional<std::string> last = readIfThere(path);
  // Every upload changes the copy, a read may catch one half-written: never twice as many changes
  // as bytes written, and a few for a deletion and the like.
  for (std::size_t changes = 0; changes <= 2 * expected.size() + 16; ++changes) {
    if (last == expected) {
      return true;
    }
    std::optional<std::string> now;
    if (!kiv::test::waitUntil(
            [&] {
              now = readIfThere(path);
              return now != last;
            },
            EngineStack::kStepTimeout)) {
      return false;
    }
    last = std::move(now);
  }
  return false;
}

// Writes of ordinary programs whose every byte must reach the cloud: a file removed and written
// again at once (its deletion still on its way), two programs appending to one file, a name of
// the longest length. Each script runs in a folder of its own.
TEST_F(DriveMountE2E, EveryByteOrdinaryProgramsWriteReachesTheCloud) {
  const std::string longName(255, 'n');
  struct Case {
    const char* what;
    const char* before;  // run first, its file in the cloud before the script runs
    const char* script;  // "$1" is the folder, "$2" the name of the file checked
    std::string name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"removed and written again", "echo one > \"$1/f\"", "rm \"$1/f\" && echo two > \"$1/f\"", "f",
       "two\n"},
      {"two programs appending",
       nullptr,
       "for i in $(seq 300); do echo A >> \"$1/f\"; done & "
       "for i in $(seq 300); do echo B >> \"$1/f\"; done; wait",
       "f",
       {}},
      {"a name of 255 bytes", nullptr, "echo long > \"$1/$2\"", longName, "long\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = "programs" + std::to_string(++n);
    const std::string cloudFile = (drive_->stack().cloud() / folder / c.name).string();
    run().must("mkdir", {run().onDrive(folder)});
    if (c.before) {
      run().must("sh", {"-c", c.before, "sh", run().onDrive(folder), c.name});
      ASSERT_TRUE(kiv::test::waitUntil([&] { return readIfThere(cloudFile).has_value(); },
                                       EngineStack::kStepTimeout));
    }
    run().must("sh", {"-c", c.script, "sh", run().onDrive(folder), c.name});
    const std::string written = run().must("cat", {run().onDrive(folder + "/" + c.name)});
    if (!c.expected.empty()) {
      EXPECT_EQ(written, c.expected);
    } else {
      EXPECT_EQ(std::count(written.begin(), written.end(), 'A'), 300);
      EXPECT_EQ(std::count(written.begin(), written.end(), 'B'), 300);
    }
    EXPECT_TRUE(reachesTheCloud(cloudFile, written))
        << readIfThere(cloudFile).value_or("(none)").size() << " bytes in the cloud, " << written.size()
        << " written";
    // The file is the drive's like any other: it goes when removed.
    run().must("rm", {run().onDrive(folder + "/" + c.name)});
    EXPECT_TRUE(kiv::test::waitUntil([&] { return !fs::exists(cloudFile); }, EngineStack::kStepTimeout));
  }
}

// An editor's save: a new file renamed over the old one while the program still writes to it.
// The cloud's file stays the same item and gets every byte, with the time it was last written;
// ls shows a file's real time, fetched or not.
TEST_F(DriveMountE2E, ASaveByRenameKeepsTheItemAndEveryByteAndFilesShowTheirTimes) {
  const std::string saved = run().onDrive("saved.txt");
  run().must("sh", {"-c", "echo first > \"$1\"", "sh", saved});
  ASSERT_TRUE(
      kiv::test::waitUntil([&] { return readIfThere(drive_->stack().cloud() / "saved.txt") == "first\n"; },
                           EngineStack::kStepTimeout));
  ASSERT_TRUE(kiv::test::waitUntil([&] { return !drive_->indexEntry("saved.txt").empty(); }));
  const auto before = drive_->indexEntry("saved.txt");

  run().must(
      "sh", {"-c", "exec 3>\"$1.tmp\" && echo one >&3 && mv \"$1.tmp\" \"$1\" && echo two >&3", "sh", saved});
  EXPECT_EQ(run().must("cat", {saved}), "one\ntwo\n");
  EXPECT_TRUE(
      kiv::test::waitUntil([&] { return readIfThere(drive_->stack().cloud() / "saved.txt") == "one\ntwo\n"; },
                           EngineStack::kStepTimeout))
      << readIfThere(drive_->stack().cloud() / "saved.txt").value_or("(none)");
  EXPECT_FALSE(fs::exists(drive_->stack().cloud() / "saved.txt.tmp"));
  const auto after = drive_->indexEntry("saved.txt");
  EXPECT_EQ(after.value("kivId", ""), before.value("kivId", "")) << "the save made another item";
  EXPECT_EQ(after.value("inode", 0), before.value("inode", 0));
  const auto secondsOf = [](const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : -1;
  };
  ASSERT_TRUE(kiv::test::waitUntil([&] {
    return drive_->indexEntry("saved.txt").value("modified", std::int64_t{0}) == secondsOf(saved);
  })) << drive_->indexEntry("saved.txt").dump()
      << " against " << secondsOf(saved);

  // A copy that keeps its source's time carries that time to the cloud.
  kiv::test::TempDir elsewhere;
  writeWhole(elsewhere / "old.txt", "from long ago\n");
  const timespec longAgo[2] = {{1500000000, 0}, {1500000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (elsewhere / "old.txt").c_str(), longAgo, 0), 0);
  run().must("cp", {"-p", (elsewhere / "old.txt").string(), run().onDrive("old.txt")});
  EXPECT_EQ(secondsOf(run().onDrive("old.txt")), 1500000000);
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    return drive_->indexEntry("old.txt").value("modified", std::int64_t{0}) == 1500000000;
  })) << drive_->indexEntry("old.txt").dump();
  EXPECT_EQ(secondsOf(drive_->stack().cloud() / "old.txt"), 1500000000);

  // Not fetched yet, then fetched: the time the cloud gave.
  const fs::path plans = run().onDrive(kPlans);
  EXPECT_EQ(secondsOf(plans), secondsOf(drive_->stack().cloud() / kPlans));
  run().must("cat", {plans.string()});
  EXPECT_EQ(secondsOf(plans), secondsOf(drive_->stack().cloud() / kPlans));
}

// What kivfpd's item table says of the item at `path`: its reported size, or none without a row.
std::optional<std::int64_t> reportedSizeInKivfpd(const std::string& path) {
  for (const auto& state : fpctl::domains()) {
    if (state.owner != EngineStack::kOwner) {
      continue;
    }
    const auto file = kiv::platform::fileprovider::store::ItemTable::fileFor(state.domain.identifier);
    sqlite3* db = nullptr;
    std::optional<std::int64_t> size;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* row = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT json_extract(reported, '$.documentSize') FROM items WHERE path = ?1",
                             -1, &row, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(row, 1, path.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(row) == SQLITE_ROW) {
          size = sqlite3_column_int64(row, 0);
        }
      }
      sqlite3_finalize(row);
    }
    sqlite3_close(db);
    return size;
  }
  return std::nullopt;
}

// The kernel keeps what it learnt of the drive's items for a while; a change from the cloud shows
// through the mount as soon as kivfpd has taken it in, however recently a program looked.
TEST_F(DriveMountE2E, ACloudChangeShowsThroughTheMountOnceKivfpdHasIt) {
  ASSERT_EQ(run().longListing("Documents").count("plans.pdf"), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(run().onDrive(kReport).c_str(), &st), 0);
  ASSERT_EQ(::stat(run().onDrive(kPlans).c_str(), &st), 0);
  const std::string grown = drive_->cloudBytes(kReport) + std::string(5000, 'g');
  writeWhole(drive_->stack().cloud() / kReport, grown);
  fs::remove(drive_->stack().cloud() / kPlans);
  ASSERT_TRUE(drive_->stack().control("rescan"));
  ASSERT_TRUE(kiv::test::waitUntil(
      [&] {
        return reportedSizeInKivfpd(kReport) == static_cast<std::int64_t>(grown.size()) &&
               !reportedSizeInKivfpd(kPlans);
      },
      EngineStack::kStepTimeout))
      << "kivfpd never took the cloud's changes in";
  EXPECT_EQ(::stat(run().onDrive(kReport).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(grown.size()));
  errno = 0;
  EXPECT_NE(::stat(run().onDrive(kPlans).c_str(), &st), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(run().longListing("Documents").count("plans.pdf"), 0u);
}

// Puts the package Deck.key in the cloud and waits until kivfpd has it; the bytes of its slide.
std::string cloudPackage(DriveStack& drive) {
  const fs::path cloudDeck = drive.stack().cloud() / "Deck.key";
  std::string slide = noise(200000, 3);
  writeWhole(cloudDeck / "index.xml", "<presentation/>\n");
  writeWhole(cloudDeck / "Data" / "slide1.bin", slide);
  fs::create_directories(cloudDeck / "Metadata");
  EXPECT_TRUE(drive.stack().control("rescan"));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return reportedSizeInKivfpd("Deck.key").has_value(); },
                                   EngineStack::kStepTimeout))
      << "kivfpd never took the package in";
  EXPECT_EQ(drive.indexEntry("Deck.key").value("type", ""), "package");
  return slide;
}

// A package in the cloud (a folder the drive keeps as one document, Deck.key) shows as a folder
// whose whole contents read through the mount, fetched once when a program first looks inside;
// what programs write inside it, and a package made through the mount, go up whole.
TEST_F(DriveMountE2E, APackageOpensWholeThroughTheMountAndGoesUpWhole) {
  const fs::path cloudDeck = drive_->stack().cloud() / "Deck.key";
  const std::string slide = cloudPackage(*drive_);
  ASSERT_FALSE(HasFailure());

  const fs::path deck = run().onDrive("Deck.key");
  ASSERT_TRUE(fs::is_directory(fs::symlink_status(deck))) << "the package is no folder on the drive";
  EXPECT_EQ(drive_->downloadsOf("Deck.key"), 0u) << "seeing the package downloaded it";
  EXPECT_EQ(run().must("cat", {(deck / "Data" / "slide1.bin").string()}), slide);
  EXPECT_EQ(run().must("cat", {(deck / "index.xml").string()}), "<presentation/>\n");
  EXPECT_TRUE(fs::is_directory(deck / "Metadata"));
  EXPECT_EQ(run().must("ls", {"-A", deck.string()}), "Data\nMetadata\nindex.xml\n");
  EXPECT_EQ(drive_->downloadsOf("Deck.key"), 1u) << "the package came in more than one download";

  // A write inside changes the package: it goes up as a whole, what was there kept.
  run().must("sh", {"-c", "echo added > \"$1/notes.txt\"", "sh", deck.string()});
  EXPECT_TRUE(reachesTheCloud(cloudDeck / "notes.txt", "added\n"));
  EXPECT_EQ(readIfThere(cloudDeck / "Data" / "slide1.bin").value_or(""), slide);

  // A package made through the mount reaches the cloud as one, with what it holds.
  const fs::path made = run().onDrive("Notes.pages");
  run().must("sh", {"-c", "mkdir \"$1\" && mkdir \"$1/Data\" && echo page > \"$1/Data/page.txt\"", "sh",
                    made.string()});
  EXPECT_TRUE(reachesTheCloud(drive_->stack().cloud() / "Notes.pages" / "Data" / "page.txt", "page\n"));
  EXPECT_TRUE(
      kiv::test::waitUntil([&] { return drive_->indexEntry("Notes.pages").value("type", "") == "package"; },
                           EngineStack::kStepTimeout))
      << drive_->indexEntry("Notes.pages").dump();
}

// A file the drive holds whose path in the cloud's folder would be longer than that folder takes:
// the sync application cannot put it there, and the drive must not show it as uploaded. The
// folders on the way, which fit, reach the cloud.
TEST_F(DriveMountE2E, AFileTooDeepForTheCloudIsAProblemNeverUploaded) {
  // Folders of the drive's path that leave the cloud room for 30 bytes more, then a file name
  // that passes what the cloud's folder takes but not what the drive takes.
  const std::size_t cloudPrefix = drive_->stack().cloud().string().size() + 1;
  const std::size_t folderLength = PATH_MAX - 1 - cloudPrefix - 31;
  std::vector<std::string> steps;
  for (std::size_t length = 0; length < folderLength;) {
    const std::size_t slash = length ? 1 : 0;
    const std::size_t left = folderLength - length - slash;
    const std::size_t step = left > 250 ? 200 : left;  // the last one takes the rest
    steps.push_back(std::string(step, static_cast<char>('a' + steps.size() % 26)));
    length += slash + step;
  }
  const std::string name(std::min<std::size_t>(255, PATH_MAX - 2 - folderLength), 'z');
  ASSERT_GE(cloudPrefix + folderLength + 1 + name.size(), static_cast<std::size_t>(PATH_MAX));
  int folder = ::open(run().drive().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string path;
  for (const auto& step : steps) {
    ASSERT_EQ(::mkdirat(folder, step.c_str(), 0755), 0) << std::strerror(errno);
    const int next = ::openat(folder, step.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    folder = next;
    path += (path.empty() ? "" : "/") + step;
  }
  ASSERT_EQ(path.size(), folderLength);
  const int file = ::openat(folder, name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0) << std::strerror(errno);
  ASSERT_EQ(::write(file, "deep\n", 5), 5);
  ASSERT_EQ(::close(file), 0);
  ::close(folder);
  path += "/" + name;

  nlohmann::json state;
  EXPECT_TRUE(kiv::test::waitUntil(
      [&] {
        state = run().finderStat(path);
        state.erase("path");
        state.erase("location");
        return !state.value("pending", true) && !state.value("uploaded", true);
      },
      EngineStack::kStepTimeout))
      << state.dump();
  EXPECT_TRUE(run().finderStat(steps.front()).value("uploaded", false));
  EXPECT_TRUE(fs::is_directory(drive_->stack().cloud() / steps.front()));
}

TEST(DriveFolderE2E, KivfinderReadsFetchOnceAndABarredNameIsRefusedUntilTheFileIsLocal) {
  DriveStack drive(false);
  ASSERT_TRUE(drive.start()) << "kivfinder never listed the cloud's files";
  auto& run = drive.commands();
  const auto barred = run.finderRun({"--as-process", kBarredProgram, "cat", kPlans});
  EXPECT_EQ(barred.status, 1);
  EXPECT_EQ(barred.out, "");
  EXPECT_EQ(drive.downloadsOf(kPlans), 0u);

  EXPECT_EQ(run.finder({"cat", kReport}), drive.cloudBytes(kReport));
  EXPECT_EQ(run.finder({"cat", kReport}), drive.cloudBytes(kReport));
  EXPECT_EQ(drive.downloadsOf(kReport), 1u);

  EXPECT_EQ(run.finder({"open", kPlans}), run.onDrive(kPlans) + "\n");
  EXPECT_EQ(run.finder({"--as-process", kBarredProgram, "cat", kPlans}), drive.cloudBytes(kPlans));
  run.finder({"evict", kPlans});
  EXPECT_FALSE(run.finderStat(kPlans).value("materialized", true));
}

// The same package where the drive is a plain folder: kivfinder's reads fetch it whole, its writes
// inside it and a package it makes go up whole.
TEST(DriveFolderE2E, KivfinderReadsAPackageWholeAndItsWritesGoUpWhole) {
  DriveStack drive(false);
  ASSERT_TRUE(drive.start()) << "kivfinder never listed the cloud's files";
  auto& run = drive.commands();
  const fs::path cloudDeck = drive.stack().cloud() / "Deck.key";
  const std::string slide = cloudPackage(drive);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(drive.downloadsOf("Deck.key"), 0u);
  EXPECT_EQ(run.finder({"cat", "Deck.key/Data/slide1.bin"}), slide);
  EXPECT_EQ(run.finder({"cat", "Deck.key/index.xml"}), "<presentation/>\n");
  EXPECT_TRUE(fs::is_directory(run.onDrive("Deck.key/Metadata")));
  EXPECT_EQ(drive.downloadsOf("Deck.key"), 1u);
  EXPECT_NE(run.finderRun({"cat", "Deck.key/nothing"}).status, 0);

  run.finder({"write", "Deck.key/notes.txt", "added\n"});
  EXPECT_TRUE(reachesTheCloud(cloudDeck / "notes.txt", "added\n"));
  EXPECT_EQ(readIfThere(cloudDeck / "Data" / "slide1.bin").value_or(""), slide);

  run.finder({"mkdir", "Notes.pages"});
  run.finder({"write", "Notes.pages/page.txt", "page\n"});
  EXPECT_TRUE(reachesTheCloud(drive.stack().cloud() / "Notes.pages" / "page.txt", "page\n"));
  EXPECT_TRUE(
      kiv::test::waitUntil([&] { return drive.indexEntry("Notes.pages").value("type", "") == "package"; },
                           EngineStack::kStepTimeout));
}

}  // namespace
}  // namespace kiv::e2e
