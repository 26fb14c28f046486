/*
 * Measures a mounted drive against a plain folder, and against rclone's mount where that is
 * installed, by timing ordinary programs and system calls on each. DriveBench seeds a cloud
 * folder, brings up the engine and the mount, waits until they fall quiet, then runs the wanted
 * cases from travel(). Order matters: mount() sets the paths and the command runner that later
 * steps use, and the one-by-one case runs once before and once after the bulk of the drive is
 * added. Cases leave figures in peer_, to which peerRows() adds rclone's and which
 * printPeerTable() reads at the end.
 */
#include "testing/e2e/drivebench.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/fileprovider/control.h"
#include "platform/fileprovider/fuse/mount.h"
#include "platform/fileprovider/fuse/presentation.h"
#include "platform/fileprovider/store.h"
#include "testing/e2e/drivebenchfigures.h"
#include "testing/e2e/drivebenchpeer.h"
#include "testing/e2e/drivecommands.h"
#include "testing/e2e/driveroad.h"
#include "testing/e2e/road.h"

namespace kiv::e2e {

namespace {

namespace fs = std::filesystem;
namespace fpctl = platform::fileprovider::control;
using bench::Case;
using bench::Clock;
using bench::secondsSince;
using bench::timed;

// The counted rounds of a case. Raising it also enlarges the seeded drive, since each round has a
// list folder and a tree of its own, and reads() takes one round more than this.
constexpr int kRounds = 3;
// The items each of `rm`, `rmdir` and `mv` is timed on, on the small drive and on the whole one.
constexpr int kOneByOne = 20;
// The folder whose items the small drive holds, with the items that `rm`, `rmdir` and `mv` take.
constexpr const char* kOps = "ops";
// The whole content of the folder, the items that the one-by-one cases take included. It must stay
// at or above 6 * kOneByOne (120), because seed() subtracts that from it without a sign.
constexpr std::uint64_t kOpsItems = 1000;
// The tree that `rm -r` removes whole in each phase: ten folders of a hundred files.
constexpr int kRemovedFolders = 10;
constexpr int kRemovedFiles = 100;
// The tree's own folder, ten folders and a thousand files: 1 + 10 * (1 + 100) = 1011. The time of
// `rm -r` is divided by this, so it has to match what seed() writes.
constexpr std::uint64_t kRemovedItems = 1 + kRemovedFolders * (1 + kRemovedFiles);
// Longer than the one second the mount's kernel caches were once kept for.
constexpr std::chrono::milliseconds kPause{2100};
// Longer than the kernel keeps the names and attributes the mount gives it: a listing after it is
// answered by kivfpd again.
constexpr std::chrono::milliseconds kPastCache{
    static_cast<std::int64_t>(platform::fileprovider::fuse::kCacheSeconds * 1000) + 1000};
// How long a timed program may take before the case fails: long enough to give a figure on a slow
// machine.
constexpr std::chrono::milliseconds kLongest{std::chrono::minutes(10)};

// A folder can be listed for the first time only once, so each round from 1 to kRounds has its
// own.
std::string listed(int round) {
  return "list-" + std::to_string(round);
}
std::string tree(int round) {
  return "tree-" + std::to_string(round);
}
// Round 0 names the file of the warm-up in reads(), so bench-0.bin to bench-3.bin are seeded.
std::string large(int round) {
  return "bench-" + std::to_string(round) + ".bin";
}
// Not seeded: smallFiles() makes it in the drive and in the plain folder, and peerRows() makes it
// in rclone's mount.
std::string written(int round) {
  return "written-" + std::to_string(round);
}

// The items that `rm`, `rmdir` and `mv` take in the phase ("a" on the small drive, "b" on the whole).
std::string opItem(const char* what, const char* phase, int i) {
  // For example "rm-a-3"; seed() and oneByOne() both build the name here, so that the one finds
  // what the other wrote.
  return std::string(what) + "-" + phase + "-" + std::to_string(i);
}
// The tree that `rm -r` removes in the phase.
std::string removedTree(const char* phase) {
  return std::string("removed-") + phase;
}

class DriveBench : public Road {
 public:
  using Road::Road;

  int run() {
    return Road::run(
        "main job, the drive's benchmarks through the mount: kivfpd with the extension module in kivfpext, "
        "the engine fpetarnel, kiv-syncpeer (cloud: a local folder)",
        "drive bench");
  }

 private:
  // --- the drive and its baseline ---

  // Whether the case is one to run (all are, unless some were named).
  bool wanted(const std::string& name) const {
    // The names that travel() asks for are ls, find, ops, writes, reads, dbench and rclone.
    return options_.benchCases.empty() || options_.benchCases.count(name) != 0;
  }

  // Ten folders of ten folders, as many files in each.
  std::uint64_t treeItems() const { return std::max<std::uint64_t>(options_.benchTreeItems / 100, 1) * 100; }
  // The items of the filling that makes the drive as large as asked, in folders of a thousand.
  std::uint64_t fillItems() const {
    // What the cases need whatever size was asked for. With lists and trees of 1000 files each
    // this is 1000 + 2 * 1011 + 3 * (1000 + 1000) = 9022.
    const std::uint64_t seeded =
        kOpsItems + 2 * kRemovedItems + kRounds * (options_.benchListItems + treeItems());
    // The comparison comes first because the numbers are unsigned and a negative difference would
    // wrap round to a huge count. Against 9022 seeded items, a drive of 10000 leaves 978 to fill,
    // while a drive of 9000 leaves none and ends up larger than asked.
    return options_.benchDriveItems > seeded ? options_.benchDriveItems - seeded : 0;
  }
  // The greater of what the cases need and what was asked for. It holds only after seedBulk(),
  // which travel() runs whenever the one-by-one case, whose report prints this number, is wanted.
  std::uint64_t driveItems() const {
    return kOpsItems + 2 * kRemovedItems + kRounds * (options_.benchListItems + treeItems()) + fillItems();
  }

  // `count` small files named `stem` and a number in `folder`, each holding its number.
  static void writeFiles(const fs::path& folder, const std::string& stem, std::uint64_t count) {
    fs::create_directories(folder);
    for (std::uint64_t i = 0; i < count; ++i) {
      writeWhole(folder / (stem + std::to_string(i) + ".txt"), std::to_string(i) + "\n");
    }
  }

  // The cloud the engine starts with, and the plain folder that the cases which change what they
  // run on run on instead of cloud/ (the listings read cloud/ itself).
  std::string seed() {
    const fs::path cloud = work_.cloud();
    // Both roots get the same items to remove and rename, so that the drive and the plain folder
    // are timed on equal work.
    for (const fs::path& root : {cloud, plain_}) {
      fs::create_directories(root / kOps);
      // Two sets, because rm, rmdir and mv use their items up: "a" goes before the drive grows and
      // "b" after.
      for (const char* phase : {"a", "b"}) {
        for (int i = 0; i < kOneByOne; ++i) {
          writeWhole(root / kOps / opItem("rm", phase, i), "rm\n");
          writeWhole(root / kOps / opItem("mv", phase, i), "mv\n");
          fs::create_directories(root / kOps / opItem("rmdir", phase, i));
        }
        for (int folder = 0; folder < kRemovedFolders; ++folder) {
          writeFiles(root / removedTree(phase) / ("d" + std::to_string(folder)), "f", kRemovedFiles);
        }
      }
    }
    // The two phases have already put 2 * 3 * 20 = 120 items here, so 880 others bring the folder
    // to exactly 1000, the number that the first `ls -l` of it is checked against.
    writeFiles(cloud / kOps, "other", kOpsItems - 6 * kOneByOne);
    for (int round = 0; round <= kRounds; ++round) {
      writeWhole(cloud / large(round), noise(options_.benchBytes, 11 + round));
    }
    std::ostringstream text;
    text << kOpsItems + 2 * kRemovedItems << " items and " << kRounds + 1 << " files of "
         << options_.benchBytes / (1 << 20) << " MiB in cloud/";
    return text.str();
  }

  // The rest of the drive, added to the cloud once the small drive's cases ran.
  std::string seedBulk() {
    const fs::path cloud = work_.cloud();
    for (int round = 1; round <= kRounds; ++round) {
      writeFiles(cloud / listed(round), "file", options_.benchListItems);
      // Ten folders of ten folders, the files spread over them.
      const std::uint64_t perFolder = treeItems() / 100;
      // treeItems() is a multiple of 100, so the division leaves no remainder: 250 files asked for
      // become 200, two in each of the hundred folders. The line count that finds() checks relies
      // on this.
      for (int a = 0; a < 10; ++a) {
        for (int b = 0; b < 10; ++b) {
          writeFiles(cloud / tree(round) / ("a" + std::to_string(a)) / ("b" + std::to_string(b)), "f",
                     perFolder);
        }
      }
    }
    // Full folders of 1000 and a last one with the rest: 2500 items give part0 and part1 with 1000
    // each and part2 with 500. With nothing to fill, the loop does not run and no "fill" folder is
    // made.
    for (std::uint64_t done = 0, n = 0; done < fillItems(); ++n) {
      const std::uint64_t count = std::min<std::uint64_t>(1000, fillItems() - done);
      writeFiles(cloud / "fill" / ("part" + std::to_string(n)), "f", count);
      done += count;
    }
    return std::to_string(driveItems()) + " items in cloud/ in all";
  }

  // The sync application tells the engine of what the cloud holds that it has not told yet, and the
  // engine's working set reaches kivfpd.
  bool announce(const std::string& what) {
    // The steps are joined so that the first to fail ends the chain. The waits come after the look
    // at the cloud, because the work it sets off goes on when it has ended. This needs domain_, so
    // mount() must have run.
    return step("the sync application told the engine of " + what,
                [&] {
                  control("rescan", work_.logs() / "kiv-syncpeer-rescan", {}, std::chrono::minutes(30));
                  return "its look at the cloud ended";
                }) &&
           step("kivfpd holds the working set", [&] { return awaitWorkingSet(); }) &&
           step("the sync application is idle", [&] { return awaitSyncIdle(); });
  }

  // The sync application goes on announcing what it found in the cloud after its look ended, and
  // what the engine hears of the drive waits behind that: the cases start once its record of what
  // it does stands still, so that none measures that work (after 15 minutes they start anyway).
  std::string awaitSyncIdle() {
    const fs::path record = work_.logs() / "kiv-syncpeer.out";
    const auto sizeOf = [&] {
      // A record that cannot be read counts as empty instead of throwing, so one that stays
      // missing for three seconds also passes as quiet.
      std::error_code ec;
      const auto size = fs::file_size(record, ec);
      return ec ? std::uintmax_t{0} : size;
    };
    const auto started = Clock::now();
    std::uintmax_t last = sizeOf();
    auto since = Clock::now();
    // Looks every 200 ms and starts the quiet time again at each change of size. If the last
    // growth is seen at 10 s, the wait ends at about 13 s, and the time reported includes those
    // three quiet seconds.
    while (secondsSince(started) < 900) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (const auto now = sizeOf(); now != last) {
        last = now;
        since = Clock::now();
      } else if (secondsSince(since) >= 3) {
        std::ostringstream text;
        text << "quiet for 3 s after " << std::fixed << std::setprecision(1) << secondsSince(started) << " s";
        return text.str();
      }
    }
    // Running out of time is reported in the step's text and does not fail it, unlike in
    // awaitWorkingSet().
    return "still busy after 15 minutes; the cases start anyway";
  }

  // Brings the stack up, runs the cases and shuts the engine down, each part only if those before
  // it succeeded. The summaries that compare several cases are printed here, once all the wanted
  // ones have run, while the cases print their own figures as they finish.
  bool travel() override {
    plain_ = work_.root() / "plain";
    fpctl::registerProvider(kEngineApplication, options_.buildDir / "kivfileprovider.appex");
    bool ran = step("seeded the cloud", [&] { return seed(); }) &&
               step("kivfpd started", [&] { return startDaemon(); }) &&
               step("engine started and ready",
                    [&] { return startEngineUntilServing(work_.logs() / "kiv-syncpeer"); }) &&
               step("the drive is mounted", [&] { return mount(); }) && announce("the cloud") &&
               step("listed the drive's folder", [&] { return awaitRoot(); });
    if (!ran) {
      return false;
    }
    bench::printHeader(out_, kRounds);
    // The first reads too run on the whole drive: a fetch must not cost more on a large one.
    const bool bulk = wanted("ls") || wanted("find") || wanted("ops") || wanted("reads");
    // In this chain a case that is not wanted counts as passed, and one that fails stops the rest.
    // Phase "a" of the one-by-one case has to stand before seedBulk() and phase "b" after it, or
    // both would measure a drive of the same size.
    ran = step("$ ls -l " + std::string(kOps) + ": the drive holds some thousand items",
               [&] { return untimedListing(kOps, kOpsItems); }) &&
          (!wanted("ops") || oneByOne("a", oneByOneSmall_)) &&
          (!bulk || (step("seeded the rest of the drive", [&] { return seedBulk(); }) &&
                     announce("the rest of the cloud"))) &&
          (!wanted("ls") || listings()) && (!wanted("find") || finds()) &&
          (!wanted("ops") || oneByOne("b", oneByOneWhole_)) && (!wanted("writes") || smallFiles()) &&
          (!wanted("reads") || reads()) && (!wanted("dbench") || dbenchCase()) &&
          (!wanted("rclone") || peerRows());
    if (ran) {
      if (wanted("ops")) {
        printOneByOne();
      }
      printPeerTable();
    }
    // Reached only when all went well, so a failed run returns false without this step.
    return ran && step("quit", [&] {
             quitSyncApplication(work_.logs() / "kiv-syncpeer-ctl");
             return "the engine exited with status 0";
           });
  }

  // Finds the domain that belongs to the engine's application and keeps its folder, its identifier
  // and the folder of its materialized copies. The steps after it depend on these and on
  // commands_, which stays null until here.
  std::string mount() {
    for (const auto& state : fpctl::domains()) {
      if (state.owner == kEngineApplication) {
        drive_ = state.folder;
        domain_ = state.domain.identifier;
        backing_ = platform::fileprovider::fuse::backingFolder(state.domain.identifier);
      }
    }
    // An empty path means that no domain of this application was found; a path alone is not
    // enough, as the folder could exist without being mounted.
    if (drive_.empty() || !mountedAt(drive_)) {
      fail("the engine's domain is not mounted" + tailOf(kivfpdProcess_->errorPath()));
    }
    commands_ = std::make_unique<DriveCommands>(options_.buildDir, drive_, work_.logs());
    return drive_.string();
  }

  // Waits until a listing of the drive's top shows the ops folder and the last large file at its
  // full size. seed() writes that file last.
  std::string awaitRoot() {
    const bool all = eventually(
        [&] {
          try {
            const auto root = commands_->longListing("");
            return root.count(kOps) && root.count(large(kRounds)) &&
                   root.at(large(kRounds)) == options_.benchBytes;
          } catch (const StepFailure&) {
            // A listing that fails while the drive is still filling means "not yet", so it is
            // tried again until the time is up.
            return false;
          }
        },
        kStepTimeout * 4, std::chrono::milliseconds(200));
    if (!all) {
      fail("the drive's folder never showed the cloud's");
    }
    return "the cloud's folders and files";
  }

  // The engine's working set reaches kivfpd's item table as the sync application announces the
  // cloud: the cases start once it stands still, so that none measures that work.
  std::string awaitWorkingSet() {
    // The table is read straight from its database file, on a new read-only connection for each
    // count.
    const fs::path file = platform::fileprovider::store::ItemTable::fileFor(domain_);
    // A count that cannot be read now (the table's log being set up, say) is asked for again.
    const auto rows = [&] {
      sqlite3* opened = nullptr;
      const int status = sqlite3_open_v2(file.c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
      // SQLite usually hands out a connection even when opening fails, and that one has to be
      // closed as well, so it is owned before the status is looked at. Closing a null connection
      // does nothing.
      const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(opened, sqlite3_close);
      sqlite3_stmt* count = nullptr;
      // Stays -1 when the count cannot be read, which the loop below never takes for a settled
      // table.
      std::int64_t n = -1;
      if (status == SQLITE_OK &&
          sqlite3_prepare_v2(db.get(), "SELECT count(*) FROM items", -1, &count, nullptr) == SQLITE_OK &&
          sqlite3_step(count) == SQLITE_ROW) {
        n = sqlite3_column_int64(count, 0);
      }
      // Must come before the connection closes at the end of the lambda: sqlite3_close refuses
      // while a statement is still open. Finalizing a null statement is harmless.
      sqlite3_finalize(count);
      return n;
    };
    const auto started = Clock::now();
    std::int64_t last = -1;
    auto since = Clock::now();
    // Ends when the same count above zero has stood for five seconds. An empty or unreadable table
    // never qualifies, and a failed read between two good ones starts the five seconds again,
    // because -1 differs from the count before it.
    while (secondsSince(started) < 1800) {
      const std::int64_t now = rows();
      if (now != last) {
        last = now;
        since = Clock::now();
      } else if (secondsSince(since) >= 5 && now > 0) {
        return std::to_string(now) + " items, unchanged for 5 s";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    fail("kivfpd's item table never stood still (" + std::to_string(last) + " items)");
  }

  // --- the cases ---

  // What kivfpd's mount did since the last call, the costliest kinds of work first.
  void profile(const std::string& what) {
    // Taking the costs also resets them, so each call reports the time since the previous call or
    // restartProfile().
    const auto costs = fpctl::mountCosts(true);
    std::ostringstream line;
    line << "bench:   kivfpd's mount during " << what << ":";
    int shown = 0;
    for (const auto& [domain, kinds] : costs.items()) {
      for (const auto& kind : kinds) {
        if (shown++ == 7) {
          break;
        }
        // The counter has already gone up for this kind, so it is 1 for the first, which gets no
        // semicolon. The mean is the total over the count, 0.5 s for 1000 calls giving 0.500 ms,
        // and the divisor is kept at 1 or more so that a count of zero does not divide by zero.
        line << (shown > 1 ? ";" : "") << " " << kind.value("what", "") << " " << kind.value("count", 0)
             << " x " << std::fixed << std::setprecision(3)
             << kind.value("seconds", 0.0) * 1e3 / std::max<double>(1, kind.value("count", 1))
             << " ms = " << std::setprecision(2) << kind.value("seconds", 0.0) << " s (longest "
             << std::setprecision(1) << kind.value("longest", 0.0) * 1e3 << " ms)";
      }
    }
    out_ << line.str() << "\n";
  }
  // Throws away what has been gathered so far, so that the next profile() leaves out earlier work.
  void restartProfile() { fpctl::mountCosts(true); }

  // A program's run timed; fails the step unless it ends with status 0 and, when `lines` is given,
  // prints that many lines.
  double timedProgram(const std::string& program, const std::vector<std::string>& args,
                      std::optional<std::uint64_t> lines = std::nullopt) {
    DriveCommands::Ran ran;
    const double seconds = timed([&] { ran = commands_->run(program, args, kLongest); });
    // Counting newlines gives the number of entries here, as the seeded names contain none.
    const auto printed = static_cast<std::uint64_t>(std::count(ran.out.begin(), ran.out.end(), '\n'));
    // A listing that came back short would look fast, so a wrong number of lines fails the step
    // instead of giving a figure. The message takes the last argument, so `args` must not be
    // empty.
    if (ran.status != 0 || (lines && printed != *lines)) {
      fail(program + " " + args.back() + " ended with " + std::to_string(ran.status) + " after " +
           std::to_string(printed) + " lines: " + ran.err.substr(0, 300));
    }
    return seconds;
  }

  std::string untimedListing(const std::string& folder, std::uint64_t items) {
    // `ls -l` prints a "total" line before the entries, hence one line more than there are items.
    // The time is shown in the step's text but enters no case.
    const double seconds = timedProgram("ls", {"-l", commands_->onDrive(folder)}, items + 1);
    std::ostringstream text;
    text << std::fixed << std::setprecision(2) << seconds << " s";
    return text.str();
  }
  // `rm` of a file, `rmdir` of an empty folder and `mv` of a file, one at a time through the mount
  // and in the plain folder: the median of each, in seconds.
  struct OneByOne {
    double rm = 0, rmdir = 0, mv = 0;
    double plainRm = 0, plainRmdir = 0, plainMv = 0;
    double tree = 0, plainTree = 0;  // `rm -r` of kRemovedItems, per item
    // The machine's load just before the timings, printed beside the figures because a busy
    // machine slows both sides.
    double load = 0;
  };
  // Fills `figures` for one phase, the drive first and the plain folder after it. It can run only
  // once for each phase, since the items are gone or renamed afterwards.
  bool oneByOne(const char* phase, OneByOne& figures) {
    return step("$ rm, rmdir and mv of " + std::to_string(kOneByOne) + " items each, one at a time (" +
                    (std::string(phase) == "a" ? "a drive of some thousand items" : "the whole drive") + ")",
                [&] {
                  restartProfile();
                  // Times one system call for each of the twenty items and returns the median, so
                  // that a single slow call does not move the figure. The first call that fails
                  // ends the step.
                  const auto median = [&](const fs::path& root, const char* what,
                                          const std::function<int(const fs::path&)>& call) {
                    std::vector<double> each;
                    for (int i = 0; i < kOneByOne; ++i) {
                      const fs::path item = root / kOps / opItem(what, phase, i);
                      int result = 0;
                      each.push_back(timed([&] { result = call(item); }));
                      if (result != 0) {
                        fail(std::string(what) + " " + item.string() + ": " + std::strerror(errno));
                      }
                    }
                    return bench::spreadOf(each).median;
                  };
                  const auto rm = [](const fs::path& p) { return ::unlink(p.c_str()); };
                  const auto rmdir = [](const fs::path& p) { return ::rmdir(p.c_str()); };
                  const auto mv = [](const fs::path& p) {
                    // The new name is in the same folder, so this is a plain rename and the number
                    // of items in the folder stays the same.
                    return ::rename(p.c_str(), (p.string() + ".moved").c_str());
                  };
                  figures.load = bench::loadAverage();
                  figures.rm = median(drive_, "rm", rm);
                  figures.rmdir = median(drive_, "rmdir", rmdir);
                  figures.mv = median(drive_, "mv", mv);
                  figures.plainRm = median(plain_, "rm", rm);
                  figures.plainRmdir = median(plain_, "rmdir", rmdir);
                  figures.plainMv = median(plain_, "mv", mv);
                  profile("rm, rmdir and mv");
                  // Unlike the single calls above, this times a whole `rm` program, its start
                  // included, and spreads the time over the 1011 items: 2.022 s come to 2 ms an
                  // item.
                  const auto perItem = [&](const fs::path& tree) {
                    return timedProgram("rm", {"-r", tree.string()}) / static_cast<double>(kRemovedItems);
                  };
                  figures.tree = perItem(drive_ / removedTree(phase));
                  figures.plainTree = perItem(plain_ / removedTree(phase));
                  profile("rm -r");
                  std::ostringstream text;
                  text << std::fixed << std::setprecision(2) << "rm " << figures.rm * 1e3 << " ms, rmdir "
                       << figures.rmdir * 1e3 << " ms, mv " << figures.mv * 1e3 << " ms (plain "
                       << figures.plainRm * 1e3 << ", " << figures.plainRmdir * 1e3 << ", "
                       << figures.plainMv * 1e3 << " ms); rm -r " << figures.tree * 1e3
                       << " ms an item (plain " << figures.plainTree * 1e3 << " ms)";
                  return text.str();
                });
  }
  void printOneByOne() {
    // The figure judged is the whole drive's time over the small drive's: 0.50 ms growing to 0.90
    // ms is 1.80 times, which meets the target of 2. The plain folder's time, taken from the
    // second phase, is printed for comparison and plays no part in the verdict.
    const auto line = [&](const std::string& what, double small, double whole, double plain) {
      out_ << "bench: " << what << " through the mount: " << std::fixed << std::setprecision(2) << small * 1e3
           << " ms on a drive of " << kOpsItems + 2 * kRemovedItems << " items, " << whole * 1e3
           << " ms on one of " << driveItems() << " (plain folder " << plain * 1e3
           << " ms): " << std::setprecision(2) << whole / small << " times the small drive's (target: <= 2"
           << (whole / small <= 2 ? ", met" : ", NOT met") << "); load " << std::setprecision(1)
           << oneByOneSmall_.load << ", " << oneByOneWhole_.load << "\n";
    };
    const std::string one = " of one item, median of " + std::to_string(kOneByOne);
    line("rm" + one, oneByOneSmall_.rm, oneByOneWhole_.rm, oneByOneWhole_.plainRm);
    line("rmdir" + one, oneByOneSmall_.rmdir, oneByOneWhole_.rmdir, oneByOneWhole_.plainRmdir);
    line("mv" + one, oneByOneSmall_.mv, oneByOneWhole_.mv, oneByOneWhole_.plainMv);
    line("rm -r of a tree of " + std::to_string(kRemovedItems) + " items, per item", oneByOneSmall_.tree,
         oneByOneWhole_.tree, oneByOneWhole_.plainTree);
  }

  // `ls -l` of a folder not listed yet, the same at once (warm), again after a pause, and once more
  // when the kernel no longer holds what the mount gave it.
  bool listings() {
    const std::string n = std::to_string(options_.benchListItems);
    Case first{"first ls -l of " + n + " items, a folder not listed yet"};
    Case warm{"ls -l of those " + n + " items again at once"};
    Case paused{"ls -l of those " + n + " items after a pause of " + std::to_string(kPause.count()) + " ms"};
    Case expired{"ls -l of those " + n + " items after the kernel's cache of them expired (a pause of " +
                 std::to_string(kPastCache.count()) + " ms)"};
    first.target = 0.33;
    warm.target = 0.8;
    paused.target = 0.5;
    expired.target = 0.5;
    bool ran = true;
    // A failed round ends the loop, and the case then prints nothing, so no figure rests on fewer
    // rounds than the heading says.
    for (int round = 1; ran && round <= kRounds; ++round) {
      const std::string folder = listed(round);
      const std::string cloudFolder = (work_.cloud() / folder).string();
      ran = step(
          "$ ls -l " + folder + ", not listed yet; at once again; after a pause; past the cache (round " +
              std::to_string(round) + ")",
          [&] {
            restartProfile();
            const double plainFirst = timedProgram("ls", {"-l", cloudFolder}, options_.benchListItems + 1);
            const double driveFirst =
                timedProgram("ls", {"-l", commands_->onDrive(folder)}, options_.benchListItems + 1);
            // The drive's figure comes first and the one it is held against second; the two are
            // both doubles, so a swap would go unnoticed by the compiler.
            first.add(driveFirst, plainFirst);
            profile("the first ls -l");
            const double driveWarm =
                timedProgram("ls", {"-l", commands_->onDrive(folder)}, options_.benchListItems + 1);
            warm.add(driveWarm, timedProgram("ls", {"-l", cloudFolder}, options_.benchListItems + 1));
            std::this_thread::sleep_for(kPause);
            // Drops the costs of the warm listing and of the pause itself, so that the profile
            // below covers the listing after the pause.
            restartProfile();
            const double drivePaused =
                timedProgram("ls", {"-l", commands_->onDrive(folder)}, options_.benchListItems + 1);
            paused.add(drivePaused, timedProgram("ls", {"-l", cloudFolder}, options_.benchListItems + 1));
            profile("the ls -l after the pause");
            std::this_thread::sleep_for(kPastCache);
            restartProfile();
            const double driveExpired =
                timedProgram("ls", {"-l", commands_->onDrive(folder)}, options_.benchListItems + 1);
            expired.add(driveExpired, timedProgram("ls", {"-l", cloudFolder}, options_.benchListItems + 1));
            profile("the ls -l after the kernel's cache expired");
            std::ostringstream text;
            text << std::fixed << std::setprecision(3) << driveFirst << " s, " << driveWarm << " s, "
                 << drivePaused << " s, " << driveExpired << " s";
            return text.str();
          });
    }
    if (ran) {
      bench::print(out_, first);
      bench::print(out_, warm);
      bench::print(out_, paused);
      bench::print(out_, expired);
      // The row's name must be spelled exactly as in peerRows(): a different one would make a
      // second row, and printPeerTable() skips rows that lack either side.
      peer_["ls -l of " + n + " items after a pause"].drive = paused.drive;
      peer_["ls -l of " + n + " items after a pause"].plain = paused.plain;
    }
    return ran;
  }

  // `find` of a tree not listed yet, and again at once.
  bool finds() {
    const std::string n = std::to_string(treeItems());
    Case first{"first find of a tree of " + n + " files, not listed yet"};
    Case warm{"find of that tree again at once"};
    first.target = 0.2;
    warm.target = 0.5;
    // With 1000 files that is 1111 lines: `find` prints the folder it starts from as well.
    const std::uint64_t lines = treeItems() + 111;  // the files, 110 folders and the tree's own
    bool ran = true;
    for (int round = 1; ran && round <= kRounds; ++round) {
      const std::string folder = tree(round);
      const std::string cloudFolder = (work_.cloud() / folder).string();
      ran = step("$ find " + folder + ", not listed yet; at once again (round " + std::to_string(round) + ")",
                 [&] {
                   restartProfile();
                   const double plainFirst = timedProgram("find", {cloudFolder}, lines);
                   const double driveFirst = timedProgram("find", {commands_->onDrive(folder)}, lines);
                   first.add(driveFirst, plainFirst);
                   profile("the first find");
                   restartProfile();
                   const double driveWarm = timedProgram("find", {commands_->onDrive(folder)}, lines);
                   warm.add(driveWarm, timedProgram("find", {cloudFolder}, lines));
                   profile("the find again");
                   std::ostringstream text;
                   text << std::fixed << std::setprecision(3) << driveFirst << " s, " << driveWarm << " s";
                   return text.str();
                 });
    }
    if (ran) {
      bench::print(out_, first);
      bench::print(out_, warm);
    }
    return ran;
  }

  // A shell loop writing small files, as `for i in $(seq N); do echo $i > f$i; done`, and how long
  // after its last write cloud/ held every one of them.
  double writeLoop(const fs::path& folder) {
    // The folder and the count go in as $1 and $2, with the word "sh" filling $0, so the path
    // needs no quoting inside the script. The folder must exist already, or `cd` fails and the
    // loop does not run. The files are f1 to fN, each holding its number and a newline.
    return timed([&] {
      commands_->must("sh",
                      {"-c", "cd \"$1\" && for i in $(seq \"$2\"); do echo $i > f$i; done", "sh",
                       folder.string(), std::to_string(options_.benchWrites)},
                      kLongest);
    });
  }
  // Seconds until `folder` holds every file of the loop with its bytes, from `since`.
  double allThere(const fs::path& folder, Clock::time_point since) {
    // Kept between the polls, so files already found complete are not read again. A file with only
    // part of its bytes does not match and is waited for.
    std::uint64_t next = 1;
    const auto arrived = [&] {
      for (; next <= options_.benchWrites; ++next) {
        if (readIfThere(folder / ("f" + std::to_string(next))) != std::to_string(next) + "\n") {
          return false;
        }
      }
      return true;
    };
    if (!eventually(arrived, kLongest, std::chrono::milliseconds(20))) {
      // The files are checked in order, so `next` is the first one still missing: if it is 41, the
      // message says 40, even when later files have arrived.
      fail(std::to_string(next - 1) + " of " + std::to_string(options_.benchWrites) + " files in " +
           folder.string() + " in time");
    }
    return secondsSince(since);
  }

  bool smallFiles() {
    const std::string n = std::to_string(options_.benchWrites);
    Case writes{n + " small files written by a shell loop"};
    writes.target = 0.2;
    std::vector<double> uploaded;
    bool ran = true;
    for (int round = 1; ran && round <= kRounds; ++round) {
      ran = step("$ for i in $(seq " + n + "); do echo $i > " + written(round) + "/f$i; done (round " +
                     std::to_string(round) + ")",
                 [&] {
                   commands_->must("mkdir", {commands_->onDrive(written(round))});
                   fs::create_directories(plain_ / written(round));
                   // Waits for the new folder to reach the cloud first, so that its own upload is
                   // in neither the loop's time nor the wait after it.
                   if (!eventually([&] { return fs::is_directory(work_.cloud() / written(round)); })) {
                     fail("cloud/" + written(round) + " never came");
                   }
                   restartProfile();
                   const double plain = writeLoop(plain_ / written(round));
                   const double drive = writeLoop(drive_ / written(round));
                   // Taken as soon as the loop on the drive returns, because allThere() counts its
                   // seconds from this moment.
                   const auto lastWrite = Clock::now();
                   writes.add(drive, plain);
                   uploaded.push_back(allThere(work_.cloud() / written(round), lastWrite));
                   profile("the loop and its uploads");
                   std::ostringstream text;
                   text << std::fixed << std::setprecision(2) << drive << " s; all in cloud/ "
                        << uploaded.back() << " s after the last write";
                   return text.str();
                 });
    }
    if (ran) {
      const auto spread = bench::spreadOf(uploaded);
      std::ostringstream note;
      // The verdict goes by the median: waits of 1.2, 1.5 and 2.4 s meet the target of 2 s
      // although the longest is above it.
      note << std::fixed << std::setprecision(2) << "all in cloud/ " << spread.min << " / " << spread.median
           << " / " << spread.max << " s after the last write (target: within 2 s"
           << (spread.median <= 2 ? ", met" : ", NOT met") << ")";
      writes.note = note.str();
      bench::print(out_, writes);
      peer_[n + " small files written by a loop"].drive = writes.drive;
      peer_[n + " small files written by a loop"].plain = writes.plain;
      // This row has no plain figures, so the table shows a dash there.
      peer_["those files all in the source"].drive = uploaded;
    }
    return ran;
  }

  // The first read of a file not yet local against a raw copy of it from cloud/, and its re-read
  // against a read of the materialized copy itself. Round 0 warms up and is not counted.
  bool reads() {
    const std::string mib = std::to_string(options_.benchBytes / (1 << 20)) + " MiB";
    Case first{"first read of " + mib + " not yet local, against a raw copy from cloud/"};
    Case reread{"re-read of those " + mib + ", against reading the materialized copy itself"};
    // These figures are MiB/s, where more is better, not seconds.
    first.rates = reread.rates = true;
    first.target = 0.6;
    first.note = "target 0.8 on a quiet machine, 0.6 under a load of 4 or more";
    reread.target = 0.5;
    bool ran = true;
    for (int round = 0; ran && round <= kRounds; ++round) {
      const std::string name = large(round);
      ran = step(
          "$ cat " + name + ": not yet local, then again" +
              (round == 0 ? std::string(" (a warm-up, not counted)")
                          : " (round " + std::to_string(round) + ")"),
          [&] {
            restartProfile();
            // Reads the cloud's own file while writing a copy, which is the work a fetch has to do
            // as well; the copy is removed at once so that it does not fill the disk.
            const double raw =
                bench::timedRead(work_.cloud() / name, options_.benchBytes, work_.root() / "raw-copy.bin");
            fs::remove(work_.root() / "raw-copy.bin");
            double opening = 0;
            // Has to be the first access to this file's content through the drive: the open
            // fetches it, and any earlier read would leave nothing to measure. The time of the
            // open is also kept apart in `opening`.
            const double drive = bench::timedRead(drive_ / name, options_.benchBytes, {}, &opening);
            // Speed counts only if the bytes are right, so the whole file is compared with the
            // cloud's before its figures are taken. This stands after the first timed read, since
            // comparing reads the file too.
            if (const auto at = firstDifference(drive_ / name, work_.cloud() / name)) {
              fail("the drive's " + name + " differs from the cloud's in the MiB at " + std::to_string(*at));
            }
            const double again = bench::timedRead(drive_ / name, options_.benchBytes);
            // Goes past the mount to the materialized file itself, which shows what the mount adds
            // to a re-read. It must come before the eviction below, which gives up that copy.
            const double copy = bench::timedRead(backing_ / name, options_.benchBytes);
            if (round > 0) {
              first.add(drive, raw);
              reread.add(again, copy);
            }
            profile("the reads");
            commands_->finder({"evict", name});  // the room it took
            std::ostringstream text;
            text << std::fixed << std::setprecision(1) << drive
                 << " MiB/s (its open, which fetches: " << std::setprecision(0) << opening * 1e3
                 << " ms), again " << std::setprecision(1) << again << " MiB/s; raw copy " << raw
                 << " MiB/s, the copy itself " << copy << " MiB/s";
            return text.str();
          });
    }
    if (ran) {
      bench::print(out_, first);
      bench::print(out_, reread);
      peer_["first read of " + mib].drive = first.drive;
      peer_["first read of " + mib].plain = first.plain;
      peer_["re-read"].drive = reread.drive;
      peer_["re-read"].plain = reread.plain;
    }
    return ran;
  }

  bool dbenchCase() {
    const fs::path loadFile = "/usr/share/dbench/client.txt";
    std::error_code ec;
    // Without the program or its load file the case is left out with a note and counts as passed,
    // so the cases after it still run.
    if (::access("/usr/bin/dbench", X_OK) != 0 || !fs::exists(loadFile, ec)) {
      out_ << "bench: dbench is not installed here (Debian's dbench): no dbench figures\n";
      return true;
    }
    Case c{"dbench, 4 clients for " + std::to_string(options_.benchDbenchSeconds) + " s"};
    c.rates = true;
    c.target = 0.3;
    c.note = "MB/s as dbench gives them";
    const auto run = [&](const fs::path& folder) {
      fs::create_directories(folder);
      const auto ran = commands_->run("/usr/bin/dbench",
                                      {"-D", folder.string(), "-c", loadFile.string(), "-t",
                                       std::to_string(options_.benchDbenchSeconds), "4"},
                                      kLongest);
      // A run that ends with status 0 but shows no throughput is a failure as well, and the end of
      // its output goes into the message.
      const auto throughput = bench::dbenchThroughput(ran.out);
      if (ran.status != 0 || !throughput) {
        fail("dbench in " + folder.string() + " ended with " + std::to_string(ran.status) + ": " +
             (ran.out.size() > 400 ? ran.out.substr(ran.out.size() - 400) : ran.out));
      }
      return *throughput;
    };
    bool ran = true;
    for (int round = 1; ran && round <= kRounds; ++round) {
      ran = step(
          "$ dbench -D dbench-" + std::to_string(round) + " 4 (round " + std::to_string(round) + ")", [&] {
            restartProfile();
            const double plain = run(plain_ / ("dbench-" + std::to_string(round)));
            const double drive = run(drive_ / ("dbench-" + std::to_string(round)));
            c.add(drive, plain);
            profile("dbench");
            std::ostringstream text;
            text << std::fixed << std::setprecision(1) << drive << " MB/s, plain folder " << plain << " MB/s";
            return text.str();
          });
    }
    if (ran) {
      bench::print(out_, c);
    }
    return ran;
  }

  // --- the peer: rclone's mount of a local folder with its full cache ---

  struct PeerRow {
    // One value for each round; `drive` and `plain` come from the cases above and `peer` from
    // peerRows(). A vector stays empty when its case did not run.
    std::vector<double> drive, peer, plain;
  };

  // Repeats on rclone's mount the rows that the cases above left in peer_: both reads, the listing
  // after a pause, the loop and the arrival of its files. A machine without rclone passes with a
  // note.
  bool peerRows() {
    const auto program = bench::RcloneMount::program();
    if (!program) {
      out_ << "bench: rclone is not installed here: the drive is not held against its mount\n";
      return true;
    }
    const std::string mib = std::to_string(options_.benchBytes / (1 << 20)) + " MiB";
    const std::string n = std::to_string(options_.benchListItems);
    const std::string files = std::to_string(options_.benchWrites);
    // Its source holds links to the cloud's large files and a folder of as many files as listed.
    const fs::path source = work_.root() / "peer-source";
    bool ran = step("rclone's source: links to the large files, a folder of " + n + " files", [&] {
      fs::create_directories(source);
      for (int round = 1; round <= kRounds; ++round) {
        // Hard links take no room for a second copy of the large files, but both folders must be
        // on one file system. The link and the cloud's file are the same data, so the rounds only
        // read through it.
        fs::create_hard_link(work_.cloud() / large(round), source / large(round));
      }
      writeFiles(source / "listed", "file", options_.benchListItems);
      return source.string();
    });
    for (int round = 1; ran && round <= kRounds; ++round) {
      ran = step("rclone mount --vfs-cache-mode full, its cache empty: the same rows (round " +
                     std::to_string(round) + ")",
                 [&] {
                   // Lives as long as this round's lambda, so each round has a mount object of its
                   // own.
                   bench::RcloneMount peer(*program, source, work_.root() / "peer-mount",
                                           work_.root() / "peer-cache",
                                           work_.logs() / ("rclone-" + std::to_string(round)));
                   const fs::path at = peer.mountPoint();
                   const double first = bench::timedRead(at / large(round), options_.benchBytes);
                   const double again = bench::timedRead(at / large(round), options_.benchBytes);
                   // Not kept as a figure: it lists the folder once so that the timed listing
                   // after the pause meets the same conditions as the drive's.
                   timedProgram("ls", {"-l", (at / "listed").string()}, options_.benchListItems + 1);
                   std::this_thread::sleep_for(kPause);
                   const double listing =
                       timedProgram("ls", {"-l", (at / "listed").string()}, options_.benchListItems + 1);
                   const fs::path target = at / written(round);
                   fs::create_directories(target);
                   const double loop = writeLoop(target);
                   const auto lastWrite = Clock::now();
                   // Looks in the source folder and not in the mount, as the mount would show the
                   // files before they were written back.
                   const double there = allThere(source / written(round), lastWrite);
                   // The figures are stored only when the whole round has succeeded, so the five
                   // rows always hold the same number of rclone's values.
                   peer_["first read of " + mib].peer.push_back(first);
                   peer_["re-read"].peer.push_back(again);
                   peer_["ls -l of " + n + " items after a pause"].peer.push_back(listing);
                   peer_[files + " small files written by a loop"].peer.push_back(loop);
                   peer_["those files all in the source"].peer.push_back(there);
                   std::ostringstream text;
                   text << std::fixed << std::setprecision(1) << "read " << first << " MiB/s, again " << again
                        << " MiB/s; ls -l " << std::setprecision(3) << listing << " s; loop " << loop
                        << " s, in the source " << there << " s after";
                   return text.str();
                 });
    }
    return ran;
  }

  void printPeerTable() {
    // Looking at the first row is enough: peerRows() fills the same five rows that the cases use,
    // so either each of them has rclone's figures or none has.
    if (peer_.empty() || peer_.begin()->second.peer.empty()) {
      return;
    }
    out_ << "bench: against rclone's mount of a local folder with its full cache, medians of " << kRounds
         << " (MiB/s for reads, seconds otherwise): row | this drive | rclone | plain folder | ahead?\n";
    for (const auto& [row, figures] : peer_) {
      if (figures.drive.empty() || figures.peer.empty()) {
        continue;  // a case not run
      }
      // The row's name decides which way is better: "first read of ..." and "re-read" are rates,
      // the others seconds. A new row measured in seconds must not have "read" in its name.
      const bool rates = row.find("read") != std::string::npos;
      const double drive = bench::spreadOf(figures.drive).median;
      const double peer = bench::spreadOf(figures.peer).median;
      out_ << "bench:   " << row << " | " << std::fixed << std::setprecision(3) << drive << " | " << peer
           << " | ";
      if (figures.plain.empty()) {
        out_ << "-";
      } else {
        out_ << bench::spreadOf(figures.plain).median;
      }
      // Strict on both sides, so equal medians count as not ahead.
      out_ << " | " << ((rates ? drive > peer : drive < peer) ? "ahead" : "NOT ahead") << "\n";
    }
  }

  fs::path plain_;
  // This and the next two are set by mount() and are empty before it.
  fs::path drive_;
  std::string domain_;
  fs::path backing_;
  std::unique_ptr<DriveCommands> commands_;
  OneByOne oneByOneSmall_, oneByOneWhole_;
  // Keyed by the row's printed name, and printed in the order of those names.
  std::map<std::string, PeerRow> peer_;
};

}  // namespace

// Returns kSkipped, with the reason printed, when there is no mount to measure; otherwise the
// result is that of the run.
int runDriveBench(const MainJobOptions& options, std::ostream& out, bool mounted, const std::string& why) {
  if (!mounted) {
    out << "drive bench skipped: it measures the mount, and FUSE is not used here (" << why << ")\n";
    return kSkipped;
  }
  return DriveBench(options, out).run();
}

}  // namespace kiv::e2e
