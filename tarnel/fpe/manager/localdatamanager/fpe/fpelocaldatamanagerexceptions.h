// The failures with which the local data manager refuses an operation of the File Provider
// extension; the IPC translations turn them into the peers' error codes.
#pragma once

#include "tarnel/runtime/exception/baseexception.h"

namespace kiv {

// A created file could merge with an existing non-empty file but came without a checksum: the
// extension is asked to retry with one.
KIV_DECLARE_EXCEPTION(FpeCreationThatCanMergeWithPreviousNodeException, BaseException);
// The parent of an item to move or create is not in the tree.
KIV_DECLARE_EXCEPTION(ParentFolderNotFoundException, BaseException);
// A created item came without the content path it needs.
KIV_DECLARE_EXCEPTION(NodeMissingContentPathException, BaseException);
// A content path that is there but may not be taken: outside the domain's temporary directory,
// reached through a link, or not a regular file. Not a missing file, so the extension must not
// take it as the item gone: it gets an error, and the user's file stays where it is.
KIV_DECLARE_EXCEPTION(ContentPathRefusedException, NodeMissingContentPathException);
// A package's normalised checksum could not be had from the sync application.
KIV_DECLARE_EXCEPTION(FpeNormalizedChecksumUnavailableException, BaseException);
// The parent of a created item is not a folder: the extension's model and the engine's disagree,
// and the engine stops.
KIV_DECLARE_EXCEPTION(FpeParentTypeNotFolderException, BaseException);
// The extension asked for the contents of a folder: its model and the engine's disagree, and the
// engine stops.
KIV_DECLARE_EXCEPTION(FpeFetchContentsForItemOnFolderException, BaseException);
// A modified item is a file in the extension's model and a folder in the engine's, or the other
// way round: the models disagree, and the engine stops.
KIV_DECLARE_EXCEPTION(FpeItemTypeMismatchException, BaseException);
// An item moves into a folder kept offline before the system's materialized set is known.
KIV_DECLARE_EXCEPTION(FpeSystemCacheTrackerNotInitializedException, BaseException);

}  // namespace kiv
