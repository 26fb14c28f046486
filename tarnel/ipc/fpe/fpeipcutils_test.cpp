/*
 * Checks which exception leaves a handler and which log record it leaves behind. `handler` runs a
 * failing body and translates the failure with a fixed line number; `thrower` builds such bodies
 * and `passesAs` tests the type of what comes out. The table test sends each row through these
 * helpers under its own LogCapture. The later tests cover an exception that is already translated,
 * a thrown int and a log level that suppresses the record.
 */
#include "tarnel/ipc/fpe/fpeipcutils.h"

#include <gtest/gtest.h>

#include <boost/thread/exceptions.hpp>
#include <functional>
#include <optional>

#include "fpe_tarnel_types.h"
#include "shared/logging/logcapture.h"
#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/cache/downloader.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanagerexceptions.h"
#include "tarnel/fpe/manager/localdatamanager/localdatamanagerexceptions.h"
#include "tarnel/ipc/ipcexception.h"
#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/runtime/exception/sqliteerror.h"

namespace kiv {
namespace {

using test::LogCapture;

// A handler body that fails with `fail` and translates like the receiver's handlers.
void handler(const std::function<void()>& fail, const std::string& name) {
  // The catch-all supplies the exception in flight that the translation needs, whatever type
  // `fail` throws.
  try {
    fail();
  } catch (...) {
    // 1234 is an arbitrary line that the table test looks for in the record, which shows that the
    // caller's line is used and not one from the translating unit.
    translateCurrentExceptionToIPCException(1234, name);
  }
}

// E must be default constructible. The message is attached so that the table test can find "detail
// text" in the record, and the inode 99 so that it can show that the id is not copied into the
// translated exception.
template <class E>
std::function<void()> thrower() {
  return [] { KIV_THROW(E() << exceptionExceptionMessage("detail text") << exceptionInodeIdObject(99)); };
}

// What leaves the handler when it is not an FpeOperationException: its type, checked by a catch.
using Passes = std::function<bool(const std::function<void()>&)>;
// True only if `run` throws an E or a type derived from it. The FpeOperationException clause comes
// first, so a translated failure counts as false even if E were one of its bases.
template <class E>
Passes passesAs() {
  return [](const std::function<void()>& run) {
    try {
      run();
    } catch (const FpeOperationException&) {
      return false;
    } catch (const E&) {
      return true;
    } catch (...) {
      return false;
    }
    // Reached when `run` returns normally, which also counts as a failure to pass the exception
    // on.
    return false;
  };
}

TEST(FpeIpcUtils, TranslatesEveryRowOfTheTable) {
  // A row with a code leaves `passes` empty, and calling an empty std::function would throw, so
  // the loop calls it only for rows without a code. `level` is dereferenced for each row and must
  // therefore be set.
  struct Row {
    const char* name;
    std::function<void()> fail;
    std::optional<FSErrorCode::type> code;  // none: the exception itself leaves the handler
    Passes passes;
    std::optional<logging::Level> level;  // none: no record
  };
  const auto info = logging::Level::info;
  const auto error = logging::Level::error;
  const Row rows[] = {
      {"NodeNotFoundException", thrower<NodeNotFoundException>(), FSErrorCode::ITEM_DOESNT_EXIST, {}, info},
      {"NotAFileException", thrower<NotAFileException>(), FSErrorCode::ITEM_CONFLICT, {}, info},
      {"CacheOutOfSpaceException",
       thrower<CacheOutOfSpaceException>(),
       FSErrorCode::HD_CAP_REACHED,
       {},
       info},
      {"NotAFolderException", thrower<NotAFolderException>(), FSErrorCode::NOT_A_FOLDER, {}, info},
      {"RequestIdNotFoundException",
       thrower<RequestIdNotFoundException>(),
       FSErrorCode::UNKNOWN_REQUEST_ID,
       {},
       info},
      {"VersionMismatchException", thrower<VersionMismatchException>(), FSErrorCode::ITEM_CONFLICT, {}, info},
      {"DirectoryNotEmptyException", thrower<DirectoryNotEmptyException>(), FSErrorCode::NOT_EMPTY, {}, info},
      {"ParentFolderNotFoundException",
       thrower<ParentFolderNotFoundException>(),
       FSErrorCode::NEW_PARENT_DOESNT_EXIST,
       {},
       info},
      {"FSTimeoutException", thrower<FSTimeoutException>(), FSErrorCode::FS_OPERATION_TIMEOUT, {}, info},
      {"ContentPathRefusedException",
       thrower<ContentPathRefusedException>(),
       FSErrorCode::UNSPECIFIED_ERROR,
       {},
       info},
      {"NodeMissingContentPathException",
       thrower<NodeMissingContentPathException>(),
       FSErrorCode::NEW_ITEM_NOT_FOUND_AND_MISSING_CONTENT,
       {},
       info},
      {"FpeCreationThatCanMergeWithPreviousNodeException",
       thrower<FpeCreationThatCanMergeWithPreviousNodeException>(),
       FSErrorCode::ITEM_EXISTS_RETRY_WITH_SHA1,
       {},
       info},
      {"FpeNormalizedChecksumUnavailableException",
       thrower<FpeNormalizedChecksumUnavailableException>(),
       FSErrorCode::SERVER_UNREACHABLE,
       {},
       info},
      // Thrown without a source location: the plain object matches as well.
      {"plain NotAFolderException",
       [] { throw NotAFolderException() << exceptionExceptionMessage("detail text"); },
       FSErrorCode::NOT_A_FOLDER,
       {},
       info},
      // Outside the table: the exception itself leaves, after an error record.
      {"CacheFileOperationFailedException", thrower<CacheFileOperationFailedException>(), std::nullopt,
       passesAs<CacheFileOperationFailedException>(), error},
      {"OfflineException", thrower<OfflineException>(), std::nullopt, passesAs<OfflineException>(), error},
      {"FSOperationException", [] { throw util::ipc::IpcFSException(FSErrorCode::NOT_EMPTY); }, std::nullopt,
       passesAs<FSOperationException>(), error},
      {"TarnelIsShuttingDownException", [] { throw TarnelIsShuttingDownException(); }, std::nullopt,
       passesAs<TarnelIsShuttingDownException>(), error},
      {"io::sqlite::error",
       [] { throw io::sqlite::error(11, "SQLite error: database disk image is malformed"); }, std::nullopt,
       passesAs<io::sqlite::error>(), error},
      {"thread interruption", [] { throw boost::thread_interrupted(); }, std::nullopt,
       passesAs<boost::thread_interrupted>(), error},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Created inside the loop, so the count of one record below belongs to this row alone.
    LogCapture log;
    const auto run = [&] { handler(row.fail, "itemDeleted"); };
    if (row.code) {
      // A try block and not EXPECT_THROW, because the fields of the caught exception are checked
      // too.
      try {
        run();
        ADD_FAILURE() << "nothing thrown";
      } catch (const FpeOperationException& e) {
        EXPECT_EQ(e.errorCode, *row.code);
        // The unset item and inode id show that only the code crosses over, although the source
        // exceptions built by `thrower` carry inode 99.
        EXPECT_FALSE(e.__isset.item);
        EXPECT_FALSE(e.__isset.itemInodeId);
      }
    } else {
      EXPECT_TRUE(row.passes(run));
    }
    const auto records = log.records();
    // ASSERT leaves the test at once, which keeps front() from being called on an empty list; the
    // remaining rows are then not run.
    ASSERT_EQ(records.size(), 1u);
    const auto& record = records.front();
    EXPECT_EQ(record.level, *row.level);
    EXPECT_EQ(record.file, "fpeipcutils");
    EXPECT_EQ(record.function, "itemDeleted");
    EXPECT_EQ(record.line, 1234);
    if (row.code) {
      // For NotAFileException this gives " throwing FpeOperationException with
      // code:ITEM_CONFLICT". `at` throws if a code in the table has no name.
      const std::string suffix = std::string(" throwing FpeOperationException with code:") +
                                 _FSErrorCode_VALUES_TO_NAMES.at(static_cast<int>(*row.code));
      // The strict comparison demands some text ahead of the suffix. It also runs first, so the
      // unsigned subtraction cannot wrap around on a short record.
      EXPECT_TRUE(record.text.size() > suffix.size() &&
                  record.text.compare(record.text.size() - suffix.size(), suffix.size(), suffix) == 0)
          << record.text;
      EXPECT_NE(record.text.find("detail text"), std::string::npos) << "the diagnostic text leads the record";
    } else {
      // A failure passed on unchanged must not be logged as if it had been replaced.
      EXPECT_EQ(record.text.find("throwing"), std::string::npos) << record.text;
    }
  }
}

// Spells the code name out as a literal, so this check does not depend on the name map that the
// translation itself reads.
TEST(FpeIpcUtils, DirectoryNotEmptyGivesNotEmptyEndingTheRecordWithTheCodeName) {
  LogCapture log;
  EXPECT_THROW(handler(thrower<DirectoryNotEmptyException>(), "itemDeleted"), FpeOperationException);
  ASSERT_EQ(log.records().size(), 1u);
  const std::string text = log.records().front().text;
  const std::string suffix = " throwing FpeOperationException with code:NOT_EMPTY";
  // Has to be an ASSERT: with a shorter text the subtraction below would wrap around and substr
  // would throw.
  ASSERT_GT(text.size(), suffix.size());
  EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
}

TEST(FpeIpcUtils, AnFpeOperationExceptionPassesUnchangedWithoutARecord) {
  LogCapture log;
  try {
    // The id 77 is the telltale: an exception rebuilt from its code alone would lose it, so
    // finding it set shows that the original came through.
    handler([] { throw util::ipc::IpcFpeException(FSErrorCode::ITEM_DOESNT_EXIST, 77); }, "getItem");
    ADD_FAILURE() << "nothing thrown";
  } catch (const FpeOperationException& e) {
    EXPECT_EQ(e.errorCode, FSErrorCode::ITEM_DOESNT_EXIST);
    EXPECT_TRUE(e.__isset.itemInodeId);
    EXPECT_EQ(e.itemInodeId, 77);
  }
  EXPECT_TRUE(log.records().empty());
}

// Each half has its own block, so the first capture is gone before the second one, with its higher
// level, is created.
TEST(FpeIpcUtils, UnknownThrownObjectsAndQuietLogsStillTranslate) {
  {
    LogCapture log;
    // An int has no message or attached data, so the whole record is the fixed text that Boost
    // gives for such objects.
    EXPECT_THROW(handler([] { throw 5; }, "getItem"), int);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records().front().text, "No diagnostic information available.");
  }
  {
    // A translated failure is logged at info, below this level, so no record may appear, yet the
    // code must still arrive. This guards against tying the throw to the logging branch.
    LogCapture log(logging::Level::warning);
    try {
      handler(thrower<NotAFileException>(), "getItem");
      ADD_FAILURE() << "nothing thrown";
    } catch (const FpeOperationException& e) {
      EXPECT_EQ(e.errorCode, FSErrorCode::ITEM_CONFLICT);
    }
    EXPECT_TRUE(log.records().empty());
  }
}

}  // namespace
}  // namespace kiv
