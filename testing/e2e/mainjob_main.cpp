// kiv-mainjob: the project's main job (see mainjob.h); `kiv-mainjob --help` for its options.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

#include "testing/e2e/driveroad.h"
#include "testing/e2e/mainjob.h"
#include "testing/e2e/namesroad.h"
#include "testing/e2e/restartroad.h"
#include "testing/e2e/stopsroad.h"
#include "testing/e2e/uiroad.h"

namespace {

// Printed to standard output for --help and to standard error by usageError. The numbers in
// parentheses repeat the defaults in MainJobOptions (256 MiB is 256 << 20 there), and the case
// names repeat the set checked for --bench-cases, so a change in one place has to be made in the
// other too.
constexpr const char* kUsage =
    "usage: kiv-mainjob [--build DIR] [--keep] [--folder | --mounted] [--keep-mounted]\n"
    "                   [--bench [--bench-mib N] [--bench-items N] [--bench-tree N] [--bench-drive N]\n"
    "                            [--bench-writes N] [--bench-dbench S] [--bench-cases LIST]]\n"
    "       kiv-mainjob [--build DIR] [--keep] --engine [--bench [--bench-mib N]] | --tree N\n"
    "       kiv-mainjob [--build DIR] [--keep] --restart | --names | --stops N | --ui\n"
    "Runs the engine fpetarnel between kivfpd, kiv-syncpeer (its cloud a local folder) and the\n"
    "extension in a temporary HOME, and follows the road of a user's files. One line per step;\n"
    "exit status 0 when every step passed. On a failure the temporary HOME stays with every log.\n"
    "The drive road (the default): kivfpd runs the extension module in kivfpext; where FUSE is\n"
    "usable the drive is mounted and ordinary programs list, read and edit it (ls -l, cat, echo >>,\n"
    "an editor's save, mkdir, mv, rm), else kivfinder drives the same road in the plain folder;\n"
    "every step is checked against cloud/, then the drive is unmounted.\n"
    "  --build DIR     the build folder (default: the one this program lies in)\n"
    "  --keep          keep the temporary HOME even when every step passed\n"
    "  --folder        the drive road in the plain folder through kivfinder, even where FUSE is usable\n"
    "  --mounted       the drive road through the mount only; status 77 where FUSE is not usable\n"
    "  --keep-mounted  leave the drive mounted, kivfpd and the engine running, at the end\n"
    "  --bench         the drive's benchmarks through the mount, each against a plain folder in the\n"
    "                  same run, min / median / max of 3 rounds with the load, on a drive of many items:\n"
    "                  the first ls -l of a large folder not listed yet, again at once and after a pause;\n"
    "                  the first find of a large tree not listed yet, and again; rm, rmdir and mv of\n"
    "                  one item, and rm -r of a tree, on a small drive and on the whole one; small\n"
    "                  files written by a shell loop until all are in cloud/; the first read of a large\n"
    "                  file not yet local and its re-read; dbench where installed; rclone's mount of a\n"
    "                  local folder with its full cache on the same rows where rclone is installed.\n"
    "                  After each case, what kivfpd's mount spent its time on\n"
    "  --bench-mib N   the size of the large files in MiB (256)\n"
    "  --bench-items N the items of the listed folders (10000)\n"
    "  --bench-tree N  the files of each tree found (50000)\n"
    "  --bench-drive N the items of the drive, at least (200000)\n"
    "  --bench-writes N the small files written (2000)\n"
    "  --bench-dbench S the seconds of each dbench run (10)\n"
    "  --bench-cases LIST only these cases, comma-separated: ls, find, ops, writes, reads, dbench,\n"
    "                  rclone (all)\n"
    "  --engine        the engine's road instead, through the stand-in extension kiv-fpepeer: list,\n"
    "                  open, create, modify, rename, delete, quit; with --bench, opening a large\n"
    "                  not-yet-local file against a raw copy of it\n"
    "  --tree N        the engine's road with a cloud of N items in nested folders, listed folder by\n"
    "                  folder through the extension's enumeration, then a file at the bottom opened;\n"
    "                  prints items per second and the engine's resident memory\n"
    "  --restart       the restart road instead: the engine stopped and started again on the same\n"
    "                  HOME and cloud (readiness order, stored events resent, a kill mid-download)\n"
    "  --names         the names road instead: names the peers cannot read, or too long, given by\n"
    "                  the extension and refused; an unreadable name in a stored event dropped at\n"
    "                  the next start\n"
    "  --stops N       the stops road instead: the engine started and stopped N times while kivfpd\n"
    "                  answers late; each stop ends with status 0 and a complete log\n"
    "  --ui            the menu-bar application beside the drive, in a build with the gtk backend:\n"
    "                  Kiv_UI drawn on $DISPLAY (else on an Xvfb of its own) against the same\n"
    "                  kiv-syncpeer: the status item, a search for a file of the drive, the transfers\n"
    "                  while a file downloads through the drive, a notification clicked; screenshots\n"
    "                  in <build>/mainjob-screenshots/\n";

// Returns the status instead of exiting, so a caller has to return it from main. The 2 keeps a
// wrong command line apart from the 1 of a road whose step failed.
int usageError(const std::string& what) {
  std::cerr << "kiv-mainjob: " << what << "\n" << kUsage;
  return 2;
}

}  // namespace

// Works in three stages: read the arguments into options and flags, refuse combinations that name
// more than one road, then hand over to one road and return its status. An option that takes a
// value matches only when another argument follows, so a bare --stops at the end falls through to
// "unexpected argument: --stops".
int main(int argc, char** argv) {
  kiv::e2e::MainJobOptions options;
  bool restart = false;
  bool names = false;
  bool engine = false;
  bool ui = false;
  // Counted rather than kept as a flag: --folder and --mounted write the same field, so the later
  // one would win unnoticed. With both given the count is 2, which is refused below.
  int presentations = 0;
  // Zero stands for "not asked for", which works because the parser refuses --stops 0.
  int stops = 0;
  // Selects the overload of read_symlink that does not throw. If the link cannot be read the path
  // comes back empty, and so does buildDir unless --build sets it. Otherwise
  // <build>/testing/kiv-mainjob loses its last two parts and leaves <build>.
  std::error_code ec;
  // The program lies in <build>/testing.
  options.buildDir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Acts at once, so what stands after --help is not looked at, while a wrong argument in front
    // of it has already ended the program with 2.
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--keep") {
      options.keep = true;
    } else if (arg == "--engine") {
      engine = true;
    } else if (arg == "--folder") {
      options.presentation = kiv::e2e::MainJobOptions::Presentation::Folder;
      ++presentations;
    } else if (arg == "--mounted") {
      options.presentation = kiv::e2e::MainJobOptions::Presentation::Mount;
      ++presentations;
    } else if (arg == "--keep-mounted") {
      options.keepMounted = true;
    } else if (arg == "--bench-items" && i + 1 < argc) {
      char* end = nullptr;
      // The ++i consumes the value, so the loop does not meet it again as an option. For "10k" the
      // parse stops at the k and *end refuses it; an empty value parses as 0 and is refused as
      // zero; "-1" and numbers too large for the type come out as the largest value, which the
      // upper bound refuses.
      const unsigned long long items = std::strtoull(argv[++i], &end, 10);
      if (*end != '\0' || items == 0 || items > 10000000ull) {
        return usageError(std::string("not a number of items: ") + argv[i]);
      }
      options.benchListItems = items;
    } else if ((arg == "--bench-tree" || arg == "--bench-drive" || arg == "--bench-dbench") && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long long n = std::strtoull(argv[++i], &end, 10);
      // One bound serves the three options. It also keeps the value small enough for the cast to
      // unsigned that --bench-dbench needs.
      if (*end != '\0' || n == 0 || n > 10000000ull) {
        return usageError(std::string("not a number: ") + argv[i]);
      }
      if (arg == "--bench-tree") {
        options.benchTreeItems = n;
      } else if (arg == "--bench-drive") {
        options.benchDriveItems = n;
      } else {
        options.benchDbenchSeconds = static_cast<unsigned>(n);
      }
    } else if (arg == "--bench-cases" && i + 1 < argc) {
      static const std::set<std::string> known{"ls", "find", "ops", "writes", "reads", "dbench", "rclone"};
      std::stringstream list(argv[++i]);
      // Names gather in a set, so repeated names and repeated --bench-cases options merge.
      // "ls,,find" is refused for its empty middle name, while "ls," passes because getline finds
      // nothing after the last comma. An empty list adds no name and so leaves the set as it was,
      // and an empty set means all cases.
      for (std::string name; std::getline(list, name, ',');) {
        if (!known.count(name)) {
          return usageError("not a case of the drive bench: " + name);
        }
        options.benchCases.insert(name);
      }
    } else if (arg == "--bench-writes" && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long long files = std::strtoull(argv[++i], &end, 10);
      if (*end != '\0' || files == 0 || files > 1000000ull) {
        return usageError(std::string("not a number of files: ") + argv[i]);
      }
      options.benchWrites = files;
    } else if (arg == "--restart") {
      restart = true;
    } else if (arg == "--ui") {
      ui = true;
    } else if (arg == "--names") {
      names = true;
    } else if (arg == "--stops" && i + 1 < argc) {
      char* end = nullptr;
      // Signed, unlike the other counts, so "-3" stays negative and is refused by n <= 0. The
      // upper bound makes the cast to int below lossless.
      const long n = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || n <= 0 || n > 100000) {
        return usageError(std::string("not a number of stops: ") + argv[i]);
      }
      stops = static_cast<int>(n);
    } else if (arg == "--bench") {
      options.bench = true;
    } else if (arg == "--build" && i + 1 < argc) {
      // Made absolute so that a relative folder still names the same place for a process that runs
      // in another working directory.
      options.buildDir = std::filesystem::absolute(argv[++i]);
    } else if (arg == "--tree" && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long long items = std::strtoull(argv[++i], &end, 10);
      // The lower bound also keeps 0 free to mean that no tree was asked for, which is how
      // treeItems is tested below.
      if (*end != '\0' || items < 2 || items > 100000000ull) {
        return usageError(std::string("not a number of items (2 or more): ") + argv[i]);
      }
      options.treeItems = items;
    } else if (arg == "--bench-mib" && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long long mib = std::strtoull(argv[++i], &end, 10);
      // The bound is 1048576 MiB, so the shift below gives at most 2^40 bytes and cannot overflow
      // 64 bits. The default of 256 corresponds to 268435456 bytes.
      if (*end != '\0' || mib == 0 || mib > (1u << 20)) {
        return usageError(std::string("not a size in MiB: ") + argv[i]);
      }
      options.benchBytes = mib << 20;
    } else {
      return usageError("unexpected argument: " + arg);
    }
  }
  // A peer that goes away mid-write must fail a step, not end the job.
  ::signal(SIGPIPE, SIG_IGN);
  // Each term counts as 0 or 1, so the sum is the number of roads asked for: --bench with --names
  // gives 2 and is refused. --engine is left out of the sum because it may go together with
  // --bench or --tree.
  if (restart + names + ui + options.bench + (options.treeItems > 0) + (stops > 0) > 1) {
    return usageError(
        "--restart, --names, --stops, --ui, --bench and --tree are different roads: choose one");
  }
  // Has to come before the choice of the drive road: the expression for drive does not look at ui,
  // so --ui alone would otherwise count as the drive road.
  if (ui) {
    if (engine || presentations > 0 || options.keepMounted) {
      return usageError("--ui is a road of its own");
    }
    return kiv::e2e::runUiRoad(options, std::cout);
  }
  // --tree is the engine's road.
  const bool drive = !engine && !restart && !names && stops == 0 && options.treeItems == 0;
  // Refused rather than ignored, so that a run such as --engine --folder does not seem to have
  // tested the plain folder.
  if (!drive && (presentations > 0 || options.keepMounted)) {
    return usageError("--folder, --mounted and --keep-mounted belong to the drive road");
  }
  if (presentations > 1) {
    return usageError("--folder and --mounted: choose one");
  }
  // Taken by a command line that names no other road, and by --bench without --engine; the road
  // finds the benchmark's settings in options.
  if (drive) {
    return kiv::e2e::runDriveRoad(options, std::cout);
  }
  if (stops > 0) {
    return kiv::e2e::runStopsRoad(options, stops, std::cout);
  }
  if (names) {
    return kiv::e2e::runNamesRoad(options, std::cout);
  }
  // What is left is --restart or the engine's road. The latter covers --engine, with or without
  // --bench, and --tree, which are told apart by the fields of options.
  return restart ? kiv::e2e::runRestartRoad(options, std::cout) : kiv::e2e::runMainJob(options, std::cout);
}
