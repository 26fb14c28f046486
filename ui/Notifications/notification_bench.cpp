// Measures the sync application's notification handler under a burst of problem-file reports:
// 1,000 reports within one second (each one name) become one grouped notification. Prints the
// time per call on the request thread (hand-off to the main thread), the time per report on the
// main thread (debounce, group, timer restart), and, for scale, one delivered notification
// written to the spool.
//
//   notification_bench [reports per burst, default 1000] [rounds, default 7]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "ui/Notifications/notificationtestsupport.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int reports = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  kiv::ui::test::NotificationHarness h;
  double bestCall = std::numeric_limits<double>::max();
  double bestMain = std::numeric_limits<double>::max();
  double bestDelivery = std::numeric_limits<double>::max();
  for (int round = 0; round < rounds; ++round) {
    h.clear();
    // The reports arrive spread over just under a second of the manager's clock.
    const double step = 0.999 / reports;
    double calls = 0;
    double main = 0;
    for (int i = 0; i < reports; ++i) {
      const kiv::ui::NotificationData data{{"count", "1"}, {"0", "file-" + std::to_string(i) + ".txt"}};
      auto start = Clock::now();
      h.manager->showNotification(0, data);
      calls += seconds(start);
      start = Clock::now();
      h.scheduler->drain();
      main += seconds(start);
      h.scheduler->advance(step);
    }
    auto start = Clock::now();
    h.scheduler->advance(1.0);
    const double delivery = seconds(start);
    const auto delivered = h.delivered();
    const std::string expected = std::to_string(reports) + " items could not be updated.";
    if (delivered.size() != 1 || delivered[0].content.body != expected) {
      std::fprintf(stderr, "round %d: %zu notifications instead of one grouped one\n", round,
                   delivered.size());
      return 1;
    }
    bestCall = std::min(bestCall, calls / reports);
    bestMain = std::min(bestMain, main / reports);
    bestDelivery = std::min(bestDelivery, delivery);
  }
  std::printf("%d reports -> 1 notification; best of %d rounds:\n", reports, rounds);
  std::printf("  showNotification on the request thread: %.3f us per call\n", bestCall * 1e6);
  std::printf("  catalogue and group on the main thread: %.3f us per report\n", bestMain * 1e6);
  std::printf("  the grouped notification delivered to the spool: %.1f us\n", bestDelivery * 1e6);
  return 0;
}
