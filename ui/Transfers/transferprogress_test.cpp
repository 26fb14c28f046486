/*
 * Checks the smoothing of batch counts and the exact wording of the transfer texts. The smoothing
 * tests drive a progress object through active and idle steps with made-up times, so no clock is
 * involved, and look at the displayed counts after chosen steps. The text tests compare whole
 * English strings, so they depend on the localized lookup giving the English text for each key.
 * Extreme 64-bit values run through both halves.
 */
#include "ui/Transfers/transferprogress.h"

#include <gtest/gtest.h>

#include <limits>

namespace kiv::ui {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(TransferSmoothingTest, FilesLeavingTheQueueKeepCountingAsDone) {
  SmoothedTransferProgress s;
  const std::int64_t totals[] = {10, 10, 8};
  // In the third step two finished files have left the queue: 8 − 4 = 4 remain, and of the peak of
  // 10 that makes 6 done, though the raw count is still 4.
  const std::int64_t completed[] = {2, 4, 4};
  const std::int64_t shown[] = {2, 4, 6};
  for (int i = 0; i < 3; ++i) {
    s.activeStep(totals[i], completed[i], 0, 0, 100.0 + i);
    EXPECT_EQ(s.displayedFileTotal, 10) << i;
    EXPECT_EQ(s.displayedFileCompleted, shown[i]) << i;
  }
}

TEST(TransferSmoothingTest, TotalsGrowCompletedNeverGoesBackZeroLeavesAsIs) {
  SmoothedTransferProgress s;
  s.activeStep(1, 0, 100, 60, 0);
  // The remainder is 200 − 70 = 130, so 70 is shown against the larger total.
  s.activeStep(1, 0, 200, 70, 1);  // new bytes joined
  EXPECT_EQ(s.displayedByteTotal, 200);
  EXPECT_EQ(s.displayedByteCompleted, 70);
  // The remainder of 190 would give 10; the 70 already shown wins.
  s.activeStep(1, 0, 200, 10, 2);  // a count that went back
  EXPECT_EQ(s.displayedByteCompleted, 70);
  s.activeStep(0, 0, 0, 0, 3);  // totals of zero while files are listed
  EXPECT_EQ(s.displayedByteTotal, 200);
  EXPECT_EQ(s.displayedByteCompleted, 70);
  EXPECT_EQ(s.displayedFileTotal, 1);
}

TEST(TransferSmoothingTest, GraceOfFiveAwakeSeconds) {
  // Resumed within the grace: the counts go on.
  SmoothedTransferProgress s;
  s.activeStep(1, 0, 100, 90, 10);
  // Sets the idle mark at 11, so the next idle step, at 15.9, is 4.9 seconds into the grace
  // period.
  s.idleStep(11);
  s.idleStep(15.9);
  EXPECT_EQ(s.displayedByteCompleted, 90);
  // At 4.95 seconds the batch is still remembered, and resuming clears the mark, so the next quiet
  // spell gets a full grace period.
  s.activeStep(1, 0, 100, 95, 15.95);
  EXPECT_EQ(s.displayedByteCompleted, 95);
  EXPECT_FALSE(s.idleObservedAwakeSeconds);

  // Idle past the grace: dropped at the first step after it.
  s.idleStep(20);
  s.idleStep(24.99);
  EXPECT_TRUE(s.hasDisplay());
  // Exactly 5 seconds after the mark set at 20: the limit itself counts as over, while 4.99
  // seconds did not.
  s.idleStep(25);
  EXPECT_FALSE(s.hasDisplay());

  // Resumed after the grace without an idle step in between: starts from zero.
  SmoothedTransferProgress later;
  later.activeStep(2, 1, 100, 90, 0);
  later.idleStep(1);
  // The mark is from 1, so 5 seconds have passed and the old batch goes before the new counts are
  // taken in. Otherwise the byte total would stay at the old peak of 100.
  later.activeStep(4, 0, 50, 0, 6);
  EXPECT_EQ(later.displayedByteTotal, 50);
  EXPECT_EQ(later.displayedByteCompleted, 0);
  EXPECT_EQ(later.displayedFileTotal, 4);

  // A complete batch is dropped at the first idle step.
  SmoothedTransferProgress done;
  done.activeStep(1, 1, 100, 100, 0);
  done.idleStep(0.1);
  EXPECT_FALSE(done.hasDisplay());
}

TEST(TransferSmoothingTest, CountsAtTheEndsOfTheRangeSaturate) {
  EXPECT_EQ(saturatingSub(kMax, -1), kMax);
  EXPECT_EQ(saturatingSub(kMin, 1), kMin);
  EXPECT_EQ(saturatingSub(5, 7), -2);
  SmoothedTransferProgress s;
  // The true difference does not fit in 64 bits and is held at the maximum, so everything remains
  // and nothing is done.
  s.activeStep(kMax, kMin, kMax, kMin, 0);
  EXPECT_EQ(s.displayedFileTotal, kMax);
  EXPECT_EQ(s.displayedFileCompleted, 0);
  // The byte pair reports far more completed than its total of 1; the negative remainder is raised
  // to zero, which makes the whole peak count as done.
  s.activeStep(kMax, kMax, 1, kMax, 1);
  EXPECT_EQ(s.displayedFileCompleted, kMax);
  EXPECT_EQ(s.displayedByteCompleted, kMax);
  EXPECT_FALSE(s.isIncomplete());
}

TEST(TransferTextsTest, FooterAndGroupTexts) {
  EXPECT_EQ(TransferFooterText::uploaded("1.5 MB", "2 MB", "300 KB"), "Uploaded 1.5 MB of 2 MB (300 KB/s)");
  EXPECT_EQ(TransferFooterText::uploaded("1.5 MB", "2 MB", std::nullopt), "Uploaded 1.5 MB of 2 MB");
  EXPECT_EQ(TransferFooterText::downloaded("0 bytes", "1 KB", "5 KB"), "Downloaded 0 bytes of 1 KB (5 KB/s)");
  EXPECT_EQ(TransferFooterText::downloaded("1 KB", "1 KB", std::nullopt), "Downloaded 1 KB of 1 KB");

  // An object that has taken no step has no file total, so its titles use the listed count.
  SmoothedTransferProgress none;
  SmoothedTransferProgress batch;
  batch.activeStep(10, 4, 0, 0, 0);
  EXPECT_EQ(TransferTexts::uploadsTitle(none, 3), "Uploads (3)");
  EXPECT_EQ(TransferTexts::uploadsTitle(batch, 3), "Uploads (4 of 10 complete)");
  EXPECT_EQ(TransferTexts::downloadsTitle(none, 0), "Downloads");
  EXPECT_EQ(TransferTexts::downloadsTitle(none, 2), "Downloads (2)");
  EXPECT_EQ(TransferTexts::downloadsTitle(batch, 0), "Downloads (4 of 10 complete)");
  EXPECT_EQ(TransferTexts::unsuccessfulTitle(1234), "Unsuccessful Transfers (1,234)");
}

TEST(TransferTextsTest, SizeTimeAndHeaderTexts) {
  // The rows cover missing and negative sizes, a start with nothing transferred, a completed part
  // too small to show in the total's unit (1500 bytes of 2 MB reads as 0), a count above the size,
  // and the largest value.
  const struct {
    std::int64_t done, size;
    const char* text;
  } sizes[] = {
      {0, 0, "0 bytes"},
      {5, 0, "0 bytes"},
      {0, -4, "0 bytes"},
      {0, 2000000, "2 MB"},
      {1500, 2000000, "0 of 2 MB"},
      {1500000, 2000000, "1.5 of 2 MB"},
      {9000, 2000, "2 of 2 KB"},
      {10, 999, "10 of 999 bytes"},
      {kMax, kMax, "9,223.37 of 9,223.37 PB"},
  };
  for (const auto& c : sizes) {
    EXPECT_EQ(TransferTexts::sizeText(c.done, c.size), c.text) << c.done << " of " << c.size;
  }
  // All units again after a one-unit size text.
  EXPECT_EQ(TransferTexts::bytes(1500000), "1.5 MB");

  // In the last row the bytes left saturate at the maximum, which equals the batch's remainder, so
  // the share is 1 and the full 100 seconds are shown.
  const struct {
    std::int64_t size, done, batch, seconds;
    bool offline;
    const char* text;
  } times[] = {
      {100, 100, 1000, 60, false, "Finishing…"},
      {100, 150, 0, 0, true, "Finishing…"},
      {100, 50, 1000, 100, false, "5 sec"},        // 50 of 1000 bytes left: a twentieth of the time
      {100, 99, 1000000, 10, false, "1 sec"},      // rounds to 0: at least one second
      {1000, 0, 500, 7200, false, "2 hr"},         // more than the batch: the whole batch time
      {100, 50, 0, 100, false, "Calculating…"},    // no batch bytes left
      {100, 50, 1000, 0, false, "Calculating…"},   // no estimate yet
      {100, 50, 1000, 100, true, "Calculating…"},  // offline
      {kMax, kMin, kMax, 100, false, "1 min, 40 sec"},
  };
  for (const auto& c : times) {
    EXPECT_EQ(TransferTexts::timeRemainingText(c.size, c.done, c.batch, c.seconds, c.offline), c.text)
        << c.size << " " << c.done << " " << c.batch << " " << c.seconds;
  }

  // The 5 seconds are dropped because only two units are written, and the hours pass 24 without
  // turning into a day.
  EXPECT_EQ(TransferTexts::timeRemainingValue(28 * 3600 + 23 * 60 + 5, false), "(Est 28 hr, 23 min)");
  EXPECT_EQ(TransferTexts::timeRemainingValue(0, false), "Calculating…");
  EXPECT_EQ(TransferTexts::timeRemainingValue(-5, false), "Calculating…");
  // A usable estimate of 60 seconds is given, yet offline decides the text.
  EXPECT_EQ(TransferTexts::timeRemainingValue(60, true), "(Unknown)");
  EXPECT_EQ(TransferTexts::timeRemainingLabel(), "Time Remaining");
}

}  // namespace
}  // namespace kiv::ui
