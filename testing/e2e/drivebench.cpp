#include "testing/e2e/drivebench.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/fileprovider/control.h"
#include "platform/fileprovider/fuse/presentation.h"
#include "testing/e2e/drivecommands.h"
#include "testing/e2e/driveroad.h"
#include "testing/e2e/road.h"

namespace kiv::e2e {

namespace {

namespace fs = std::filesystem;
namespace fpctl = platform::fileprovider::control;
using Clock = std::chrono::steady_clock;

constexpr const char* kBenchFile = "bench.bin";
constexpr const char* kListed = "Many";
constexpr const char* kWritten = "Written";
constexpr double kReadTarget = 0.5;
constexpr int kListingRounds = 3;
constexpr int kReadRounds = 3;

double secondsSince(Clock::time_point started) {
  return std::chrono::duration<double>(Clock::now() - started).count();
}

std::string rate(double mibPerSecond) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << mibPerSecond << " MiB/s";
  return text.str();
}

// Reads the file whole, a MiB at a time, into a buffer of `out` when one is given (a copy);
// returns MiB per second, and in `opening` the seconds its open took. Fails unless `bytes` came.
double timedRead(const fs::path& from, std::uint64_t bytes, const fs::path& out = {},
                 double* opening = nullptr) {
  ::sync();
  const auto started = Clock::now();
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (opening) {
    *opening = secondsSince(started);
  }
  const int to = out.empty() ? -1 : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::unique_ptr<const int, void (*)(const int*)> closeIn(&in, [](const int* fd) { ::close(*fd); });
  std::unique_ptr<const int, void (*)(const int*)> closeOut(&to, [](const int* fd) {
    if (*fd >= 0) {
      ::close(*fd);
    }
  });
  if (in < 0 || (!out.empty() && to < 0)) {
    fail("cannot open " + (in < 0 ? from : out).string() + ": " + std::strerror(errno));
  }
  std::vector<char> buffer(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      fail("cannot read " + from.string() + ": " + std::strerror(errno));
    }
    if (n == 0) {
      break;
    }
    total += static_cast<std::uint64_t>(n);
    for (ssize_t done = 0; to >= 0 && done < n;) {
      const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno != EINTR) {
        fail("cannot write " + out.string());
      }
      done += w < 0 ? 0 : w;
    }
  }
  const double seconds = secondsSince(started);
  if (total != bytes) {
    fail("read " + std::to_string(total) + " bytes of " + std::to_string(bytes));
  }
  return static_cast<double>(bytes) / (1 << 20) / seconds;
}

class DriveBench : public Road {
 public:
  using Road::Road;

  int run() {
    return Road::run(
        "main job, the drive's benchmarks through the mount: kivfpd with the extension module "
        "in kivfpext, the engine fpetarnel, kiv-syncpeer (cloud: a local folder)",
        "drive bench");
  }

 private:
  bool travel() override {
    const std::uint64_t bytes = options_.benchBytes;
    const std::uint64_t items = options_.benchListItems;
    writeWhole(work_.cloud() / kBenchFile, noise(bytes, 11));
    fs::create_directories(work_.cloud() / kListed);
    for (std::uint64_t i = 0; i < items; ++i) {
      writeWhole(work_.cloud() / kListed / ("file" + std::to_string(i) + ".txt"), std::to_string(i));
    }
    fpctl::registerProvider(kEngineApplication, options_.buildDir / "kivfileprovider.appex");
    std::vector<double> raw, first, reread, materialized;
    double mounted = 1e9, plain = 1e9;
    double writing = 0, uploading = 0;
    std::uint64_t peakBefore = 0, peakAfter = 0;
    bool ran = step("kivfpd started", [&] { return startDaemon(); }) &&
               step("engine started and ready",
                    [&] { return startEngineUntilServing(work_.logs() / "kiv-syncpeer"); }) &&
               step("the drive is mounted", [&] { return mount(); }) &&
               step("listed the drive", [&] { return awaitListed(); });
    // Rounds of the reads, the file evicted again between them; each round's ratios are taken
    // against its own baseline, and the median decides, so that one round a busy machine stalls
    // does not. A first round is not counted: the first use of that much memory after a while can
    // take seconds on a virtual machine, whichever side comes upon it.
    for (int round = 0; ran && round <= kReadRounds; ++round) {
      ran = readRound(round, raw, first, reread, materialized);
      if (ran && round == 0) {
        raw.clear();
        first.clear();
        reread.clear();
        materialized.clear();
      }
    }
    ran = ran &&
          step("$ ls -l " + std::string(kListed) + " through the mount, best of " +
                   std::to_string(kListingRounds),
               [&] { return timedListing(commands_->onDrive(kListed), mounted); }) &&
          step("$ ls -l of a plain folder of as many files, best of " + std::to_string(kListingRounds),
               [&] { return timedListing((work_.cloud() / kListed).string(), plain); }) &&
          writeSmallFiles(writing, uploading) && writeLargeFile(peakBefore, peakAfter) && step("quit", [&] {
            quitSyncApplication(work_.logs() / "kiv-syncpeer-ctl");
            return "the engine exited with status 0";
          });
    fs::remove(work_.cloud() / kBenchFile);
    if (ran) {
      std::ostringstream mib;
      mib << bytes / (1 << 20) << " MiB";
      rounds("first read of " + mib.str() + " not yet local", "through the mount", first,
             "raw copy from cloud/", raw);
      rounds("re-read through the mount", "through the mount", reread, "the materialized copy itself",
             materialized);
      out_ << "bench: ls -l of " << items << " items " << std::fixed << std::setprecision(1) << mounted * 1e3
           << " ms against a plain folder " << plain * 1e3 << " ms: ratio " << std::setprecision(2)
           << plain / mounted << " (no target)\n";
      const double files = static_cast<double>(options_.benchWrites);
      out_ << "bench: " << options_.benchWrites << " small files written through the mount: " << std::fixed
           << std::setprecision(1) << files / writing << " files/s written, " << files / uploading
           << " files/s in cloud/ (" << uploading << " s until the last, no target)\n";
      out_ << "bench: a file of " << mib.str()
           << " written through the mount and closed: kivfpd's peak memory " << mebibytes(peakBefore << 10)
           << " before, " << mebibytes(peakAfter << 10) << " after (no target)\n";
    }
    return ran;
  }

  // One round of the reads of the large file: a raw copy of it from cloud/, its first read
  // through the mount (not local: evicted again after the first round), its bytes, a re-read
  // through the mount and a read of the materialized copy itself.
  bool readRound(int round, std::vector<double>& raw, std::vector<double>& first, std::vector<double>& reread,
                 std::vector<double>& materialized) {
    const std::uint64_t bytes = options_.benchBytes;
    const std::string of = round == 0
                               ? std::string(", warm-up round, not counted")
                               : ", round " + std::to_string(round) + " of " + std::to_string(kReadRounds);
    return (round == 0 || step("$ kivfinder evict " + std::string(kBenchFile),
                               [&] {
                                 commands_->finder({"evict", kBenchFile});
                                 std::error_code ec;
                                 if (fs::file_size(backing_ / kBenchFile, ec) != 0 || ec) {
                                   fail("the materialized copy is still there");
                                 }
                                 return "no longer local";
                               })) &&
           step("raw copy of " + std::string(kBenchFile) + " from cloud/" + of,
                [&] {
                  raw.push_back(timedRead(work_.cloud() / kBenchFile, bytes, work_.root() / "raw-copy.bin"));
                  fs::remove(work_.root() / "raw-copy.bin");
                  return rate(raw.back());
                }) &&
           step("first read of " + std::string(kBenchFile) + " through the mount, not yet local" + of,
                [&] {
                  double opening = 0;
                  first.push_back(timedRead(drive_ / kBenchFile, bytes, {}, &opening));
                  const double reading = static_cast<double>(bytes) / (1 << 20) / first.back() - opening;
                  std::ostringstream parts;
                  parts << std::fixed << std::setprecision(0)
                        << " (the open, which fetches: " << opening * 1e3
                        << " ms; the reads: " << reading * 1e3 << " ms)";
                  return rate(first.back()) + parts.str();
                }) &&
           step("its bytes",
                [&] {
                  if (const auto at = firstDifference(drive_ / kBenchFile, work_.cloud() / kBenchFile)) {
                    fail("the drive's file differs from the cloud's in the MiB at " + std::to_string(*at));
                  }
                  return "equal the cloud's";
                }) &&
           step("re-read through the mount" + of,
                [&] {
                  reread.push_back(timedRead(drive_ / kBenchFile, bytes));
                  return rate(reread.back());
                }) &&
           step("read of the materialized copy itself" + of, [&] {
             materialized.push_back(timedRead(backing_ / kBenchFile, bytes));
             return rate(materialized.back());
           });
  }

  // The rounds' rates and their ratios' spread; the median is held against the target.
  void rounds(const std::string& what, const std::string& mineName, const std::vector<double>& mine,
              const std::string& baseName, const std::vector<double>& base) {
    std::vector<double> ratios;
    out_ << "bench: " << what << ", " << mine.size() << " rounds after a warm-up: " << mineName << std::fixed
         << std::setprecision(1);
    for (std::size_t i = 0; i < mine.size(); ++i) {
      out_ << " " << mine[i];
      ratios.push_back(mine[i] / base[i]);
    }
    out_ << " MiB/s, " << baseName;
    for (const double b : base) {
      out_ << " " << b;
    }
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios[ratios.size() / 2];
    out_ << " MiB/s: ratio min " << std::setprecision(2) << ratios.front() << ", median " << median
         << ", max " << ratios.back() << " (target: median >= " << kReadTarget
         << (median >= kReadTarget ? ", met" : ", NOT met") << ")\n";
  }

  std::string mount() {
    for (const auto& state : fpctl::domains()) {
      if (state.owner == kEngineApplication) {
        drive_ = state.folder;
        backing_ = platform::fileprovider::fuse::backingFolder(state.domain.identifier);
      }
    }
    if (drive_.empty() || !mountedAt(drive_)) {
      fail("the engine's domain is not mounted" + tailOf(kivfpdProcess_->errorPath()));
    }
    commands_ = std::make_unique<DriveCommands>(options_.buildDir, drive_, work_.logs());
    return drive_.string();
  }

  std::string awaitListed() {
    std::size_t listed = 0;
    const bool all = eventually(
        [&] {
          try {
            const auto root = commands_->longListing("");
            if (!root.count(kListed)) {
              return false;
            }
            listed = commands_->longListing(kListed).size();
            return root.count(kBenchFile) && root.at(kBenchFile) == options_.benchBytes &&
                   listed == options_.benchListItems;
          } catch (const StepFailure&) {
            return false;  // a folder the engine has not announced yet
          }
        },
        kStepTimeout * 4, std::chrono::milliseconds(200));
    if (!all) {
      fail(std::to_string(listed) + " of " + std::to_string(options_.benchListItems) + " items listed in " +
           kListed);
    }
    return std::string(kBenchFile) + " and " + std::to_string(listed) + " items in " + kListed;
  }

  // A program writing many small files into the drive, as a shell loop does; `writing` is how long
  // the loop took, `uploading` how long until cloud/ held every file with its bytes.
  bool writeSmallFiles(double& writing, double& uploading) {
    const std::string files = std::to_string(options_.benchWrites);
    Clock::time_point started;
    return step("$ mkdir " + std::string(kWritten),
                [&] {
                  commands_->must("mkdir", {commands_->onDrive(kWritten)});
                  if (!eventually([&] { return fs::is_directory(work_.cloud() / kWritten); })) {
                    fail("cloud/" + std::string(kWritten) + " never came");
                  }
                  return "cloud/" + std::string(kWritten) + " is a folder";
                }) &&
           step("$ for i in $(seq " + files + "); do echo $i > " + kWritten + "/f$i; done",
                [&] {
                  started = Clock::now();
                  commands_->must("sh", {"-c", "cd \"$1\" && for i in $(seq \"$2\"); do echo $i > f$i; done",
                                         "sh", commands_->onDrive(kWritten), files});
                  writing = secondsSince(started);
                  std::ostringstream text;
                  text << std::fixed << std::setprecision(2) << writing << " s";
                  return text.str();
                }) &&
           step("every file in cloud/" + std::string(kWritten), [&] {
             std::uint64_t next = 1;  // the files before it are in cloud/ with their bytes
             const auto arrived = [&] {
               for (; next <= options_.benchWrites; ++next) {
                 const auto bytes = readIfThere(work_.cloud() / kWritten / ("f" + std::to_string(next)));
                 if (bytes != std::to_string(next) + "\n") {
                   return false;
                 }
               }
               return true;
             };
             const auto timeout =
                 std::chrono::milliseconds(kStepTimeout) + std::chrono::seconds(options_.benchWrites);
             if (!eventually(arrived, std::chrono::duration_cast<std::chrono::milliseconds>(timeout),
                             std::chrono::milliseconds(50))) {
               fail(std::to_string(next - 1) + " of " + files + " files in cloud/ in time");
             }
             uploading = secondsSince(started);
             std::ostringstream text;
             text << files << " files, " << std::fixed << std::setprecision(2) << uploading
                  << " s after the first write";
             return text.str();
           });
  }

  // A large file written through the mount, as a copy does: what kivfpd holds of it when it is
  // closed shows in its peak resident memory (KiB, before and after).
  bool writeLargeFile(std::uint64_t& peakBefore, std::uint64_t& peakAfter) {
    const std::string name = std::string(kWritten) + "/large.bin";
    return step("$ cp " + std::string(kBenchFile) + " " + name + ": kivfpd's peak memory", [&] {
      peakBefore = peakKib(kivfpdProcess_->pid());
      commands_->must("cp", {(work_.cloud() / kBenchFile).string(), commands_->onDrive(name)});
      const fs::path copy = work_.cloud() / name;
      if (!eventually(
              [&] {
                std::error_code ec;
                return fs::file_size(copy, ec) == options_.benchBytes &&
                       !firstDifference(copy, work_.cloud() / kBenchFile);
              },
              kStepTimeout * 4)) {
        fail("cloud/" + name + " never held the copy's bytes");
      }
      peakAfter = peakKib(kivfpdProcess_->pid());
      fs::remove(copy);
      return "in cloud/; kivfpd's peak resident memory " + mebibytes(peakBefore << 10) + " before, " +
             mebibytes(peakAfter << 10) + " after";
    });
  }

  static std::uint64_t peakKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) {
        return std::stoull(line.substr(6));
      }
    }
    return 0;
  }

  static std::string mebibytes(std::uint64_t bytes) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << static_cast<double>(bytes) / (1 << 20) << " MiB";
    return text.str();
  }

  std::string timedListing(const std::string& folder, double& best) {
    for (int round = 0; round < kListingRounds; ++round) {
      const auto started = Clock::now();
      const auto ran = commands_->run("ls", {"-l", folder});
      best = std::min(best, secondsSince(started));
      if (ran.status != 0 || static_cast<std::uint64_t>(std::count(ran.out.begin(), ran.out.end(), '\n')) !=
                                 options_.benchListItems + 1) {
        fail("ls -l " + folder + " ended with " + std::to_string(ran.status) + ": " + ran.err);
      }
    }
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << best * 1e3 << " ms";
    return text.str();
  }

  fs::path drive_;
  fs::path backing_;
  std::unique_ptr<DriveCommands> commands_;
};

}  // namespace

int runDriveBench(const MainJobOptions& options, std::ostream& out, bool mounted, const std::string& why) {
  if (!mounted) {
    out << "drive bench skipped: it measures the mount, and FUSE is not used here (" << why << ")\n";
    return kSkipped;
  }
  return DriveBench(options, out).run();
}

}  // namespace kiv::e2e
