/*
 * Runs the item utilities against a domain registered in the fixture's constructor and compares
 * paths, statuses and thrown types with what is expected. The tests steer the framework through
 * fpctl: they place items, inject an error or choose the answer to a fetch, then call FpeUtils.
 * Whether a download was asked for is judged by counting recorded coordinated reads, not by
 * timing. The tests start with inode 7 on disk and inode 8 not, and later steps in a test build on
 * what earlier ones changed.
 */
#include "tarnel/fpe/drive/fpeutils.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "shared/logging/logcapture.h"
#include "tarnel/fpe/domain/fpedomain.h"
#include "tarnel/fpe/domain/fpedomaintestsupport.h"

namespace kiv {
namespace {

namespace fp = platform::fileprovider;
namespace fpctl = platform::fileprovider::control;
using namespace std::chrono_literals;
using test::failing;

constexpr char kIdentifier[] = "com.kiv.desktop.fpe";

// The item utilities against a registered domain with a downloaded and a dataless file.
class FpeUtilsTest : public test::FileProviderTest {
 protected:
  // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a constructor.
  // The items are placed under the same identifier as the domain, after its registration.
  FpeUtilsTest() : domain_(std::make_shared<FpeDomain>(exitSignal_)) {
    auto completion = std::make_shared<boost::promise<void>>();
    domain_->registerFpeInDefaultLocation("Kiv", kIdentifier, completion, true);
    EXPECT_FALSE(test::outcomeOf(completion));
    fpctl::setItem(kIdentifier, test::fileItem("7", "docs/here.txt", true));
    fpctl::setItem(kIdentifier, test::fileItem("8", "docs/cloud.txt", false));
  }

  boost::filesystem::path folder() const {
    return boost::filesystem::path((home_.home() / "Library" / "CloudStorage" / "Kiv").string());
  }

  // The count runs since the last clearRecordedCalls, so later checks in a test see the earlier
  // reads too.
  std::size_t coordinatedReads() {
    const auto calls = fpctl::recordedCalls();
    return static_cast<std::size_t>(std::count_if(
        calls.begin(), calls.end(), [](const auto& call) { return call.operation == "coordinateReading"; }));
  }

  // Declared before domain_, which is built with it: members are destroyed in reverse order, so
  // the signal is still there when the fixture releases the domain.
  ExitSignal exitSignal_;
  std::shared_ptr<FpeDomain> domain_;
  FpeUtils utils_;
};

TEST_F(FpeUtilsTest, PathsOfItemsAndOfTheRoot) {
  EXPECT_EQ(utils_.getMountPath(), folder().string());
  EXPECT_EQ(utils_.getPathForInode(7, 5000ms), (folder() / "docs" / "here.txt").string());

  // A broken connection to the daemon is told apart from other errors, which carry their code.
  struct Case {
    fp::Error error;
    bool invalidated;
  };
  for (const Case& c : {Case{{fp::kCocoaErrorDomain, 4097, "interrupted"}, true},
                        Case{{fp::kCocoaErrorDomain, 4099, "invalid"}, true},
                        Case{{fp::kCocoaErrorDomain, 4, "no such file"}, false}}) {
    SCOPED_TRACE(c.error.description);
    fpctl::inject(failing("getUserVisibleURL", c.error));
    try {
      utils_.getMountPath();
      ADD_FAILURE() << "no failure";
    } catch (const FpeConnectionInvalidatedException& e) {
      EXPECT_TRUE(c.invalidated);
      EXPECT_EQ(exceptionMessage(e), c.error.description);
      // getMountPath takes no inode, yet the exception names one: the root folder is looked up as
      // inode 2.
      EXPECT_EQ(*boost::get_error_info<exceptionInodeIdObject>(e), 2u);
    } catch (const FpeOperationFailedException& e) {
      EXPECT_FALSE(c.invalidated);
      EXPECT_EQ(exceptionMessage(e), c.error.description);
      ASSERT_TRUE(boost::get_error_info<errinfo_errno>(e));
      EXPECT_EQ(*boost::get_error_info<errinfo_errno>(e), 4);
    }
  }
  EXPECT_THROW(utils_.getPathForInode(99, 5000ms), FpeOperationFailedException);

  // Kept for the end, since path lookups fail once there is no current domain.
  FpeCommon::setDomain(nullptr);
  EXPECT_THROW(utils_.getMountPath(), FpeOperationManagerFailedException);
}

TEST_F(FpeUtilsTest, DownloadStatusOfFilesByInodeAndPath) {
  EXPECT_EQ(utils_.getOnDiskDownloadStatusForFile(InodeId(7), 5000ms), DownloadStatus::Current);
  EXPECT_EQ(utils_.getOnDiskDownloadStatusForFile(InodeId(8), 5000ms), DownloadStatus::NotDownloaded);
  // An unknown inode fails at the path lookup, before a status is read, so it throws instead of
  // giving Unknown.
  EXPECT_THROW(utils_.getOnDiskDownloadStatusForFile(InodeId(99), 5000ms), FpeOperationFailedException);

  test::LogCapture log;
  // A folder has no status; a path outside the domain cannot be read.
  EXPECT_EQ(utils_.getOnDiskDownloadStatusForFile(folder() / "docs"), DownloadStatus::NoStatus);
  EXPECT_EQ(
      utils_.getOnDiskDownloadStatusForFile(boost::filesystem::path(home_.home().string()) / "elsewhere"),
      DownloadStatus::Unknown);
  EXPECT_EQ(log.startingWith("Error getting DownloadStatus for file: ").size(), 1u);
  EXPECT_EQ(getOnDiskDownloadStatus(std::nullopt), DownloadStatus::Unknown);
  EXPECT_TRUE(log.contains("fileURL was unexpectedly nil"));
}

TEST_F(FpeUtilsTest, ReadFromSystemDownloadsOnlyWhatIsNotOnDisk) {
  fpctl::clearRecordedCalls();
  utils_.triggerReadFromSystem(InodeId(7), 5000ms);
  EXPECT_EQ(coordinatedReads(), 0u);

  utils_.triggerReadFromSystem(InodeId(8), 5000ms);
  EXPECT_EQ(coordinatedReads(), 1u);
  // The read has changed the state that was NotDownloaded before.
  EXPECT_EQ(utils_.getOnDiskDownloadStatusForFile(InodeId(8), 5000ms), DownloadStatus::Current);

  // A missing status (the root folder has none) is a failure, not a reason to read.
  EXPECT_THROW(utils_.triggerReadFromSystem(InodeId(2), 5000ms), FpeFileDownloadStatusErrorException);
  EXPECT_EQ(coordinatedReads(), 1u);

  // A new item is needed here, because item 8 is on disk by now and would return before any fetch
  // could fail.
  fpctl::setItem(kIdentifier, test::fileItem("10", "docs/far.txt", false));
  fpctl::setFetchAnswer(fpctl::FetchAnswer::Fail, fp::Error{fp::kFileProviderErrorDomain, -1004, "offline"});
  EXPECT_THROW(utils_.triggerReadFromSystem(InodeId(10), 5000ms), FpeOperationFailedException);
}

}  // namespace
}  // namespace kiv
