/*
 * Brings a database from its stored schema version to a target version, one step at a time.
 * Building a MigrationManager does all the work: it reads the version, refuses a fresh install
 * that is not allowed or a database that is too new, then runs the missing steps. A version number
 * is also an index into the step list, which ties the order of that list to every database already
 * in use. The static functions let a caller make the same checks on a version number without
 * migrating.
 */
#include "tarnel/database/migrationmanager.h"

#include "shared/logging/log.h"
#include "tarnel/database/migrations/_11_filtertempdocfolders.h"
#include "tarnel/database/migrations/_12_addmarkforoffline.h"
#include "tarnel/database/migrations/_13_usepermissionsforimmutability.h"
#include "tarnel/database/migrations/_14_createblockedprocesstable.h"
#include "tarnel/database/migrations/_15_createbackgroundcachefilestable.h"
#include "tarnel/database/migrations/_16_deletegslidefiles.h"
#include "tarnel/database/migrations/_17_deleteorphanedcachefiles.h"
#include "tarnel/database/migrations/_18_addfetchtimestamp.h"
#include "tarnel/database/migrations/_19_addpackageroot.h"
#include "tarnel/database/migrations/_1_initialcreate.h"
#include "tarnel/database/migrations/_20_addcacheage.h"
#include "tarnel/database/migrations/_21_filtertempxlsfolders.h"
#include "tarnel/database/migrations/_22_filtertempxlsmfolders.h"
#include "tarnel/database/migrations/_23_addfpedata.h"
#include "tarnel/database/migrations/_24_upperboundtimestamps.h"
#include "tarnel/database/migrations/_25_deletenwdtemp.h"
#include "tarnel/database/migrations/_26_addfpecachefilesinfotable.h"
#include "tarnel/database/migrations/_27_addfpeflestable.h"
#include "tarnel/database/migrations/_28_renameversioncolumntosyncanchorinfpefsnodes.h"
#include "tarnel/database/migrations/_29_addfpefsnodecolumns.h"
#include "tarnel/database/migrations/_2_highwatermark.h"
#include "tarnel/database/migrations/_30_addcreateitemtracker.h"
#include "tarnel/database/migrations/_31_addispackagenode.h"
#include "tarnel/database/migrations/_32_filterbrowserandtrimblesterramodetempfiles.h"
#include "tarnel/database/migrations/_33_changeenumeratoridtotext.h"
#include "tarnel/database/migrations/_34_addparentidandname.h"
#include "tarnel/database/migrations/_35_addislastcontentchangeremote.h"
#include "tarnel/database/migrations/_36_addfpeitemchangetables.h"
#include "tarnel/database/migrations/_37_updatesizeatlastconsistentstate.h"
#include "tarnel/database/migrations/_38_addmissingfpefsnodesrows.h"
#include "tarnel/database/migrations/_39_addislastrenameormoveremote.h"
#include "tarnel/database/migrations/_3_clearfles.h"
#include "tarnel/database/migrations/_40_dropfpeflestable.h"
#include "tarnel/database/migrations/_41_addsystemidtoitemchangefpeoperationtype.h"
#include "tarnel/database/migrations/_42_signalfpefspermissions.h"
#include "tarnel/database/migrations/_43_addprefs.h"
#include "tarnel/database/migrations/_44_adddatabaseinstanceid.h"
#include "tarnel/database/migrations/_45_addcfpendingremotecreates.h"
#include "tarnel/database/migrations/_46_addfpedomainidentifiertracker.h"
#include "tarnel/database/migrations/_47_addisextensionhidden.h"
#include "tarnel/database/migrations/_48_addcffoldersmarkedforrefetch.h"
#include "tarnel/database/migrations/_49_addcfpendingremotemoves.h"
#include "tarnel/database/migrations/_4_nodestofiles.h"
#include "tarnel/database/migrations/_50_renamecftables.h"
#include "tarnel/database/migrations/_51_addcffsnodes.h"
#include "tarnel/database/migrations/_52_addcflastsavedusns.h"
#include "tarnel/database/migrations/_53_changeextendedreuploadertoregularreuploaderpreference.h"
#include "tarnel/database/migrations/_54_addcffletrackingtables.h"
#include "tarnel/database/migrations/_55_removecfpendingremotemoves.h"
#include "tarnel/database/migrations/_56_addfpereimporttimestamptracker.h"
#include "tarnel/database/migrations/_57_addfletrackingafterremovetrigger.h"
#include "tarnel/database/migrations/_58_altercfpendingremotecreates.h"
#include "tarnel/database/migrations/_59_addcflastuploadedusn.h"
#include "tarnel/database/migrations/_5_and_6_deleteoldlogs.h"
#include "tarnel/database/migrations/_60_addcfconflictcopies.h"
#include "tarnel/database/migrations/_61_altercfcconflictcopiesaddsha.h"
#include "tarnel/database/migrations/_62_addissymlinknode.h"
#include "tarnel/database/migrations/_63_addissymlinkcfnode.h"
#include "tarnel/database/migrations/_64_addpendingprunedeletestable.h"
#include "tarnel/database/migrations/_65_addmaybehydratedondiskcfnode.h"
#include "tarnel/database/migrations/_66_adduploadingerror.h"
#include "tarnel/database/migrations/_67_addfpethumbnailerrors.h"
#include "tarnel/database/migrations/_68_addcfnodestomigratetable.h"
#include "tarnel/database/migrations/_69_altercfpendingremotecreates.h"
#include "tarnel/database/migrations/_70_addancestoridstofles.h"
#include "tarnel/database/migrations/_71_removefpefolderrescanenabledpreference.h"
#include "tarnel/database/migrations/_72_addprocessnametofles.h"
#include "tarnel/database/migrations/_73_addfpereservedinodetable.h"
#include "tarnel/database/migrations/_74_migratefpemfofiles.h"
#include "tarnel/database/migrations/_7_updateschema.h"
#include "tarnel/database/migrations/_8_removekivid.h"
#include "tarnel/database/migrations/_9_addlastusedtime.h"
#include "tarnel/database/sqlite.h"
#include "tarnel/runtime/exception/databaseexception.h"

namespace kiv {

// The entry at index n takes the database from version n to n + 1, so index 0 creates version 1
// and index 73 leads to version 74. New steps belong at the end. Inserting, removing or reordering
// entries would shift the numbers, and existing databases would skip a step or run one twice.
const std::vector<MigrationStep>& MigrationManager::steps() {
  // Built once, on the first call. Versions 5 and 6 share one function, so a database coming from
  // version 4 runs it twice in a row. The null entry keeps version 10 in its place.
  static const std::vector<MigrationStep> list = {
      &_1_InitialCreate::alter,
      &_2_HighWaterMark::alter,
      &_3_ClearFLEs::alter,
      &_4_NodesToFiles::alter,
      &_5_and_6_DeleteOldLogs::alter,
      &_5_and_6_DeleteOldLogs::alter,
      &_7_UpdateSchema::alter,
      &_8_RemoveKivId::alter,
      &_9_AddLastUsedTime::alter,
      nullptr,  // version 10 has no schema change
      &_11_FilterTempDocFolders::alter,
      &_12_AddMarkForOffline::alter,
      &_13_UsePermissionsForImmutability::alter,
      &_14_CreateBlockedProcessTable::alter,
      &_15_CreateBackgroundCacheFilesTable::alter,
      &_16_DeleteGSlideFiles::alter,
      &_17_DeleteOrphanedCacheFiles::alter,
      &_18_AddFetchTimestamp::alter,
      &_19_AddPackageRoot::alter,
      &_20_AddCacheAge::alter,
      &_21_FilterTempXlsFolders::alter,
      &_22_FilterTempXlsmFolders::alter,
      &_23_AddFpeData::alter,
      &_24_UpperBoundTimeStamps::alter,
      &_25_DeleteNWDtemp::alter,
      &_26_AddFpeCacheFilesInfoTable::alter,
      &_27_AddFpeFlesTable::alter,
      &_28_renameVersionColumnToSyncAnchorInFpefsnodes::alter,
      &_29_addfpefsnodecolumns::alter,
      &_30_addcreateitemtracker::alter,
      &_31_AddIsPackageNode::alter,
      &_32_FilterBrowserAndTrimblesTerramodeTempFiles::alter,
      &_33_ChangeEnumeratorIdToText::alter,
      &_34_AddParentIdAndName::alter,
      &_35_AddIsLastContentChangeRemote::alter,
      &_36_addfpeitemchangetables::alter,
      &_37_UpdateSizeAtLastConsistentState::alter,
      &_38_AddMissingFpeFsNodesRows::alter,
      &_39_AddIsLastRenameOrMoveRemote::alter,
      &_40_DropFpeFlesTable::alter,
      &_41_AddSystemIdToItemChangeFPEOperationType::alter,
      &_42_SignalFpeFSPermissions::alter,
      &_43_addprefs::alter,
      &_44_AddDatabaseInstanceId::alter,
      &_45_AddCfPendingRemoteCreates::alter,
      &_46_AddFpeDomainIdentifierTracker::alter,
      &_47_AddIsExtensionHidden::alter,
      &_48_AddCfFoldersMarkedForRefetch::alter,
      &_49_AddCfPendingRemoteMoves::alter,
      &_50_RenameCfTables::alter,
      &_51_AddCfFsNodes::alter,
      &_52_AddCfLastSavedUsns::alter,
      &_53_ChangeExtendedReuploaderToRegularReuploaderPreference::alter,
      &_54_AddCfFleTrackingTables::alter,
      &_55_RemoveCfPendingRemoteMoves::alter,
      &_56_addfpereimporttimestamptracker::alter,
      &_57_AddFleTrackingAfterRemoveTrigger::alter,
      &_58_AlterCfPendingRemoteCreates::alter,
      &_59_AddCfLastUploadedUSN::alter,
      &_60_AddCfConflictCopies::alter,
      &_61_AlterCfCconflictCopiesAddSHA::alter,
      &_62_AddIsSymlinkNode::alter,
      &_63_AddIsSymlinkCfNode::alter,
      &_64_AddPendingPruneDeletesTable::alter,
      &_65_AddMaybeHydratedOnDiskCfNode::alter,
      &_66_AddUploadingError::alter,
      &_67_addfpethumbnailerrors::alter,
      &_68_AddCfNodesToMigrateTable::alter,
      &_69_AlterCfPendingRemoteCreates::alter,
      &_70_AddAncestorIdsToFles::alter,
      &_71_RemoveFpeFolderRescanEnabledPreference::alter,
      &_72_AddProcessNameToFles::alter,
      &_73_AddFpeReservedInodeTable::alter,
      &_74_MigrateFpeMfoFiles::alter,
  };
  return list;
}

// Follows from the length of the list, 74 at present, so adding a step raises it without a
// constant to update.
std::int32_t MigrationManager::latestVersion() {
  return static_cast<std::int32_t>(steps().size());
}

namespace {
// The table is created before it is read, because a new database has none. This writes to the
// database, unlike peekStoredVersion.
std::int32_t readStoredVersion(VersionTable& table) {
  table.createVersionTable();
  return table.getVersion();
}
}  // namespace

// Finds the stored version without creating the version table. A database without that table
// counts as version 0, the same value the constructor treats as a fresh install.
std::int32_t MigrationManager::peekStoredVersion(io::sqlite::db& db) {
  // Table names are case-insensitive in SQL, so the lookup is too.
  io::sqlite::stmt table(
      db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'version' COLLATE NOCASE");
  // The version is read only when the table is known to exist; reading it from an empty database
  // would fail.
  if (!table.step()) {
    return 0;
  }
  return VersionTable(db).getVersion();
}

// Makes the constructor's two checks in the same order, but against the full step list rather than
// a chosen end version. With 74 steps, 75 is refused, 74 passes, and 0 passes only when a fresh
// install is allowed.
void MigrationManager::refuseUnusableVersion(std::int32_t storedVersion, bool freshInstallAllowed) {
  refuseFreshInstall(storedVersion == 0, freshInstallAllowed);
  refuseNewerVersion(storedVersion, latestVersion());
}

void MigrationManager::refuseNewerVersion(std::int32_t storedVersion, std::int32_t targetVersion) {
  // Equal versions pass. The exception carries the stored version, not the target.
  if (targetVersion < storedVersion) {
    KIV_THROW(NewVersionFoundMigrationException()
              << exceptionExceptionMessage("Found newer version of database than app can handle")
              << exceptionDBVersion(storedVersion));
  }
}

// The initialisers depend on each other: targetVersion_ uses steps_, and currentVersion_ is read
// through versionTable_. C++ initialises members in the order the class declares them, so that
// order has to respect this. A given startVersion replaces the stored one, and the version table
// is then neither created nor read here. Without an endVersion the target is the end of the list.
MigrationManager::MigrationManager(io::sqlite::db& db, const boost::filesystem::path& logsPath,
                                   bool freshInstallAllowed, std::optional<std::int32_t> endVersion,
                                   std::optional<std::int32_t> startVersion)
    : steps_(steps()),
      targetVersion_(endVersion.value_or(static_cast<std::int32_t>(steps_.size()))),
      db_(db),
      logsPath_(logsPath),
      versionTable_(db),
      currentVersion_(startVersion ? *startVersion : readStoredVersion(versionTable_)),
      freshInstall_(false) {
  prepareDatabase(freshInstallAllowed);
}

void MigrationManager::prepareDatabase(bool freshInstallAllowed) {
  // Set before the check and the migration, since both read it. It stays true after the steps have
  // run, and currentVersion_ likewise keeps the version found at the start.
  freshInstall_ = currentVersion_ == 0;
  // Must come before any step runs, so that a refused fresh install gets no schema.
  checkIfFreshInstallAllowed(freshInstallAllowed);
  // Only an older database is migrated. An equal version passes through the other branch
  // unchanged, and a higher one throws there: stored version 74 with an end version of 70 is
  // refused, not taken back.
  if (currentVersion_ < targetVersion_) {
    migrateDatabase(currentVersion_, targetVersion_);
  } else {
    refuseNewerVersion(currentVersion_, targetVersion_);
  }
}

void MigrationManager::migrateDatabase(std::int32_t from, std::int32_t to) {
  if (from == to) {
    KIV_LOG_DEBUG << "No migration needed at version: " << from;
    return;
  }
  if (freshInstall_) {
    KIV_LOG_INFO << "Beginning database migration from fresh install to " << to;
  } else {
    KIV_LOG_INFO << "Beginning database migration from " << from << " to " << to;
  }
  // From 72 to 74 the loop runs index 72, which is step 73, and records 73, then runs index 73 and
  // records 74.
  for (std::int32_t version = from; version < to; ++version) {
    // Each version has its own transaction, so a failure loses only the step in progress. If step
    // 41 throws, the database stays at version 40 and the next start resumes with step 41.
    io::sqlite::transaction transaction(db_);
    // Reached when an end version goes beyond the list. With 74 steps and an end version of 75,
    // the steps up to 74 are already committed when this throws, and the exception reports 75.
    if (version < 0 || static_cast<std::size_t>(version) >= steps_.size()) {
      KIV_THROW(MigrationException()
                << exceptionExceptionMessage(
                       "Attempting to migrate to a schema for a version that has not been defined")
                << exceptionDBVersion(version + 1));
    }
    // At version 9 the entry is null, so nothing is altered, but the number below still advances
    // to 10.
    if (const MigrationStep step = steps_[static_cast<std::size_t>(version)]) {
      if (!freshInstall_) {
        KIV_LOG_INFO << "Current db version: " << version;
      }
      step(db_, logsPath_);
    }
    // The number is written in the same transaction as the schema change, so the two cannot
    // disagree. Recorded separately, an interruption between them could make the next start repeat
    // a finished step.
    versionTable_.updateVersion(version + 1);
    transaction.commit();
  }
  KIV_LOG_INFO << "Migration Done";
}

}  // namespace kiv
