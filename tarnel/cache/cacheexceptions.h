// The exceptions of the content cache's records, data files and background downloads. Those
// about one file carry its inode id as exceptionInodeIdObject.
#pragma once

#include "tarnel/model/drive/driveexception.h"
#include "tarnel/runtime/exception/baseexception.h"

namespace kiv {

// The file is not one the drive syncs, and its contents are not all local.
KIV_DECLARE_EXCEPTION(FileIsNotASyncableFileException, BaseException);
// The cache may not grow by the bytes asked for.
KIV_DECLARE_EXCEPTION(CacheOutOfSpaceException, BaseException);

// The outcomes of a failed wait for downloaded bytes.
KIV_DECLARE_EXCEPTION(FSTimeoutException, BaseException);
KIV_DECLARE_EXCEPTION(ReadWriteFailureException, BaseException);
KIV_DECLARE_EXCEPTION(InsufficientPermissionsException, BaseException);
KIV_DECLARE_EXCEPTION(VersionMismatchException, BaseException);
KIV_DECLARE_EXCEPTION(ExitSignalledException, BaseException);
KIV_DECLARE_EXCEPTION(OfflineException, BaseException);

// Downloaded bytes are recorded but their data file is gone.
KIV_DECLARE_EXCEPTION(FpeCacheDataMissingException, BaseException);
// Local changes that are not uploaded yet may not be discarded by a remote change.
KIV_DECLARE_EXCEPTION(CacheFileHasDirtyDataException, DriveException);

KIV_DECLARE_EXCEPTION(BackgroundCacheFileNotFoundException, BaseException);
// A background-cache change record was asked to act a second time.
KIV_DECLARE_EXCEPTION(BackgroundCacheTxAlreadySetException, BaseException);
KIV_DECLARE_EXCEPTION(CacheFileOperationFailedException, BaseException);
// Received bytes whose range cannot belong to the file (see remotedatarange.h); nothing of them
// is written.
KIV_DECLARE_EXCEPTION(RemoteDataRangeNotValidException, CacheFileOperationFailedException);
// A content-cache change record was asked to act a second time before it was committed.
KIV_DECLARE_EXCEPTION(CacheTxAlreadySetException, BaseException);
KIV_DECLARE_EXCEPTION(FpeCacheFileAlreadySetException, BaseException);

}  // namespace kiv
