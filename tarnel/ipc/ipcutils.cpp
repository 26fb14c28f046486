/*
 * Turns the exception a handler has just caught into an error code that can be sent over IPC.
 * translateCurrentException rethrows the current exception to sort it by type, and throwWithCode
 * logs it and throws an IpcFSException with the chosen code in its place. It must be called from
 * inside a catch block, since a bare throw with no current exception ends the process. No path
 * returns normally: the caller always leaves with an exception.
 */
#include "tarnel/ipc/ipcutils.h"

#include "shared/logging/log.h"
#include "tarnel/cache/cacheexceptions.h"
#include "tarnel/cache/downloader.h"
#include "tarnel/cache/filenotdownloadedexception.h"
#include "tarnel/fpe/drive/fpeoperationtimeoutexception.h"
#include "tarnel/fpe/manager/localdatamanager/fpe/fpelocaldatamanagerexceptions.h"
#include "tarnel/ipc/ipcexception.h"
#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/nodename.h"
#include "tarnel/runtime/exception/exceptionreporting.h"
#include "tarnel_types.h"

namespace kiv::ipcutils {
namespace {

// The records are written on the handler's behalf: its line and function, this unit's name.
constexpr const char* kLogFile = "ipcutils";

// A code without a generated name is given as its number, so the log line can be written for any
// value.
std::string codeName(FSErrorCode::type code) {
  const auto name = _FSErrorCode_VALUES_TO_NAMES.find(static_cast<int>(code));
  return name != _FSErrorCode_VALUES_TO_NAMES.end() ? std::string(name->second) : std::to_string(code);
}

[[noreturn]] void throwWithCode(logging::Level level, int line, const std::string& functionName,
                                FSErrorCode::type code) {
  // The caught exception is still the current one here, because this runs inside its catch block,
  // so the record describes the original cause. The level decides only whether that text is built
  // and logged; the throw below happens either way.
  if (logging::isEnabled(level)) {
    logging::write(
        level, kLogFile, line, functionName.c_str(),
        currentExceptionDiagnosticInformation() + " throwing FSException with code:" + codeName(code));
  }
  throw util::ipc::IpcFSException(code);
}

}  // namespace

void translateCurrentException(int line, const std::string& functionName, bool unspecifiedOnUnknown) {
  using logging::Level;
  try {
    throw;
  } catch (const FSOperationException&) {
    // Passes through unchanged and unlogged.
    throw;
  } catch (const NodeNotFoundException&) {
    // The first matching handler wins, so a handler for a derived type has to stand before one for
    // its base. What a handler throws is not caught by its siblings, so the new exception does not
    // end up in the catch-all below.
    throwWithCode(Level::info, line, functionName, FSErrorCode::ITEM_DOESNT_EXIST);
  } catch (const NotAFileException&) {
    throwWithCode(Level::info, line, functionName, FSErrorCode::ITEM_CONFLICT);
  } catch (const CacheFileHasDirtyDataException&) {
    throwWithCode(Level::info, line, functionName, FSErrorCode::ITEM_CONFLICT);
  } catch (const RemoteDataRangeNotValidException&) {
    // Bytes that cannot be the file's: the sender's view of the item is not ours, and sending the
    // same range again cannot succeed.
    throwWithCode(Level::info, line, functionName, FSErrorCode::ITEM_CONFLICT);
  } catch (const CacheFileOperationFailedException&) {
    throwWithCode(Level::info, line, functionName, FSErrorCode::ITEM_NOT_READY);
  } catch (const CacheOutOfSpaceException&) {
    throwWithCode(Level::info, line, functionName, FSErrorCode::HD_CAP_REACHED);
  } catch (const InvalidNodeNameException&) {
    throwWithCode(Level::info, line, functionName, FSErrorCode::ITEM_NAME_NOT_VALID);
  } catch (const NotAFolderException&) {
    throwWithCode(Level::info, line, functionName, FSErrorCode::NOT_A_FOLDER);
  } catch (const RequestIdNotFoundException&) {
    throwWithCode(Level::info, line, functionName, FSErrorCode::UNKNOWN_REQUEST_ID);
  } catch (const VersionMismatchException&) {
    throwWithCode(Level::info, line, functionName, FSErrorCode::ITEM_CONFLICT);
  } catch (const FileNotDownloadedException&) {
    throwWithCode(Level::info, line, functionName, FSErrorCode::CACHE_FILE_NOT_FOUND);
  } catch (const FpeOperationTimeoutException&) {
    throwWithCode(Level::info, line, functionName, FSErrorCode::FPE_OPERATION_TIMEOUT);
  } catch (const FpeCreationThatCanMergeWithPreviousNodeException&) {
    throwWithCode(Level::info, line, functionName, FSErrorCode::ITEM_EXISTS_RETRY_WITH_SHA1);
  } catch (...) {
    // With the flag set, the caller gets UNSPECIFIED_ERROR for an unrecognised exception; without
    // it, the original is logged and goes on unchanged. Both log at error level, unlike the
    // recognised cases above, which use info.
    if (unspecifiedOnUnknown) {
      throwWithCode(Level::error, line, functionName, FSErrorCode::UNSPECIFIED_ERROR);
    }
    if (logging::isEnabled(Level::error)) {
      logging::write(Level::error, kLogFile, line, functionName.c_str(),
                     currentExceptionDiagnosticInformation());
    }
    throw;
  }
}

}  // namespace kiv::ipcutils
