/*
 * Turns timed rounds into the printed result lines. Case::add keeps a round's two values beside
 * the load at that moment; print reduces each series with spreadOf and holds the median of the
 * per-round ratios against the target. timedRead and dbenchThroughput yield rates rather than
 * seconds, so a case filled from them needs `rates` set before its ratios are taken, or they come
 * out inverted.
 */
#include "testing/e2e/drivebenchfigures.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <regex>
#include <sstream>

#include "platform/foundation/uniquefd.h"
#include "testing/e2e/road.h"

namespace kiv::e2e::bench {

namespace fs = std::filesystem;

double secondsSince(Clock::time_point started) {
  return std::chrono::duration<double>(Clock::now() - started).count();
}

double timed(const std::function<void()>& call) {
  const auto started = Clock::now();
  call();
  return secondsSince(started);
}

double loadAverage() {
  std::ifstream in("/proc/loadavg");
  // Where the file cannot be read the load stays 0 and the round still counts.
  double load = 0;
  in >> load;
  return load;
}

// Taken by value, so sorting leaves the caller's rounds in order. An even count gives the upper
// middle value: {1, 2, 3, 4} has median 3. No values give three zeros.
Spread spreadOf(std::vector<double> values) {
  if (values.empty()) {
    return {};
  }
  std::sort(values.begin(), values.end());
  return Spread{values.front(), values[values.size() / 2], values.back()};
}

void Case::add(double driveValue, double plainValue) {
  load.push_back(loadAverage());
  drive.push_back(driveValue);
  plain.push_back(plainValue);
}

// Pairs values by index, so both sides of a ratio come from one round. Plain 2 s and drive 4 s
// give 0.5; as rates, drive 50 and plain 100 give 0.5 too.
std::vector<double> Case::ratios() const {
  std::vector<double> result;
  for (std::size_t i = 0; i < drive.size() && i < plain.size(); ++i) {
    result.push_back(rates ? drive[i] / plain[i] : plain[i] / drive[i]);
  }
  return result;
}

namespace {

std::string shown(const Spread& s, bool rates) {
  std::ostringstream text;
  if (rates) {
    text << std::fixed << std::setprecision(1) << s.min << " / " << s.median << " / " << s.max << " MiB/s";
  } else {
    // The largest value picks one unit for all three figures: a maximum of 0.05 prints as 50.00
    // ms, one of 0.1 as 0.100 s.
    const bool small = s.max < 0.1;
    text << std::fixed << std::setprecision(small ? 2 : 3) << (small ? s.min * 1e3 : s.min) << " / "
         << (small ? s.median * 1e3 : s.median) << " / " << (small ? s.max * 1e3 : s.max)
         << (small ? " ms" : " s");
  }
  return text.str();
}

}  // namespace

void print(std::ostream& out, const Case& c) {
  const Spread ratio = spreadOf(c.ratios());
  const Spread load = spreadOf(c.load);
  out << "bench: " << c.what << ": drive " << shown(spreadOf(c.drive), c.rates) << ", plain folder "
      << shown(spreadOf(c.plain), c.rates) << "; ratio " << std::fixed << std::setprecision(3) << ratio.min
      << " / " << ratio.median << " / " << ratio.max;
  if (c.target) {
    // The unrounded median is compared: 0.4996 prints as 0.500 yet misses a target of 0.50.
    out << " (target: median >= " << std::setprecision(2) << *c.target
        << (ratio.median >= *c.target ? ", met" : ", NOT met") << ")";
  } else {
    out << " (no target)";
  }
  out << "; load " << std::setprecision(1) << load.min << "-" << load.max;
  if (!c.note.empty()) {
    out << "; " << c.note;
  }
  out << "\n";
}

void printHeader(std::ostream& out, int rounds) {
  out << "bench: each line gives min / median / max of " << rounds
      << " rounds, the drive (through the mount) and a plain folder in the same run; the ratio is the "
         "plain folder's time divided by the drive's (for rates: the drive's rate divided by the "
         "folder's), so 1.0 is as fast as a plain folder and less is slower; load is the one-minute load "
         "average while the rounds ran\n";
}

double timedRead(const fs::path& from, std::uint64_t bytes, const fs::path& copy, double* opening) {
  ::sync();
  // Started after the sync, so flushing earlier writes is not counted. The time covers both opens,
  // the reads and the writes to the copy.
  const auto started = Clock::now();
  platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  // Taken before the copy is opened, so it holds the source's open alone.
  if (opening) {
    *opening = secondsSince(started);
  }
  platform::UniqueFd out;
  if (!copy.empty()) {
    out.reset(::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  }
  if (in.get() < 0 || (!copy.empty() && out.get() < 0)) {
    fail("cannot open " + (in.get() < 0 ? from : copy).string() + ": " + std::strerror(errno));
  }
  std::string buffer(1 << 20, '\0');
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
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
    if (out.get() >= 0 &&
        !platform::writeAll(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      fail("cannot write " + copy.string() + ": " + std::strerror(errno));
    }
  }
  const double seconds = secondsSince(started);
  // The rate is computed from `bytes`, so another length would make it wrong.
  if (total != bytes) {
    fail("read " + std::to_string(total) + " bytes of " + std::to_string(bytes) + " from " + from.string());
  }
  return static_cast<double>(bytes) / (1 << 20) / seconds;
}

std::optional<double> dbenchThroughput(const std::string& output) {
  // Static, so the pattern is compiled once, on the first call.
  static const std::regex throughput(R"(Throughput ([0-9.]+) MB/sec)");
  std::smatch match;
  if (!std::regex_search(output, match, throughput)) {
    return std::nullopt;
  }
  return std::strtod(match[1].str().c_str(), nullptr);
}

}  // namespace kiv::e2e::bench
