// The project's main job: the real engine between kivfpd, the stand-in sync application with a
// local folder as its cloud and the stand-in extension, driven along the road of a user's files
// (list, open, create, modify, rename, delete, quit), one readable line per step; or, as a
// benchmark, the opening of a large file against a raw copy of the same bytes; or the listing of
// a large seeded tree with the engine's memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>

namespace kiv::e2e {

struct MainJobOptions {
  std::filesystem::path buildDir;  // holds platform/kivfpd, tarnel/fpetarnel and testing/kiv-*
  bool keep = false;               // keep the temporary HOME even when every step passed
  bool bench = false;              // the open-file benchmark instead of the road
  std::uint64_t benchBytes = 256ull << 20;
  std::uint64_t treeItems = 0;  // > 0: list a seeded tree of this many items instead of the road
  // How the drive road presents the domain: mounted where FUSE is usable, else a plain folder;
  // always the folder (driven by kivfinder); or only the mount (skipped where none can be made).
  enum class Presentation { Automatic, Folder, Mount } presentation = Presentation::Automatic;
  bool keepMounted = false;                // the drive road leaves kivfpd and the mount running
  std::uint64_t benchListItems = 10000;    // the drive bench's listed folders
  std::uint64_t benchTreeItems = 50000;    // the files of each of the drive bench's trees
  std::uint64_t benchDriveItems = 200000;  // the items of the drive bench's drive, at least
  std::uint64_t benchWrites = 2000;        // the drive bench's small files written through the mount
  unsigned benchDbenchSeconds = 10;        // each of the drive bench's dbench runs
  // The drive bench's cases to run (ls, find, ops, writes, reads, dbench, rclone); all when empty.
  std::set<std::string> benchCases;
};

// Runs the road (or the benchmark) in a fresh temporary HOME and returns the exit status: 0 when
// every step passed, 1 otherwise (the HOME is then kept and its path printed).
int runMainJob(const MainJobOptions& options, std::ostream& out);

}  // namespace kiv::e2e
