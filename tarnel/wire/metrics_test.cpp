/*
 * Runs the metric builders against a sender that records each call, then compares the recorded
 * calls with complete expected records. Most builders are covered by one table whose rows hold a
 * call and its expected result; the eviction failure that reads an exception, the node flags and
 * the enumeration texts have tests of their own. Since whole records are compared in order, a
 * surplus field, a missing record or the wrong sender operation fails just like a wrong value.
 * Every table row and failure block gets a fresh sender, so no records carry over.
 */
#include "tarnel/wire/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem/path.hpp>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "tarnel/runtime/exception/baseexception.h"
#include "tarnel/runtime/exception/enumexception.h"
#include "tarnel_types.h"

namespace kiv::metrics {
namespace {

using F = MetricField;

// One call on the sender, with the operation that was used.
struct Sent {
  // Needed to tell the calls apart: a call without inode or type is stored with default values,
  // which alone could look like a call made for a file.
  std::string operation;  // "metric", "itemType" or "inode"
  InodeId inodeId;
  ItemType::type itemType;
  MetricData data;
  bool operator==(const Sent&) const = default;
};

// Lets a failed expectation show readable records. Tags and fields are written in map order, so
// two printouts can be compared by eye.
std::ostream& operator<<(std::ostream& out, const Sent& s) {
  out << s.operation << "(inode " << s.inodeId << ", type " << s.itemType << ") " << s.data.moduleName << "/"
      << s.data.metricName << " type " << s.data.metricType << " value " << s.data.metricValue << " tags {";
  for (const auto& [k, v] : s.data.pointTags) {
    out << k << "=" << v << ";";
  }
  out << "} fields {";
  for (const auto& [k, v] : s.data.keyValuePairs) {
    out << static_cast<int>(k) << "=" << v << ";";
  }
  return out << "}";
}

// Implements the three sender operations by appending a copy of the data to `sent`, which
// therefore shows the order of calls as well as their content.
class RecordingSender : public MetricSender {
 public:
  void sendMetric(const MetricData& data) override {
    // Neither an inode nor a type was given; InodeId() and FILE are fillers that the expected
    // records must repeat.
    sent.push_back({"metric", InodeId(), ItemType::FILE, data});
  }
  void sendMetricForItemType(ItemType::type type, const MetricData& data) override {
    // The inode is a filler here, while the type is the one passed in.
    sent.push_back({"itemType", InodeId(), type, data});
  }
  void sendMetricForInode(InodeId inode, ItemType::type type, const MetricData& data) override {
    sent.push_back({"inode", inode, type, data});
  }
  std::vector<Sent> sent;
};

// Builds the expected record independently of the library's own helper, so a wrong value or metric
// type there is noticed. Fields come before tags, as most expectations need only fields.
MetricData count(const std::string& module, const std::string& name,
                 std::map<MetricField, std::string> fields = {},
                 std::map<std::string, std::string> tags = {}) {
  return MetricData(module, name, MetricType::COUNT, 1, tags, fields);
}

// Takes seconds since the epoch, the resolution of ConflictTimePoint, so the differences expected
// below are in seconds.
ConflictTimePoint at(long long seconds) {
  return ConflictTimePoint(std::chrono::seconds(seconds));
}

// One row of the table. `send` may call several builders; `expected` then lists their records in
// call order.
struct Case {
  const char* name;
  std::function<void(MetricSender&)> send;
  std::vector<Sent> expected;
};

TEST(MetricsTest, BuildersSendExactlyTheseRecords) {
  const InodeId inode(42);
  // The lambdas that capture do so by reference; `inode` is declared before the table and outlives
  // it.
  const std::vector<Case> cases = {
      {"eviction for age, no inode",
       [&](MetricSender& s) { sendCacheEvictionMetrics(s, inode, CacheEvictionReason::Age); },
       {{"metric", InodeId(), ItemType::FILE,
         count("cache", "CACHE_EVICTION", {{F::SYNCABILITY_REASON, "Age"}})}}},
      {"eviction for a denied permission, for the file",
       [&](MetricSender& s) { sendCacheEvictionMetrics(s, inode, CacheEvictionReason::PermissionDenied); },
       {{"inode", inode, ItemType::FILE,
         count("cache", "CACHE_EVICTION", {{F::SYNCABILITY_REASON, "PermissionDenied"}})}}},
      {"eviction for a shield policy",
       [&](MetricSender& s) {
         // The highest reason of the permission group, which must still take the way that keeps
         // the inode. The next row, with the undefined number 9, must go without inode and with an
         // empty reason text.
         sendCacheEvictionMetrics(s, inode, CacheEvictionReason::PermissionDeniedForbiddenByUnknownPolicy);
       },
       {{"inode", inode, ItemType::FILE,
         count("cache", "CACHE_EVICTION",
               {{F::SYNCABILITY_REASON, "PermissionDeniedForbiddenByUnknownPolicy"}})}}},
      {"eviction for an unknown reason",
       [&](MetricSender& s) { sendCacheEvictionMetrics(s, inode, static_cast<CacheEvictionReason>(9)); },
       {{"metric", InodeId(), ItemType::FILE,
         count("cache", "CACHE_EVICTION", {{F::SYNCABILITY_REASON, ""}})}}},
      {"non-root folder fetch",
       [](MetricSender& s) {
         // The expected FOLDER_GROUP is present but empty; leaving the field out would not match.
         sendFolderFetchMetrics(s, std::chrono::milliseconds(1500), FolderFetchResult::Successful, false);
       },
       {{"inode", InodeId(), ItemType::FOLDER,
         MetricData("folderfetch", "FOLDER_FETCH_TIME", MetricType::TIME, 1500, {},
                    {{F::SYNCABILITY_REASON, "Successful"}, {F::FOLDER_GROUP, ""}})}}},
      {"root folder fetch offline",
       [](MetricSender& s) {
         // Even for the root folder the recorded inode is the default one; "root" appears only in
         // the folder group.
         sendFolderFetchMetrics(s, std::chrono::milliseconds(20), FolderFetchResult::FailedOffline, true);
       },
       {{"inode", InodeId(), ItemType::FOLDER,
         MetricData("folderfetch", "FOLDER_FETCH_TIME", MetricType::TIME, 20, {},
                    {{F::SYNCABILITY_REASON, "FailedOffline"}, {F::FOLDER_GROUP, "root"}})}}},
      {"system eviction success",
       [&](MetricSender& s) { sendSystemCacheEvictionSuccessMetric(inode, s, FpeEvictionType::LruEviction); },
       {{"inode", inode, ItemType::FILE, count("lru_eviction", "FPE_SYSTEM_FILE_EVICTION_SUCCESS")}}},
      {"fpe ipc reset",
       [](MetricSender& s) {
         // The three calls cover success, a transport error and an unknown exception. The second
         // sets both error arguments and expects just the transport record, which fixes their
         // precedence.
         sendFpeIpcResetMetrics(boost::none, false, s);
         sendFpeIpcResetMetrics(7ULL, true, s);
         sendFpeIpcResetMetrics(boost::none, true, s);
       },
       {{"metric", InodeId(), ItemType::FILE, count("fpe_ipc", "SUCCESSFULLY_RESET_FPE_IPC")},
        {"metric", InodeId(), ItemType::FILE,
         count("fpe_ipc", "ERROR_RESETTING_FPE_IPC",
               {{F::FAILURE_REASON, "transport_exception"}, {F::ERROR_CODE, "7"}})},
        {"metric", InodeId(), ItemType::FILE,
         count("fpe_ipc", "ERROR_RESETTING_FPE_IPC", {{F::FAILURE_REASON, "unknown_exception"}})}}},
      {"conflict with both times",
       [&](MetricSender& s) {
         // 1700000100 - 1700000000 gives "100". ITEM_TYPE is "1", the number of FOLDER.
         sendConflictMetrics(s, SyncFailureReason::ITEM_NAME_IN_USE, inode, ItemType::FOLDER, 3ULL,
                             at(1700000100), at(1700000000));
       },
       {{"inode", inode, ItemType::FOLDER,
         count("tarnel_conflict", "TARNEL_CONFLICT",
               {{F::TIME_SINCE_LAST, "100"}, {F::NUMERIC_VALUE, "3"}, {F::ITEM_TYPE, "1"}},
               {{"type", "ITEM_NAME_IN_USE"}})}}},
      {"conflict with reversed times and an unknown reason",
       [&](MetricSender& s) {
         // The number 4 is one past the last reason, so no "type" tag is expected, yet the record
         // is. The swapped times give "-100", and without a number NUMERIC_VALUE is missing.
         sendConflictMetrics(s, static_cast<SyncFailureReason>(4), inode, ItemType::MAC_PACKAGE, boost::none,
                             at(1700000000), at(1700000100));
       },
       {{"inode", inode, ItemType::MAC_PACKAGE,
         count("tarnel_conflict", "TARNEL_CONFLICT", {{F::TIME_SINCE_LAST, "-100"}, {F::ITEM_TYPE, "3"}})}}},
      {"conflict with times whose difference exceeds 64 bits",
       [&](MetricSender& s) {
         // The lowest minus the highest 64-bit value is -2^63 - (2^63 - 1) = -(2^64 - 1), which is
         // the expected -18446744073709551615. Subtracting in 64 bits could not give it.
         sendConflictMetrics(s, SyncFailureReason::VERSION_MISMATCH, inode, ItemType::FILE, boost::none,
                             at(std::numeric_limits<long long>::min()),
                             at(std::numeric_limits<long long>::max()));
       },
       {{"inode", inode, ItemType::FILE,
         count("tarnel_conflict", "TARNEL_CONFLICT",
               {{F::TIME_SINCE_LAST, "-18446744073709551615"}, {F::ITEM_TYPE, "0"}},
               {{"type", "VERSION_MISMATCH"}})}}},
      {"conflict with one time only",
       [&](MetricSender& s) {
         // A single time gives no difference, so TIME_SINCE_LAST must be absent, not "0".
         sendConflictMetrics(s, SyncFailureReason::VERSION_MISMATCH, inode, ItemType::FILE, boost::none,
                             at(1700000000), boost::none);
       },
       {{"inode", inode, ItemType::FILE,
         count("tarnel_conflict", "TARNEL_CONFLICT", {{F::ITEM_TYPE, "0"}},
               {{"type", "VERSION_MISMATCH"}})}}},
      {"conflict by error code",
       [&](MetricSender& s) {
         // The error-code overload sends no ITEM_TYPE field. The second call also has no number
         // and so expects an empty field map.
         sendConflictMetrics(s, FSErrorCode::ITEM_CONFLICT, inode, ItemType::FILE, 5ULL);
         sendConflictMetrics(s, FSErrorCode::NOT_EMPTY, inode, ItemType::FOLDER, boost::none);
       },
       {{"inode", inode, ItemType::FILE,
         count("tarnel_conflict", "TARNEL_CONFLICT", {{F::NUMERIC_VALUE, "5"}}, {{"type", "ITEM_CONFLICT"}})},
        {"inode", inode, ItemType::FOLDER,
         count("tarnel_conflict", "TARNEL_CONFLICT", {}, {{"type", "NOT_EMPTY"}})}}},
      {"mark-for-offline read attempts, page marker, cache ready",
       [&](MetricSender& s) {
         // Only the first of these builders takes an inode; the other two must use the plain
         // operation. The page marker's module name is the caller's text, unchanged.
         sendMfoMaxReadAttemptsReachedMetrics(inode, s);
         sendPageMarkerExpiredMetrics("workingset_enumeration", s);
         sendCheckCacheReadyTimeoutMetrics(s);
       },
       {{"inode", inode, ItemType::FILE, count("mfo_trigger_read", "FPE_MFO_MAX_READ_ATTEMPTS")},
        {"metric", InodeId(), ItemType::FILE, count("workingset_enumeration", "FPE_PAGE_MARKER_EXPIRED")},
        {"metric", InodeId(), ItemType::FILE, count("fpecache", "FPE_CHECK_CACHE_READY_TIMEOUT")}}},
      {"domain status",
       [](MetricSender& s) {
         // Both states are counted with value 1 and differ only in NUMERIC_VALUE.
         sendFpeDomainStatusMetrics(true, s);
         sendFpeDomainStatusMetrics(false, s);
       },
       {{"metric", InodeId(), ItemType::FILE,
         count("user_enabled_fpedomain", "FPE_DOMAIN_IS_ENABLED", {{F::NUMERIC_VALUE, "1"}})},
        {"metric", InodeId(), ItemType::FILE,
         count("user_enabled_fpedomain", "FPE_DOMAIN_IS_ENABLED", {{F::NUMERIC_VALUE, "0"}})}}},
      {"working set sizes, in order",
       [](MetricSender& s) { sendFpeWSMetrics(10, 20, 18446744073709551615ULL, s); },
       {{"metric", InodeId(), ItemType::FILE,
         count("fpe_ws_size", "FPE_WS_SIZE", {{F::NUMERIC_VALUE, "10"}})},
        {"metric", InodeId(), ItemType::FILE,
         count("fpe_ws_changes_size", "FPE_WS_CHANGES_SIZE", {{F::NUMERIC_VALUE, "20"}})},
        {"metric", InodeId(), ItemType::FILE,
         count("fpe_ws_changes_db_table_rows", "FPE_WS_CHANGES_DB_TABLE_ROWS",
               {{F::NUMERIC_VALUE, "18446744073709551615"}})}}},
      {"folder groups",
       [](MetricSender& s) {
         // -1 is the working-set id and 2 the root folder, while 3 is neither. The records are
         // expected under "itemType" with a default inode, because the id is not passed on.
         sendFpeMetricWithFolderGroupKeyValue("enum", "FPE_NODE_NOT_FOUND_DURING_FOLDER_ENUMERATION",
                                              InodeId(std::int64_t{-1}), s);
         sendFpeMetricWithFolderGroupKeyValue("enum", "M", InodeId(2), s);
         sendFpeMetricWithFolderGroupKeyValue("enum", "M", InodeId(3), s);
       },
       {{"itemType", InodeId(), ItemType::FOLDER,
         count("enum", "FPE_NODE_NOT_FOUND_DURING_FOLDER_ENUMERATION", {{F::FOLDER_GROUP, "working_set"}})},
        {"itemType", InodeId(), ItemType::FOLDER, count("enum", "M", {{F::FOLDER_GROUP, "root"}})},
        {"itemType", InodeId(), ItemType::FOLDER, count("enum", "M", {{F::FOLDER_GROUP, "non-root"}})}}},
  };
  // The trace adds the row's name to a failure message, since all rows share one expectation line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSender sender;
    c.send(sender);
    // Compares element by element and requires the same length, so a builder that sends too much
    // fails too.
    EXPECT_THAT(sender.sent, ::testing::ElementsAreArray(c.expected));
  }
}

// The builder accepts a boost::exception, so a local exception type is enough to carry the inode
// id and errno.
KIV_DECLARE_EXCEPTION(FailedToEvictForTest, BaseException);

TEST(MetricsTest, SystemEvictionFailureReadsTheException) {
  const std::string module = "permissions_error";
  {
    RecordingSender sender;
    // Attaching error info returns a reference to the temporary exception, which lives until the
    // end of the full expression and thus through the whole call. With errno attached, the reason
    // is "SystemError" and the code "5".
    sendSystemCacheEvictionFailureMetric(
        FailedToEvictForTest() << exceptionInodeIdObject(9) << boost::errinfo_errno(5), sender,
        FpeEvictionType::PermissionsError);
    EXPECT_THAT(sender.sent, ::testing::ElementsAre(
                                 Sent{"inode", InodeId(9), ItemType::FILE,
                                      count(module, "FPE_SYSTEM_FILE_EVICTION_ERROR",
                                            {{F::FAILURE_REASON, "SystemError"}, {F::ERROR_CODE, "5"}})}));
  }
  {
    RecordingSender sender;
    // Without errno the reason falls back to "Timeout" and ERROR_CODE is absent.
    sendSystemCacheEvictionFailureMetric(FailedToEvictForTest() << exceptionInodeIdObject(9), sender,
                                         FpeEvictionType::PermissionsError);
    EXPECT_THAT(sender.sent, ::testing::ElementsAre(Sent{"inode", InodeId(9), ItemType::FILE,
                                                         count(module, "FPE_SYSTEM_FILE_EVICTION_ERROR",
                                                               {{F::FAILURE_REASON, "Timeout"}})}));
  }
  {
    RecordingSender sender;
    // An errno alone is not enough: without an inode id no record may be sent.
    sendSystemCacheEvictionFailureMetric(FailedToEvictForTest() << boost::errinfo_errno(5), sender,
                                         FpeEvictionType::PermissionsError);
    EXPECT_TRUE(sender.sent.empty());
  }
  {
    RecordingSender sender;
    // The direct overload has no fallback reason. With both optionals empty it still sends the
    // record, without fields.
    sendSystemCacheEvictionFailureMetric(InodeId(9), std::nullopt, std::nullopt, sender,
                                         FpeEvictionType::CoauthoringEnhancement);
    EXPECT_THAT(sender.sent, ::testing::ElementsAre(
                                 Sent{"inode", InodeId(9), ItemType::FILE,
                                      count("coauthoring_enhancement", "FPE_SYSTEM_FILE_EVICTION_ERROR")}));
  }
}

// The accessors of a node that the flag metric reads.
struct FakeNode {
  // The defaults describe a plain file with no flag set, so a test states only what differs from
  // that.
  bool file = true;
  bool package = false;
  bool legacyRoot = false;
  bool readable = false, isMutable = false, executable = false, hidden = false, extensionHidden = false;

  bool isFile() const { return file; }
  bool getIsPackageNode() const { return package; }
  bool getIsLegacyPackageRoot() const { return legacyRoot; }
  bool getReadability() const { return readable; }
  bool getMutability() const { return isMutable; }
  bool getExecutability() const { return executable; }
  bool getFSHidden() const { return hidden; }
  bool getIsExtensionHidden() const { return extensionHidden; }
  InodeId getInodeId() const { return InodeId(77); }
  // Returned as a path because the template calls string() on the name.
  boost::filesystem::path getName() const { return "report.pages"; }
};

TEST(MetricsTest, FileSystemFlagsAndItemTypeOfANode) {
  FakeNode node;
  // Readable 1 + mutable 2 + extension hidden 16 gives the expected 19 for an ordinary file.
  node.readable = true;
  node.isMutable = true;
  node.extensionHidden = true;
  RecordingSender sender;
  sendFileSystemFlagsMetric(sender, node);
  // The same node is reused as a package, which changes the item type to MAC_PACKAGE. The three
  // flags of the first call are cleared and the other two set, giving 4 + 8 = 12; together the two
  // calls cover each flag once.
  node.package = true;
  node.readable = node.isMutable = node.extensionHidden = false;
  node.executable = node.hidden = true;
  sendFileSystemFlagsMetric(sender, node);
  EXPECT_THAT(sender.sent, ::testing::ElementsAre(
                               Sent{"inode", InodeId(77), ItemType::FILE,
                                    MetricData("fpe_fs_permissions", "FPE_FS_PERMISSIONS", MetricType::COUNT,
                                               19, {}, {{F::ITEM_NAME, "report.pages"}})},
                               Sent{"inode", InodeId(77), ItemType::MAC_PACKAGE,
                                    MetricData("fpe_fs_permissions", "FPE_FS_PERMISSIONS", MetricType::COUNT,
                                               12, {}, {{F::ITEM_NAME, "report.pages"}})}));

  FakeNode folder;
  // For a folder the legacy-root mark alone decides between the two folder types.
  folder.file = false;
  EXPECT_EQ(getItemTypeFromFSNode(folder), ItemType::FOLDER);
  folder.legacyRoot = true;
  EXPECT_EQ(getItemTypeFromFSNode(folder), ItemType::LEGACY_FUSE_PACKAGE);
  folder.package = true;  // the package mark counts for files only
  EXPECT_EQ(getItemTypeFromFSNode(folder), ItemType::LEGACY_FUSE_PACKAGE);
}

TEST(MetricsTest, ItemTypeTexts) {
  EXPECT_EQ(itemTypeToString(ItemType::FILE), "FILE");
  EXPECT_EQ(itemTypeToString(ItemType::FOLDER), "FOLDER");
  EXPECT_EQ(itemTypeToString(ItemType::LEGACY_FUSE_PACKAGE), "LEGACY_FUSE_PACKAGE");
  EXPECT_EQ(itemTypeToString(ItemType::MAC_PACKAGE), "MAC_PACKAGE");
  try {
    // 4 is one past MAC_PACKAGE, the highest defined number, so the function must throw.
    itemTypeToString(static_cast<ItemType::type>(4));
    // Without this line the test would pass even if nothing were thrown, as the check of the
    // message is in the handler.
    ADD_FAILURE() << "no exception";
  } catch (const EnumException& e) {
    EXPECT_EQ(exceptionMessage(e), "Invalid ItemType value 4");
  }
}

TEST(MetricsTest, EvictionTypeTexts) {
  // Each Kind converts implicitly to FpeEvictionType. The texts are written out here so that a
  // swapped entry in the library's array is found.
  const std::vector<std::pair<FpeEvictionType, std::string>> texts = {
      {FpeEvictionType::GSuiteRename, "gsuite_rename"},
      {FpeEvictionType::PermissionsError, "permissions_error"},
      {FpeEvictionType::LruEviction, "lru_eviction"},
      {FpeEvictionType::RemoteEditNonMfo, "remote_edit_non_mfo"},
      {FpeEvictionType::ShieldRemoteEditMfo, "shield_remote_edit_mfo"},
      {FpeEvictionType::CoauthoringEnhancement, "coauthoring_enhancement"},
  };
  for (const auto& [type, text] : texts) {
    EXPECT_EQ(type.toString(), text);
  }
}

}  // namespace
}  // namespace kiv::metrics
