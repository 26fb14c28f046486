// What the sync application receives for each kind of handler failure, and the record written
// on the handler's behalf.
#include "tarnel/ipc/ipcutils.h"

#include <gtest/gtest.h>
#include <boost/thread/exceptions.hpp>
#include <functional>
#include <optional>

#include "fpe_tarnel_types.h"
#include "shared/logging/logcapture.h"
#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/cache/downloader.h"
#include "tarnel/cache/filenotdownloadedexception.h"
#include "tarnel/fpe/drive/fpeoperationtimeoutexception.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanagerexceptions.h"
#include "tarnel/ipc/ipcexception.h"
#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/runtime/exception/sqliteerror.h"
#include "tarnel_types.h"

namespace kiv {
namespace {

using logging::Level;

// Passed instead of __LINE__, so that a record bearing 4242 can only have taken it from the
// handler's arguments.
constexpr int kCallerLine = 4242;

// What left the handler: the code of an FSOperationException, or the name of the exception
// that passed unchanged.
struct Outcome {
  // Set when an FSOperationException left; empty when another exception passed through, which
  // `passedThrough` then names.
  std::optional<FSErrorCode::type> code;
  std::string passedThrough;
};

// Plays a handler. The inner catch clause gives the translation a current exception to work on;
// the outer clauses record what it throws in turn. A type that has no clause here escapes and
// fails the test, so a further kind that passes unchanged needs a clause of its own.
Outcome runHandler(const std::function<void()>& raise, bool flag) {
  try {
    try {
      raise();
    } catch (...) {
      translateCurrentExceptionToIPCException(kCallerLine, "getItemMetadataByInode", flag);
    }
  } catch (const FSOperationException& e) {
    return {e.errorCode, ""};
  } catch (const OfflineException&) {
    return {std::nullopt, "OfflineException"};
  } catch (const FpeOperationException&) {
    return {std::nullopt, "FpeOperationException"};
  } catch (const TarnelIsShuttingDownException&) {
    return {std::nullopt, "TarnelIsShuttingDownException"};
  } catch (const io::sqlite::error&) {
    return {std::nullopt, "sqlite error"};
  } catch (const boost::thread_interrupted&) {
    // boost::thread_interrupted has no base class, so a std::exception clause would miss it.
    return {std::nullopt, "thread_interrupted"};
  }
  // Reached only when `raise` comes back without throwing, because the translation is
  // [[noreturn]].
  ADD_FAILURE() << "the translation returned";
  return {};
}

// Gives a function that throws E when it is called, not while the table is being built. The
// attached message is looked for in the record by the second test.
template <typename E>
std::function<void()> engineThrow() {
  return
      [] { KIV_THROW(E() << exceptionExceptionMessage("detail for the log") << exceptionInodeIdObject(77)); };
}

TEST(TranslateCurrentExceptionToIPCException, MapsEveryKindOfFailureAsTheSyncApplicationExpectsIt) {
  struct Row {
    std::string name;
    std::function<void()> raise;
    bool flag;
    std::optional<FSErrorCode::type> code;  // none: passes unchanged
    // The name runHandler gives the exception; empty in rows that expect a code.
    std::string passedThrough;
    std::optional<Level> level;  // none: no record
  };
  const auto own = [] { throw util::ipc::IpcFSException(FSErrorCode::ITEM_NOT_READY); };
  // Rows that differ only in `flag` show where it counts: ITEM_NOT_READY comes out either way,
  // while OfflineException passes with false and turns into UNSPECIFIED_ERROR with true.
  // FpeCreationThatCanMerge runs with true to show that a mapped exception keeps its own code. The
  // extension channel's FpeOperationException is not mapped on this channel, so it passes
  // unchanged although it carries a code.
  const std::vector<Row> rows = {
      {"own FSOperationException", own, false, FSErrorCode::ITEM_NOT_READY, "", std::nullopt},
      {"own FSOperationException, flag", own, true, FSErrorCode::ITEM_NOT_READY, "", std::nullopt},
      {"NodeNotFound", engineThrow<NodeNotFoundException>(), false, FSErrorCode::ITEM_DOESNT_EXIST, "",
       Level::info},
      {"NotAFile", engineThrow<NotAFileException>(), false, FSErrorCode::ITEM_CONFLICT, "", Level::info},
      {"CacheFileHasDirtyData", engineThrow<CacheFileHasDirtyDataException>(), false,
       FSErrorCode::ITEM_CONFLICT, "", Level::info},
      {"CacheFileOperationFailed", engineThrow<CacheFileOperationFailedException>(), false,
       FSErrorCode::ITEM_NOT_READY, "", Level::info},
      {"CacheOutOfSpace", engineThrow<CacheOutOfSpaceException>(), false, FSErrorCode::HD_CAP_REACHED, "",
       Level::info},
      {"NotAFolder", engineThrow<NotAFolderException>(), false, FSErrorCode::NOT_A_FOLDER, "", Level::info},
      {"RequestIdNotFound", engineThrow<RequestIdNotFoundException>(), false, FSErrorCode::UNKNOWN_REQUEST_ID,
       "", Level::info},
      {"VersionMismatch", engineThrow<VersionMismatchException>(), false, FSErrorCode::ITEM_CONFLICT, "",
       Level::info},
      {"FileNotDownloaded", engineThrow<FileNotDownloadedException>(), false,
       FSErrorCode::CACHE_FILE_NOT_FOUND, "", Level::info},
      {"FpeOperationTimeout", engineThrow<FpeOperationTimeoutException>(), false,
       FSErrorCode::FPE_OPERATION_TIMEOUT, "", Level::info},
      {"FpeCreationThatCanMerge", engineThrow<FpeCreationThatCanMergeWithPreviousNodeException>(), true,
       FSErrorCode::ITEM_EXISTS_RETRY_WITH_SHA1, "", Level::info},
      {"Offline", engineThrow<OfflineException>(), false, std::nullopt, "OfflineException", Level::error},
      {"Offline, flag", engineThrow<OfflineException>(), true, FSErrorCode::UNSPECIFIED_ERROR, "",
       Level::error},
      {"FpeOperationException", [] { throw util::ipc::IpcFpeException(FSErrorCode::ITEM_DOESNT_EXIST); },
       false, std::nullopt, "FpeOperationException", Level::error},
      {"TarnelIsShuttingDown", [] { throw TarnelIsShuttingDownException(); }, false, std::nullopt,
       "TarnelIsShuttingDownException", Level::error},
      {"sqlite error", [] { throw io::sqlite::error(5, "database is locked"); }, false, std::nullopt,
       "sqlite error", Level::error},
      {"thread interruption", [] { throw boost::thread_interrupted(); }, false, std::nullopt,
       "thread_interrupted", Level::error},
      {"thread interruption, flag", [] { throw boost::thread_interrupted(); }, true,
       FSErrorCode::UNSPECIFIED_ERROR, "", Level::error},
  };

  for (const Row& row : rows) {
    // The rows share these checks, so the name is what tells which row failed.
    SCOPED_TRACE(row.name);
    // A capture per row, so that the count below takes in this row's records alone.
    kiv::test::LogCapture log;
    const Outcome outcome = runHandler(row.raise, row.flag);
    EXPECT_EQ(outcome.code, row.code);
    EXPECT_EQ(outcome.passedThrough, row.passedThrough);

    const auto records = log.records();
    if (!row.level) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    // ASSERT rather than EXPECT, since records[0] must not be read from an empty list; a failure
    // here ends the whole test.
    ASSERT_EQ(records.size(), 1u);
    const auto& record = records[0];
    EXPECT_EQ(record.level, *row.level);
    // The file is the translation's own, while line and function are the handler's. The fuzz
    // target picks records by this same file name.
    EXPECT_EQ(record.file, "ipcutils");
    EXPECT_EQ(record.line, kCallerLine);
    EXPECT_EQ(record.function, "getItemMetadataByInode");
    // The suffix belongs only to a translated failure: OfflineException with the flag ends in
    // "code:UNSPECIFIED_ERROR"; without the flag the suffix must be absent, as no
    // FSOperationException leaves.
    const std::string suffix = " throwing FSException with code:";
    if (row.code) {
      const std::string name = _FSErrorCode_VALUES_TO_NAMES.at(*row.code);
      EXPECT_TRUE(record.text.ends_with(suffix + name)) << record.text;
    } else {
      EXPECT_EQ(record.text.find(suffix), std::string::npos) << record.text;
    }
  }
}

TEST(TranslateCurrentExceptionToIPCException, RecordsCarryTheDiagnosticTextOfTheFailure) {
  kiv::test::LogCapture log;
  runHandler(engineThrow<NodeNotFoundException>(), false);
  runHandler([] { throw boost::thread_interrupted(); }, true);
  const auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].text.find("NodeNotFoundException"), std::string::npos) << records[0].text;
  EXPECT_NE(records[0].text.find("detail for the log"), std::string::npos) << records[0].text;
  // An interruption carries no message or type details, so the text is fixed and can be compared
  // whole.
  EXPECT_EQ(records[1].text,
            "No diagnostic information available. throwing FSException with code:UNSPECIFIED_ERROR");
}

TEST(TranslateCurrentExceptionToIPCException, TranslatesTheSameWhenTheLogLevelHidesTheRecord) {
  // A mapped exception is logged at info, which a capture at warning keeps out; the code must not
  // depend on that.
  kiv::test::LogCapture log(Level::warning);
  EXPECT_EQ(runHandler(engineThrow<NotAFolderException>(), false).code, FSErrorCode::NOT_A_FOLDER);
  EXPECT_TRUE(log.records().empty());
}

}  // namespace
}  // namespace kiv
