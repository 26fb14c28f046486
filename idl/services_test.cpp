// The shape of the four engine services: method order and kind, as the peers' bindings rely on them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "FileProviderExtensionToTarnel.h"
#include "SyncToTarnel.h"
#include "TarnelToFileProviderExtension.h"
#include "TarnelToSync.h"

namespace kiv {
namespace {

// A oneway Thrift method gets no reply, so its caller can see neither a result nor a handler
// failure. Changing a method's kind therefore changes what both ends expect on the wire.
constexpr bool kOneway = true;
// The flag has to stay a plain boolean: shapeOf fills the same slot from the schema's "oneway"
// key, and countOneway adds the flags up as numbers.
constexpr bool kTwoWay = false;
using Shape = std::vector<std::pair<std::string, bool>>;

// Entry order is part of the expectation, because vectors compare element by element: two swapped
// lines fail just as a wrong flag does. Names are compared as exact strings, so a spelling such as
// reportFlesProcessed has to match the schema letter for letter. With 80 entries and 36 of them
// oneway, 44 are two-way, a number the exception test below ties in with.
const Shape kSyncToTarnel = {
    {"engineReady", kOneway},
    {"onlineStatus", kTwoWay},
    {"syncingStatus", kOneway},
    {"problemStatus", kOneway},
    {"sendFileData", kTwoWay},
    {"sendFileDataAsync", kOneway},
    {"sendThumbnail", kOneway},
    {"sendContextMenu", kOneway},
    {"sendItemState", kOneway},
    {"sendDeleteApprovalResponse", kOneway},
    {"sendNormalizedPackageChecksum", kOneway},
    {"detachFolder", kOneway},
    {"reportDownloadError", kTwoWay},
    {"reportDownloadComplete", kTwoWay},
    {"checkForMFOContent", kOneway},
    {"eagerlyCacheIfNecessary", kOneway},
    {"reportFolderFetched", kOneway},
    {"reportFolderFetchError", kOneway},
    {"getOpenFileHandles", kTwoWay},
    {"reportFlesProcessed", kOneway},
    {"reportDownloadStarting", kTwoWay},
    {"reportUploadStarting", kTwoWay},
    {"reportUploadSucceeded", kOneway},
    {"reportUploadProgress", kTwoWay},
    {"createItem", kTwoWay},
    {"createItemCommitted", kOneway},
    {"reportFileLevelEventsCompleted", kOneway},
    {"reportFileLevelEventSuccessfullyCompleted", kOneway},
    {"clearCache", kOneway},
    {"deleteItem", kTwoWay},
    {"editItem", kTwoWay},
    {"copyFile", kTwoWay},
    {"copyFileToTempStorage", kTwoWay},
    {"moveItem", kTwoWay},
    {"setItemMutability", kTwoWay},
    {"readOnlyEditRecovery", kTwoWay},
    {"fpeReadOnlyEditRecovery", kTwoWay},
    {"forbiddenMoveRecovery", kTwoWay},
    {"fpeForbiddenMoveRecovery", kTwoWay},
    {"moveItemToConflictCopy", kTwoWay},
    {"copyFileToConflictCopy", kTwoWay},
    {"getItemMetadataByPath", kTwoWay},
    {"getItemMetadataByInode", kTwoWay},
    {"resolveOrReserveInodeForKivId", kTwoWay},
    {"removeFromMsyncCollection", kOneway},
    {"pruneItem", kTwoWay},
    {"getPathByInode", kTwoWay},
    {"getAncestorInodesByInode", kTwoWay},
    {"getItemMetadataByParentInodeAndName", kTwoWay},
    {"getAllSyncableChildItemMetadatasByParentInode", kTwoWay},
    {"getFileId", kTwoWay},
    {"setMarkForOffline", kTwoWay},
    {"getMarkForOffline", kTwoWay},
    {"enableMarkForOffline", kTwoWay},
    {"enableHideUnhide", kTwoWay},
    {"setContextMenuFeatureEnabled", kTwoWay},
    {"enableReuploadDetection", kOneway},
    {"enableAggressiveReuploadDetection", kOneway},
    {"enableDeletionGapReuploadDetection", kOneway},
    {"enableSpotlightSearchIntegration", kOneway},
    {"enableMacKnownFolderRedirection", kOneway},
    {"claimKnownFolders", kOneway},
    {"releaseKnownFolders", kOneway},
    {"evictItemFromSystemCache", kOneway},
    {"sendUserBlockedProcess", kOneway},
    {"sendServerBlockedProcesses", kOneway},
    {"setBackgroundDownloadRequired", kTwoWay},
    {"zipFolderContentsResponse", kTwoWay},
    {"unzipPackageResponse", kTwoWay},
    {"itemIconStatusChanged", kTwoWay},
    {"collabStateChanged", kTwoWay},
    {"enableDBMismatchDetection", kOneway},
    {"enableParentProcessLogging", kOneway},
    {"retryDownloadForItem", kOneway},
    {"reportUnprocessedMovesAndRenames", kOneway},
    {"enableFpeRemoteWinsFolderMerging", kTwoWay},
    {"writeHiddenState", kTwoWay},
    {"getDirectHiddenStates", kTwoWay},
    {"getAllHiddenDescendants", kTwoWay},
    {"maybeDoShellNotification", kOneway},
};

// Seven of these 43 methods are two-way: getKivId, getSyncPid, zipFolderContents, unzipPackage,
// iconAndMenuForNodeMetadata, performAction and getKivItemChecksum. A new entry has to go at the
// same position as in the schema, not simply at the end.
const Shape kTarnelToSync = {
    {"getThumbnailAsync", kOneway},
    {"removeCachedThumbnail", kOneway},
    {"tarnelReady", kOneway},
    {"initFileSystemInfo", kOneway},
    {"newEvent", kOneway},
    {"fetchFolder", kOneway},
    {"pruneFolder", kOneway},
    {"requestFileDownload", kOneway},
    {"requestFileDownloadWithCookie", kOneway},
    {"requestFileBytes", kOneway},
    {"cancelFileDownload", kOneway},
    {"retryFailedDownloads", kOneway},
    {"getKivId", kTwoWay},
    {"getSyncPid", kTwoWay},
    {"notifyMarkForOffline", kOneway},
    {"sendMetric", kOneway},
    {"promptUserBlockedProcess", kOneway},
    {"notifyExclusiveFileHandleClosed", kOneway},
    {"notifyFileOpenCloseStateChanged", kOneway},
    {"notifyCoAuthFileStateChanged", kOneway},
    {"zipFolderContents", kTwoWay},
    {"unzipPackage", kTwoWay},
    {"iconAndMenuForNodeMetadata", kTwoWay},
    {"getContextMenuForNodeMetadataAsync", kOneway},
    {"getItemStateForNodeMetadataAsync", kOneway},
    {"sendConflictFsChangeNotification", kOneway},
    {"sendStaleOfficeFileNotification", kOneway},
    {"performAction", kTwoWay},
    {"notifyRenameBlocked", kOneway},
    {"getKivItemChecksum", kTwoWay},
    {"getNormalizedPackageChecksumAsync", kOneway},
    {"reportSendFileDataAsyncStatus", kOneway},
    {"cfMigrationStarting", kOneway},
    {"cfMigrationFinished", kOneway},
    {"requestApprovalToDeleteFolderAsync", kOneway},
    {"cancelDeleteApprovalRequest", kOneway},
    {"openWebApp", kOneway},
    {"showAboutDialog", kOneway},
    {"showSearchUI", kOneway},
    {"showKivDriveProblemItems", kOneway},
    {"showTransfers", kOneway},
    {"knownFolderRedirectionResult", kOneway},
    {"knownFolderRedirectionParentEvent", kOneway},
};

// The name does not tell the kind: enumerateFolderItemsAsync and fetchItemContentsAsync are
// two-way here, while getThumbnailAsync in kTarnelToSync is oneway. Take the flag from the schema,
// never from an Async suffix.
const Shape kFileProviderExtensionToTarnel = {
    {"fpeReady", kTwoWay},
    {"getItemSyncAnchor", kTwoWay},
    {"getWorkingSetSyncAnchor", kTwoWay},
    {"enumerateFolderItemsAsync", kTwoWay},
    {"enumerateFolderChangesAsync", kTwoWay},
    {"enumerateWorkingSetItemsAsync", kTwoWay},
    {"enumerateWorkingSetChangesAsync", kTwoWay},
    {"getItem", kTwoWay},
    {"getItemByParentAndName", kTwoWay},
    {"fetchItemContentsAsync", kTwoWay},
    {"registerEnumerator", kTwoWay},
    {"unregisterEnumerator", kTwoWay},
    {"importDidFinish", kTwoWay},
    {"itemCreated", kTwoWay},
    {"itemDeleted", kTwoWay},
    {"itemModified", kTwoWay},
    {"zipFolderContents", kTwoWay},
    {"unzipPackage", kTwoWay},
    {"updateMaterializedSet", kOneway},
    {"performFpeAction", kTwoWay},
    {"setPreference", kTwoWay},
    {"getPreference", kTwoWay},
    {"sendMetric", kOneway},
    {"sendMetricForNoSuchItem", kOneway},
    {"sendMetricForNoSuchItemWithFailureReason", kOneway},
    {"sendTimeMetric", kOneway},
    {"sendEnumerationPageCountMetric", kOneway},
    {"cancelDownload", kTwoWay},
    {"setFpeInodeIDsForThumbnailError", kTwoWay},
    {"getFpeInodeIDsForThumbnailError", kTwoWay},
    {"getReservedInodeLookup", kTwoWay},
    {"getUnsyncedKnownFolderItems", kTwoWay},
    {"knownFolderRedirectionResult", kOneway},
};

// Every entry is oneway, so no method of this service can return a value or a declared exception,
// which DeclaredExceptions confirms from the schema. Flags cannot be carried over by name from
// another list: zipFolderContentsResponse is oneway here but two-way in kSyncToTarnel.
const Shape kTarnelToFileProviderExtension = {
    {"reportFetchItemContentsError", kOneway},
    {"reportFetchItemContentsComplete", kOneway},
    {"reportFetchItemContentsProgress", kOneway},
    {"reportOperationCompleted", kOneway},
    {"reportOperationCompletedForItemNotFoundUsingInodeId", kOneway},
    {"reportOperationCompletedForItemNotFoundUsingSystemId", kOneway},
    {"zipFolderContentsResponse", kOneway},
    {"unzipPackageResponse", kOneway},
    {"reportFolderEnumerationResponse", kOneway},
    {"reportFolderChangeEnumerationResponse", kOneway},
    {"reportWorkingSetEnumerationResponse", kOneway},
    {"reportWorkingSetChangeEnumerationResponse", kOneway},
    {"reportFolderEnumerationError", kOneway},
    {"reportFolderChangeEnumerationError", kOneway},
    {"reportWorkingSetEnumerationError", kOneway},
    {"reportWorkingSetChangeEnumerationError", kOneway},
    {"setFPEBlockedProcesses", kOneway},
    {"reportUploadProgress", kOneway},
    {"setSpotlightSearchIntegrationEnabled", kOneway},
    {"setMacKnownFolderRedirectionEnabled", kOneway},
    {"claimKnownFolders", kOneway},
    {"releaseKnownFolders", kOneway},
};

// Loads one JSON schema file and returns a copy of the named service's object, which shapeOf and
// throwsOf then walk. The file name and the service name are separate arguments because they
// differ, as in "tarnel" and "SyncToTarnel".
nlohmann::json describedService(const std::string& file, const std::string& service) {
  // The directory comes from a macro that the build has to define as a string; without it this
  // does not compile.
  std::ifstream in(std::string(KIV_ENGINE_IDL_SCHEMA_DIR) + "/" + file + ".json");
  // This check does not stop the function, and an ASSERT could not be used because it needs a void
  // return type. With a missing file, parse then throws on the empty input and ends the test, so
  // this message is what tells the reader which file was absent.
  EXPECT_TRUE(in) << "no JSON description of " << file;
  const nlohmann::json description = nlohmann::json::parse(in);
  // A description without a "services" key makes at() throw instead of looking like a schema with
  // no services.
  for (const nlohmann::json& s : description.at("services")) {
    if (s.at("name") == service)
      return s;
  }
  // A service that is not found is recorded as a failure here, and the null value returned next
  // makes the callers' at("functions") throw. The test stops there rather than comparing against
  // an empty shape.
  ADD_FAILURE() << service << " is not declared in " << file;
  return {};
}

// Turns the schema's functions into the same form as the pinned lists. A JSON array keeps its
// document order, so the resulting vector has the declaration order and can be compared directly.
Shape shapeOf(const nlohmann::json& service) {
  Shape shape;
  // Both values are converted from JSON while the pair is built, so a name that is not a string or
  // a flag that is not a boolean throws instead of being coerced.
  for (const nlohmann::json& f : service.at("functions"))
    shape.emplace_back(f.at("name"), f.at("oneway"));
  return shape;
}

// Adds the boolean flags as 0 or 1, so a list flagged true, false, true gives 2. An empty list
// gives 0.
int countOneway(const Shape& shape) {
  int n = 0;
  for (const auto& method : shape)
    n += method.second;
  return n;
}

// The order fixes the handler's operations, which the engine's senders and
// receivers extend; a change here must be a deliberate one.
TEST(ServiceShape, OrderedMethodsAndKindsArePinned) {
  // One row per service. The list is held by reference, which is sound because the pinned shapes
  // are namespace constants that outlive the table.
  struct Case {
    const char* file;
    const char* service;
    const Shape& pinned;
    // These totals are written by hand, apart from the lists. If a method is removed from both the
    // schema and its pinned list, those two still agree, and this number is what fails.
    size_t methods;
    int oneway;
  };
  // Columns are the schema file, the service, its list, the number of methods and how many are
  // oneway. Adding a oneway method to SyncToTarnel means a new list entry and a row of 81 and 37.
  const std::vector<Case> cases = {
      {"tarnel", "SyncToTarnel", kSyncToTarnel, 80, 36},
      {"sync", "TarnelToSync", kTarnelToSync, 43, 36},
      {"fpe_tarnel", "FileProviderExtensionToTarnel", kFileProviderExtensionToTarnel, 33, 7},
      {"tarnel_fpe", "TarnelToFileProviderExtension", kTarnelToFileProviderExtension, 22, 22},
  };
  for (const Case& c : cases) {
    // Names the service in any failure below, since the loop runs the same three checks for every
    // row.
    SCOPED_TRACE(c.service);
    EXPECT_EQ(c.pinned.size(), c.methods);
    EXPECT_EQ(countOneway(c.pinned), c.oneway);
    // The first two checks compare the list with the totals; this one compares it with the schema,
    // including order.
    EXPECT_EQ(shapeOf(describedService(c.file, c.service)), c.pinned);
  }
}

// Declared exceptions decide whether a handler failure reaches the peer as a
// result field or as an application exception.
TEST(ServiceShape, DeclaredExceptions) {
  // Maps a method's name to the classes of its declared exceptions. A method without any gets no
  // entry, so the size of the map is the number of methods that declare at least one. The
  // "exceptions" key has to be present even when its list is empty, or at() throws.
  auto throwsOf = [](const nlohmann::json& service) {
    std::map<std::string, std::vector<std::string>> out;
    for (const nlohmann::json& f : service.at("functions")) {
      for (const nlohmann::json& e : f.at("exceptions")) {
        // The field must have id 1 and the name "error" wherever an exception is declared. Ids are
        // unique within a Thrift exception list, so a second exception on one method would also
        // fail here.
        EXPECT_EQ(e.at("key"), 1) << f.at("name");
        EXPECT_EQ(e.at("name"), "error") << f.at("name");
        out[f.at("name")].push_back(e.at("type").at("class"));
      }
    }
    return out;
  };

  const auto syncToTarnel = throwsOf(describedService("tarnel", "SyncToTarnel"));
  // The service has 44 two-way methods, and the three named below declare nothing, which leaves
  // 41. Thrift does not let a oneway method declare exceptions, so a new two-way method normally
  // raises this number too.
  EXPECT_EQ(syncToTarnel.size(), 41u);
  for (const auto& [name, kinds] : syncToTarnel)
    EXPECT_THAT(kinds, ::testing::ElementsAre("FSOperationException"));
  // These are the two-way methods without a declared exception. Naming them shows which ones make
  // up the difference, which the count alone would not.
  for (const char* none : {"getOpenFileHandles", "zipFolderContentsResponse", "unzipPackageResponse"}) {
    EXPECT_EQ(syncToTarnel.count(none), 0u) << none;
  }

  EXPECT_TRUE(throwsOf(describedService("sync", "TarnelToSync")).empty());
  EXPECT_TRUE(throwsOf(describedService("tarnel_fpe", "TarnelToFileProviderExtension")).empty());

  const auto fpeToTarnel = throwsOf(describedService("fpe_tarnel", "FileProviderExtensionToTarnel"));
  // Of the 26 two-way methods here, 16 declare an exception: fpeReady with a class of its own, and
  // 15 that share another.
  EXPECT_EQ(fpeToTarnel.size(), 16u);
  // If fpeReady declared nothing, at() would throw and end the test before the count below is
  // reached.
  EXPECT_THAT(fpeToTarnel.at("fpeReady"), ::testing::ElementsAre("TarnelIsShuttingDownException"));
  int fpeOperation = 0;
  for (const auto& [name, kinds] : fpeToTarnel)
    fpeOperation += kinds == std::vector<std::string>{"FpeOperationException"};
  // Together with fpeReady this accounts for all 16 entries, so a method that declared a different
  // or an additional class would leave the sum short.
  EXPECT_EQ(fpeOperation, 15);
}

// Other code is written against these signatures; a type change in the IDL
// should fail here first.
static_assert(std::is_same_v<decltype(&SyncToTarnelIf::moveItem),
                             void (SyncToTarnelIf::*)(NodeMetadata&, int64_t, int64_t, int64_t,
                                                      const std::string&, const std::string&)>);
// A bool comes back by value, while the struct result of moveItem above is filled in through a
// leading reference parameter. That is how Thrift's C++ generator treats base types and structs.
static_assert(
    std::is_same_v<decltype(&SyncToTarnelIf::getMarkForOffline), bool (SyncToTarnelIf::*)(int64_t)>);
// Thrift wraps an enum in a struct, so the parameter type is spelled ContextMenuFeature::type.
static_assert(std::is_same_v<decltype(&SyncToTarnelIf::setContextMenuFeatureEnabled),
                             void (SyncToTarnelIf::*)(ContextMenuFeature::type, bool)>);
// The width of the result counts as well: changing the IDL type from i32 to i64 would stop this
// from compiling.
static_assert(std::is_same_v<decltype(&TarnelToSyncIf::getSyncPid), int32_t (TarnelToSyncIf::*)()>);
static_assert(std::is_same_v<decltype(&TarnelToSyncIf::zipFolderContents),
                             int64_t (TarnelToSyncIf::*)(const std::string&, const std::string&)>);
// The list arrives by const reference, so an implementation that needs it after the call has to
// copy it.
static_assert(std::is_same_v<decltype(&TarnelToSyncIf::retryFailedDownloads),
                             void (TarnelToSyncIf::*)(const std::vector<DownloadErrorReason::type>&)>);
// The position of every parameter is fixed, but two neighbours of the same type, such as the two
// maps, look alike to this check.
static_assert(std::is_same_v<
              decltype(&TarnelToSyncIf::sendMetric),
              void (TarnelToSyncIf::*)(const std::string&, const std::string&, MetricType::type, int64_t,
                                       const std::map<std::string, std::string>&,
                                       const std::map<std::string, std::string>&, int64_t, ItemType::type)>);
static_assert(std::is_same_v<decltype(&FileProviderExtensionToTarnelIf::getItem),
                             void (FileProviderExtensionToTarnelIf::*)(TarnelToFpeNodeMetadata&, int64_t)>);
// The int64_t result is a base type and needs no output parameter, unlike getItem above, whose
// struct comes first in the parameter list.
static_assert(std::is_same_v<decltype(&FileProviderExtensionToTarnelIf::itemCreated),
                             int64_t (FileProviderExtensionToTarnelIf::*)(const FpeNodeMetadata&)>);
static_assert(
    std::is_same_v<decltype(&TarnelToFileProviderExtensionIf::reportFetchItemContentsError),
                   void (TarnelToFileProviderExtensionIf::*)(int64_t, FetchItemContentsError::type)>);

}  // namespace
}  // namespace kiv
