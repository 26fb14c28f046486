/*
 * Maps the exception being handled to the error code that the extension gets.
 * translateCurrentException rethrows it to learn its type, and the matching catch clause passes a
 * code to throwWithCode, which logs and throws the replacement. Types without a clause are logged
 * and passed on. Every path ends in a throw, so control never returns to the handler.
 */
#include "tarnel/ipc/fpe/fpeipcutils.h"

#include <boost/exception/exception.hpp>
#include <exception>

#include "fpe_tarnel_types.h"
#include "shared/logging/log.h"
#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/cache/downloader.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanagerexceptions.h"
#include "tarnel/fpe/manager/localdatamanager/localdatamanagerexceptions.h"
#include "tarnel/ipc/ipcexception.h"
#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/nodename.h"
#include "tarnel/runtime/exception/exceptionreporting.h"

namespace kiv::fpeipcutils {
namespace {

// The records are written on the handler's behalf: its line and method, this unit's name.
constexpr const char* kLogFile = "fpeipcutils";

// Uses find, so a code without a name neither throws nor adds a map entry; its decimal number is
// logged in place of the name.
std::string codeName(FSErrorCode::type code) {
  const auto name = _FSErrorCode_VALUES_TO_NAMES.find(static_cast<int>(code));
  return name != _FSErrorCode_VALUES_TO_NAMES.end() ? std::string(name->second) : std::to_string(code);
}

// Must run inside a catch clause: the diagnostic text is read from the exception still being
// handled, before the new one replaces it. The level check avoids building that text when it would
// not be logged.
[[noreturn]] void throwWithCode(int line, const std::string& functionName, FSErrorCode::type code) {
  if (logging::isEnabled(logging::Level::info)) {
    logging::write(logging::Level::info, kLogFile, line, functionName.c_str(),
                   currentExceptionDiagnosticInformation() +
                       " throwing FpeOperationException with code:" + codeName(code));
  }
  throw util::ipc::IpcFpeException(code);
}

}  // namespace

void translateCurrentException(int line, const std::string& functionName) {
  try {
    // A bare throw with no exception in flight ends the process through std::terminate, hence the
    // rule to call this from a catch clause only.
    throw;
  } catch (const FpeOperationException&) {
    throw;
  } catch (const NodeNotFoundException&) {
    // What a clause throws is not caught by its sibling clauses, so the replacement cannot fall
    // into the catch-all below and be logged twice.
    throwWithCode(line, functionName, FSErrorCode::ITEM_DOESNT_EXIST);
  } catch (const NotAFileException&) {
    throwWithCode(line, functionName, FSErrorCode::ITEM_CONFLICT);
  } catch (const CacheOutOfSpaceException&) {
    throwWithCode(line, functionName, FSErrorCode::HD_CAP_REACHED);
  } catch (const InvalidNodeNameException&) {
    throwWithCode(line, functionName, FSErrorCode::ITEM_NAME_NOT_VALID);
  } catch (const NotAFolderException&) {
    throwWithCode(line, functionName, FSErrorCode::NOT_A_FOLDER);
  } catch (const RequestIdNotFoundException&) {
    throwWithCode(line, functionName, FSErrorCode::UNKNOWN_REQUEST_ID);
  } catch (const VersionMismatchException&) {
    throwWithCode(line, functionName, FSErrorCode::ITEM_CONFLICT);
  } catch (const DirectoryNotEmptyException&) {
    throwWithCode(line, functionName, FSErrorCode::NOT_EMPTY);
  } catch (const ParentFolderNotFoundException&) {
    throwWithCode(line, functionName, FSErrorCode::NEW_PARENT_DOESNT_EXIST);
  } catch (const FSTimeoutException&) {
    throwWithCode(line, functionName, FSErrorCode::FS_OPERATION_TIMEOUT);
  } catch (const ContentPathRefusedException&) {
    // This code tells the extension nothing about the cause; the log record does.
    throwWithCode(line, functionName, FSErrorCode::UNSPECIFIED_ERROR);
  } catch (const NodeMissingContentPathException&) {
    throwWithCode(line, functionName, FSErrorCode::NEW_ITEM_NOT_FOUND_AND_MISSING_CONTENT);
  } catch (const FpeCreationThatCanMergeWithPreviousNodeException&) {
    throwWithCode(line, functionName, FSErrorCode::ITEM_EXISTS_RETRY_WITH_SHA1);
  } catch (const FpeNormalizedChecksumUnavailableException&) {
    throwWithCode(line, functionName, FSErrorCode::SERVER_UNREACHABLE);
  } catch (...) {
    if (logging::isEnabled(logging::Level::error)) {
      logging::write(logging::Level::error, kLogFile, line, functionName.c_str(),
                     currentExceptionDiagnosticInformation());
    }
    // Rethrows the same object with its own type, so callers can still catch it by that type.
    throw;
  }
}

}  // namespace kiv::fpeipcutils
