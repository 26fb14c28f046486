// kiv-mainjob: the project's main job (see mainjob.h); `kiv-mainjob --help` for its options.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "testing/e2e/mainjob.h"
#include "testing/e2e/namesroad.h"
#include "testing/e2e/restartroad.h"
#include "testing/e2e/stopsroad.h"

namespace {

constexpr const char* kUsage =
    "usage: kiv-mainjob [--build DIR] [--keep] [--bench [--bench-mib N] | --tree N | --restart |\n"
    "                   --names | --stops N]\n"
    "Runs the engine fpetarnel between kivfpd, kiv-syncpeer (its cloud a local folder) and\n"
    "kiv-fpepeer (the extension) in a temporary HOME, and follows the road of a user's files:\n"
    "list, open, create, modify, rename, delete, quit. One line per step; exit status 0 when\n"
    "every step passed. On a failure the temporary HOME stays with every log.\n"
    "  --build DIR     the build folder (default: the one this program lies in)\n"
    "  --keep          keep the temporary HOME even when every step passed\n"
    "  --bench         open a large not-yet-local file instead, against a raw copy of it\n"
    "  --bench-mib N   the size of that file in MiB (256)\n"
    "  --tree N        a cloud of N items in nested folders instead, listed folder by folder\n"
    "                  through the extension's enumeration, then a file at the bottom opened;\n"
    "                  prints items per second and the engine's resident memory\n"
    "  --restart       the restart road instead: the engine stopped and started again on the same\n"
    "                  HOME and cloud (readiness order, stored events resent, a kill mid-download)\n"
    "  --names         the names road instead: names the peers cannot read, or too long, given by\n"
    "                  the extension and refused; an unreadable name in a stored event dropped at\n"
    "                  the next start\n"
    "  --stops N       the stops road instead: the engine started and stopped N times while kivfpd\n"
    "                  answers late; each stop ends with status 0 and a complete log\n";

int usageError(const std::string& what) {
  std::cerr << "kiv-mainjob: " << what << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kiv::e2e::MainJobOptions options;
  bool restart = false;
  bool names = false;
  int stops = 0;
  std::error_code ec;
  // The program lies in <build>/testing.
  options.buildDir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--keep") {
      options.keep = true;
    } else if (arg == "--restart") {
      restart = true;
    } else if (arg == "--names") {
      names = true;
    } else if (arg == "--stops" && i + 1 < argc) {
      char* end = nullptr;
      const long n = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || n <= 0 || n > 100000) {
        return usageError(std::string("not a number of stops: ") + argv[i]);
      }
      stops = static_cast<int>(n);
    } else if (arg == "--bench") {
      options.bench = true;
    } else if (arg == "--build" && i + 1 < argc) {
      options.buildDir = std::filesystem::absolute(argv[++i]);
    } else if (arg == "--tree" && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long long items = std::strtoull(argv[++i], &end, 10);
      if (*end != '\0' || items < 2 || items > 100000000ull) {
        return usageError(std::string("not a number of items (2 or more): ") + argv[i]);
      }
      options.treeItems = items;
    } else if (arg == "--bench-mib" && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long long mib = std::strtoull(argv[++i], &end, 10);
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
  if (restart + names + options.bench + (options.treeItems > 0) + (stops > 0) > 1) {
    return usageError("--restart, --names, --stops, --bench and --tree are different roads: choose one");
  }
  if (stops > 0) {
    return kiv::e2e::runStopsRoad(options, stops, std::cout);
  }
  if (names) {
    return kiv::e2e::runNamesRoad(options, std::cout);
  }
  return restart ? kiv::e2e::runRestartRoad(options, std::cout) : kiv::e2e::runMainJob(options, std::cout);
}
