// The transfers window's batch progress per direction, kept steady while the sync application's
// counts jump (totals that only grow during a batch, completed counts that never go back, a grace
// period of awake time before a quiet batch is forgotten), and every progress, size and time text
// of the window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::ui {

// a − b, held at the ends of the 64-bit range instead of wrapping: the sync application's counts
// are not trusted to keep their differences in range.
std::int64_t saturatingSub(std::int64_t a, std::int64_t b);

// The displayed batch of one direction. `now` is awake time in seconds (see
// kp::clock::uptimeSeconds()); the caller passes it so that tests choose the time.
struct SmoothedTransferProgress {
  static constexpr double kGraceSeconds = 5.0;

  std::int64_t peakFileTotal = 0;
  std::int64_t peakByteTotal = 0;
  std::int64_t displayedFileTotal = 0;
  std::int64_t displayedFileCompleted = 0;
  std::int64_t displayedByteTotal = 0;
  std::int64_t displayedByteCompleted = 0;
  std::optional<double> idleObservedAwakeSeconds;

  bool hasDisplay() const { return displayedFileTotal > 0 || displayedByteTotal > 0; }
  bool isIncomplete() const {
    return (displayedFileTotal != 0 && displayedFileCompleted < displayedFileTotal) ||
           (displayedByteTotal != 0 && displayedByteCompleted < displayedByteTotal);
  }
  // Whether the idle mark is set and at least the grace period old.
  bool graceOver(double now) const {
    return idleObservedAwakeSeconds && now - *idleObservedAwakeSeconds >= kGraceSeconds;
  }
  void reset() { *this = SmoothedTransferProgress(); }

  // The direction has files listed or pending; the four counts of its batch.
  void activeStep(std::int64_t fileTotal, std::int64_t fileCompleted, std::int64_t byteTotal,
                  std::int64_t byteCompleted, double now);
  // The direction has nothing listed and nothing pending.
  void idleStep(double now);
};

// The footer bar's lines.
struct TransferFooterText {
  static std::string uploaded(const std::string& completed, const std::string& total,
                              const std::optional<std::string>& speed);
  static std::string downloaded(const std::string& completed, const std::string& total,
                                const std::optional<std::string>& speed);
};

// The texts of the rows and headers. Main thread only: the formatters are shared.
struct TransferTexts {
  // localizedString and localizedFormat, with each key looked up once: the window redraws every
  // row every second.
  static const std::string& text(std::string_view key, std::string_view comment);
  static std::string format(std::string_view key, std::string_view comment,
                            const std::vector<std::string>& arguments);

  // A byte count with all units and the unit written ("1.5 MB").
  static std::string bytes(std::int64_t count);
  // "Pending"-style size: the size alone when nothing is transferred yet, else "0.5 of 2 MB" with
  // both numbers in the total's unit.
  static std::string sizeText(std::int64_t bytesCompleted, std::int64_t size);
  // A file's remaining time: its share of the batch's remaining bytes applied to the batch's
  // remaining seconds; "Finishing…" once all its bytes are across, "Calculating…" when unknown.
  static std::string timeRemainingText(std::int64_t size, std::int64_t bytesCompleted,
                                       std::int64_t batchRemaining, std::int64_t seconds, bool offline);
  // The group header's value after "Time Remaining": "(Est 2 min, 5 sec)", "(Unknown)" offline, or
  // "Calculating…".
  static std::string timeRemainingValue(std::int64_t seconds, bool offline);
  static std::string timeRemainingLabel();

  static std::string uploadsTitle(const SmoothedTransferProgress& smoothing, std::size_t listed);
  static std::string downloadsTitle(const SmoothedTransferProgress& smoothing, std::size_t listed);
  static std::string unsuccessfulTitle(std::int64_t problemItemsCount);
};

}  // namespace kiv::ui
