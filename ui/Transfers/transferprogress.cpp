/*
 * Smooths the raw counts of a transfer batch and writes the texts that show them. A caller feeds
 * one progress object per direction with active or idle steps; each active step passes the file
 * and byte counts separately through the same smoothing, and idle steps decide when the batch is
 * forgotten. The title functions then read the displayed counts, while sizes and times are
 * formatted from numbers passed in directly. Wording goes through a cache of localized strings,
 * and byte counts through one shared formatter whose settings must be put back after a change.
 */
#include "ui/Transfers/transferprogress.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "platform/foundation/formatters.h"
#include "shared/mac/localizedformat.h"
#include "ui/Model/localizedstrings.h"

namespace kiv::ui {

namespace kf = kiv::platform;

namespace {

// Zero is written as a number.
kf::ByteCountFormatter& byteCountFormatter() {
  // Built on first use and then shared, so a setting changed by one caller stays in force for the
  // next.
  static kf::ByteCountFormatter formatter = [] {
    kf::ByteCountFormatter made;
    made.setAllowsNonnumericFormatting(false);
    return made;
  }();
  return formatter;
}

// Writes at most the two largest units, with hours as the top one: 28 hours, 23 minutes and 5
// seconds come out as "28 hr, 23 min".
const kf::DateComponentsFormatter& timeRemainingFormatter() {
  static const kf::DateComponentsFormatter formatter(kf::DateComponentsFormatter::kHour |
                                                         kf::DateComponentsFormatter::kMinute |
                                                         kf::DateComponentsFormatter::kSecond,
                                                     2);
  return formatter;
}

// Unlike the formatter for group headers, this one has days, so 28 hours are split into a day and
// 4 hours.
const kf::DateComponentsFormatter& fileTimeRemainingFormatter() {
  static const kf::DateComponentsFormatter formatter(
      kf::DateComponentsFormatter::kDay | kf::DateComponentsFormatter::kHour |
          kf::DateComponentsFormatter::kMinute | kf::DateComponentsFormatter::kSecond,
      2);
  return formatter;
}

std::string calculating() {
  return TransferTexts::text("Calculating…", "Shown while the time remaining of a transfer is not known yet");
}

// One smoothing pair: a total that only grows and a completed count derived from what remains.
void smoothPair(std::int64_t total, std::int64_t completed, std::int64_t& peak, std::int64_t& displayedTotal,
                std::int64_t& displayedCompleted) {
  // A total of zero or less carries no news: what is displayed stays, and only a reset clears it.
  if (total <= 0) {
    return;
  }
  peak = std::max(peak, total);
  displayedTotal = peak;
  // Finished files may leave the queue and lower both counts, so progress is measured from what
  // remains. With a peak of 10, a total of 8 and 4 completed, 4 remain and 10 − 4 = 6 are shown as
  // done.
  const std::int64_t remaining = std::max<std::int64_t>(saturatingSub(total, completed), 0);
  // The inner maximum keeps the count from going back; the outer minimum keeps it within the
  // total.
  displayedCompleted = std::min(peak, std::max(saturatingSub(peak, remaining), displayedCompleted));
}

}  // namespace

const std::string& TransferTexts::text(std::string_view key, std::string_view comment) {
  // Allocated once and not destroyed, so returned references hold until the process ends;
  // inserting into a map does not move its other entries. The transparent comparator lets a
  // string_view be looked up without building a string.
  static auto* texts = new std::map<std::string, std::string, std::less<>>;
  auto it = texts->find(key);
  if (it == texts->end()) {
    // The key alone identifies an entry: the comment of the first call is the one used, and a text
    // once fetched is not fetched again.
    it = texts->emplace(std::string(key), localizedString(key, comment)).first;
  }
  return it->second;
}

std::string TransferTexts::format(std::string_view key, std::string_view comment,
                                  const std::vector<std::string>& arguments) {
  return formatLocalized(text(key, comment), arguments);
}

std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  if (__builtin_sub_overflow(a, b, &result)) {
    // Subtracting a negative number can only overflow upwards, and subtracting a positive one only
    // downwards, so the sign of b picks the end.
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return result;
}

void SmoothedTransferProgress::activeStep(std::int64_t fileTotal, std::int64_t fileCompleted,
                                          std::int64_t byteTotal, std::int64_t byteCompleted, double now) {
  // Must come before the mark is cleared, since the grace test reads it. It covers a batch that
  // starts after the grace period with no idle step in between; without it the old peaks would
  // carry over into the new batch.
  if (hasDisplay() && graceOver(now)) {
    reset();
  }
  idleObservedAwakeSeconds.reset();
  smoothPair(fileTotal, fileCompleted, peakFileTotal, displayedFileTotal, displayedFileCompleted);
  smoothPair(byteTotal, byteCompleted, peakByteTotal, displayedByteTotal, displayedByteCompleted);
}

void SmoothedTransferProgress::idleStep(double now) {
  if (!hasDisplay()) {
    idleObservedAwakeSeconds.reset();
    return;
  }
  // Only the first idle step of a quiet spell sets the mark; moving it at each step would keep the
  // grace period from ending.
  if (!idleObservedAwakeSeconds) {
    idleObservedAwakeSeconds = now;
  }
  // A batch shown as complete has nothing to resume and goes at once; an incomplete one waits out
  // the grace period.
  if (!isIncomplete() || graceOver(now)) {
    reset();
  }
}

std::string TransferFooterText::uploaded(const std::string& completed, const std::string& total,
                                         const std::optional<std::string>& speed) {
  if (speed) {
    return TransferTexts::format("Uploaded %@ of %@ (%@/s)",
                                 "Footer of the transfers window: bytes uploaded and speed",
                                 {completed, total, *speed});
  }
  return TransferTexts::format("Uploaded %@ of %@", "Footer of the transfers window: bytes uploaded",
                               {completed, total});
}

std::string TransferFooterText::downloaded(const std::string& completed, const std::string& total,
                                           const std::optional<std::string>& speed) {
  if (speed) {
    return TransferTexts::format("Downloaded %@ of %@ (%@/s)",
                                 "Footer of the transfers window: bytes downloaded and speed",
                                 {completed, total, *speed});
  }
  return TransferTexts::format("Downloaded %@ of %@", "Footer of the transfers window: bytes downloaded",
                               {completed, total});
}

std::string TransferTexts::bytes(std::int64_t count) {
  return byteCountFormatter().string(count);
}

std::string TransferTexts::sizeText(std::int64_t bytesCompleted, std::int64_t size) {
  auto& formatter = byteCountFormatter();
  // With nothing transferred or no size there is a single number, and a negative size is written
  // as zero.
  if (size < 1 || bytesCompleted < 1) {
    return formatter.string(size < 1 ? 0 : size);
  }
  // The total picks the unit, in steps of 1000, and both numbers use it: 1,500,000 of 2,000,000
  // bytes reads "1.5 of 2 MB".
  std::uint32_t unit = kf::ByteCountFormatter::kPB;
  if (size < 1000) {
    unit = kf::ByteCountFormatter::kBytes;
  } else if (size < 1000000) {
    unit = kf::ByteCountFormatter::kKB;
  } else if (size < 1000000000) {
    unit = kf::ByteCountFormatter::kMB;
  } else if (size < 1000000000000) {
    unit = kf::ByteCountFormatter::kGB;
  } else if (size < 1000000000000000) {
    unit = kf::ByteCountFormatter::kTB;
  }
  // From here until all units are allowed again the shared formatter is narrowed. An early return
  // in between would leave later byte texts stuck in this unit or without one.
  formatter.setAllowedUnits(unit);
  formatter.setIncludesUnit(false);
  // Capped at the size, so 9000 of 2000 bytes reads "2 of 2 KB".
  const std::string completed = formatter.string(std::min(size, bytesCompleted));
  formatter.setIncludesUnit(true);
  const std::string total = formatter.string(size);
  formatter.setAllowedUnits(kf::ByteCountFormatter::kAll);
  return TransferTexts::format("%@ of %@", "Size of a transfer: completed of total", {completed, total});
}

std::string TransferTexts::timeRemainingText(std::int64_t size, std::int64_t bytesCompleted,
                                             std::int64_t batchRemaining, std::int64_t seconds,
                                             bool offline) {
  const std::int64_t left = saturatingSub(size, bytesCompleted);
  // Tested before the offline flag, so a file with all its bytes across says so even when offline.
  // A completed count above the size ends here too.
  if (left < 1) {
    return TransferTexts::text("Finishing…", "Shown when all bytes of a transfer are across");
  }
  // The positive batch count also guards the division below.
  if (batchRemaining > 0 && seconds > 0 && !offline) {
    const double share =
        static_cast<double>(std::min(left, batchRemaining)) / static_cast<double>(batchRemaining);
    // With 50 bytes left of the batch's 1000 and 100 seconds to go, the share is 0.05 and the
    // estimate 5 seconds. Capping the file's bytes at the batch's keeps the share at 1 or less,
    // and the floor of 1 avoids showing zero seconds.
    const double estimate = std::max(std::round(static_cast<double>(seconds) * share), 1.0);
    if (auto text = fileTimeRemainingFormatter().string(estimate)) {
      return *text;
    }
  }
  return calculating();
}

std::string TransferTexts::timeRemainingValue(std::int64_t seconds, bool offline) {
  // Offline wins over an estimate, even a positive one.
  if (offline) {
    return TransferTexts::text("(Unknown)", "Time remaining of a transfer group while offline");
  }
  if (seconds > 0) {
    if (auto text = timeRemainingFormatter().string(static_cast<double>(seconds))) {
      return TransferTexts::format("(Est %@)", "Estimated time remaining of a transfer group", {*text});
    }
  }
  return calculating();
}

std::string TransferTexts::timeRemainingLabel() {
  return TransferTexts::text("Time Remaining", "Header of the time remaining of a transfer group");
}

std::string TransferTexts::uploadsTitle(const SmoothedTransferProgress& smoothing, std::size_t listed) {
  // Without a displayed file total the title falls back to the number of rows listed; with one,
  // the smoothed counts are used and `listed` is ignored.
  if (smoothing.displayedFileTotal < 1) {
    return TransferTexts::format("Uploads (%@)", "Title of the uploads group: number of uploads",
                                 {kf::formatGroupedInteger(static_cast<std::int64_t>(listed))});
  }
  return TransferTexts::format("Uploads (%@ of %@ complete)",
                               "Title of the uploads group: files completed of total",
                               {kf::formatGroupedInteger(smoothing.displayedFileCompleted),
                                kf::formatGroupedInteger(smoothing.displayedFileTotal)});
}

std::string TransferTexts::downloadsTitle(const SmoothedTransferProgress& smoothing, std::size_t listed) {
  if (smoothing.displayedFileTotal < 1) {
    // An empty downloads group shows its bare name, whereas the uploads title would show a zero.
    if (listed == 0) {
      return TransferTexts::text("Downloads", "Title of the downloads group");
    }
    return TransferTexts::format("Downloads (%@)", "Title of the downloads group: number of downloads",
                                 {kf::formatGroupedInteger(static_cast<std::int64_t>(listed))});
  }
  return TransferTexts::format("Downloads (%@ of %@ complete)",
                               "Title of the downloads group: files completed of total",
                               {kf::formatGroupedInteger(smoothing.displayedFileCompleted),
                                kf::formatGroupedInteger(smoothing.displayedFileTotal)});
}

std::string TransferTexts::unsuccessfulTitle(std::int64_t problemItemsCount) {
  return TransferTexts::format("Unsuccessful Transfers (%@)", "Title of the unsuccessful transfers group",
                               {kf::formatGroupedInteger(problemItemsCount)});
}

}  // namespace kiv::ui
