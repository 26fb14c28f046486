// The drive bench's figures: rounds of one case timed on the drive and on a plain folder in the same
// run, their spread (min, median, max), the machine's load while they ran, and the one line each
// case prints. Every ratio is the plain folder's time divided by the drive's time (for rates, the
// drive's rate divided by the folder's): 1.0 is as fast as a plain folder, less is slower.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kiv::e2e::bench {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point started);
// Seconds the call took.
double timed(const std::function<void()>& call);

// The one-minute load average of the machine.
double loadAverage();

// A case's values over its rounds.
struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
};
Spread spreadOf(std::vector<double> values);

// One case: the drive's and the plain folder's values of each round (seconds, or MiB/s when
// `rates`), and the load while each round ran.
struct Case {
  explicit Case(std::string what) : what(std::move(what)) {}

  std::string what;
  bool rates = false;
  std::vector<double> drive;
  std::vector<double> plain;
  std::vector<double> load;
  std::optional<double> target;  // the least ratio wanted, of the median
  std::string note;              // said after the figures

  // Records a round: the load now, then the two values.
  void add(double driveValue, double plainValue);
  std::vector<double> ratios() const;
};

// The line of a case: its rounds' spread on both sides, the ratios' spread, the target and the
// load.
void print(std::ostream& out, const Case& c);
// The header that says how to read the lines.
void printHeader(std::ostream& out, int rounds);

// Reads the file whole a MiB at a time, into a new file at `copy` when one is given; MiB per second.
// Fails the step unless `bytes` came. `opening` gets the seconds its open took (a fetch's).
double timedRead(const std::filesystem::path& from, std::uint64_t bytes,
                 const std::filesystem::path& copy = {}, double* opening = nullptr);

// The throughput dbench reported ("Throughput N MB/sec"), none when it printed none.
std::optional<double> dbenchThroughput(const std::string& output);

}  // namespace kiv::e2e::bench
