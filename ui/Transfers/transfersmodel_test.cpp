/*
 * Drives the model as a window would, feeding it hand-built snapshots and network activity and
 * then checking rows, texts and footers. Time is passed in as plain numbers, so grace periods are
 * tested without waiting. Row lists are compared as names, with group headers in square brackets,
 * and most expectations hold only after reloadRows has rebuilt the rows.
 */
#include "ui/Transfers/transfersmodel.h"

#include <gtest/gtest.h>

namespace kiv::ui {
namespace {

using Table = TransfersModel::Table;

// Without seqNo the field stays unset, not merely zero, which is how a test gets an upload that
// cannot be stopped.
uiipc::Transfer transfer(const std::string& name, std::int64_t size, std::int64_t done,
                         std::optional<std::int64_t> seqNo = std::nullopt) {
  uiipc::Transfer t;
  t.__set_name(name);
  t.__set_size(size);
  t.__set_bytesCompleted(done);
  if (seqNo) {
    t.__set_syncEventSeqNo(*seqNo);
  }
  return t;
}

// Sets both lists even when they are empty, so applySnapshot accepts the result. A snapshot with a
// missing list has to be built by hand.
uiipc::TransferSnapshot snapshot(std::vector<uiipc::Transfer> uploads, std::vector<uiipc::Transfer> downloads,
                                 std::int32_t problems = 0) {
  uiipc::TransferSnapshot s;
  s.__set_uploadFiles(std::move(uploads));
  s.__set_downloadFiles(std::move(downloads));
  s.__set_problemItemsCount(problems);
  return s;
}

// Headers and the placeholder are recognised before the name is read, because their records have
// empty names.
std::vector<std::string> names(const TransfersModel& model, Table table) {
  std::vector<std::string> out;
  for (const auto& record : model.rows(table)) {
    if (model.isGroupRow(record)) {
      out.push_back("[" + model.groupRow(record).title + "]");
    } else if (model.isPlaceholder(record)) {
      out.push_back("<problems>");
    } else {
      out.push_back(record->name);
    }
  }
  return out;
}

using Names = std::vector<std::string>;

TEST(TransfersModelTest, SortsStablyAndLaysOutSingleOrSplit) {
  TransfersModel m;
  ASSERT_TRUE(
      m.applySnapshot(snapshot({transfer("a", 10, 1), transfer("b", 10, 5), transfer("c", 10, 1)}, {})));
  m.finishRefresh();
  m.reloadRows(0);
  // b leads with 5 bytes completed; a and c tie at 1 and keep the order in which they were sent.
  EXPECT_EQ(names(m, Table::upper), (Names{"[Uploads (3)]", "b", "a", "c"}));
  EXPECT_TRUE(m.rows(Table::lower).empty());
  EXPECT_FALSE(m.isSplit());

  // One file in each direction, both groups expanded, gives the split; the two problems follow the
  // downloads into the lower table.
  m.applySnapshot(snapshot({transfer("a", 10, 1)}, {transfer("d", 10, 2)}, 2));
  m.reloadRows(1);
  EXPECT_TRUE(m.isSplit());
  EXPECT_EQ(names(m, Table::upper), (Names{"[Uploads (1)]", "a"}));
  EXPECT_EQ(names(m, Table::lower),
            (Names{"[Downloads (1)]", "d", "[Unsuccessful Transfers (2)]", "<problems>"}));
  EXPECT_FALSE(m.shouldSelectRow(m.rows(Table::lower)[3]));

  // Collapsing the downloads: back to one table; the downloads header row stays.
  ASSERT_TRUE(m.toggle(0, Table::lower));
  // toggle has only flipped the flag, so the split ends with this reload.
  m.reloadRows(2);
  EXPECT_FALSE(m.isSplit());
  EXPECT_EQ(names(m, Table::upper),
            (Names{"[Uploads (1)]", "a", "[Downloads (1)]", "[Unsuccessful Transfers (2)]", "<problems>"}));
  EXPECT_FALSE(m.groupRow(m.rows(Table::upper)[2]).expanded);
  EXPECT_EQ(m.groupRow(m.rows(Table::upper)[0]).sizeHeader, "Size");
  // The downloads group is collapsed and has no rows under it, hence no size header, while the
  // uploads header above keeps its own.
  EXPECT_EQ(m.groupRow(m.rows(Table::upper)[2]).sizeHeader, "");
  EXPECT_FALSE(m.toggle(1, Table::upper));  // a file row
  EXPECT_FALSE(m.toggle(99, Table::upper));
  // Index 3 counts in the merged table: uploads header, a, downloads header, unsuccessful header.
  ASSERT_TRUE(m.toggle(3, Table::upper));  // the unsuccessful group
  m.reloadRows(3);
  EXPECT_EQ(names(m, Table::upper),
            (Names{"[Uploads (1)]", "a", "[Downloads (1)]", "[Unsuccessful Transfers (2)]"}));
}

TEST(TransfersModelTest, PendingCountsAloneShowTheHeaderAndBatchTitles) {
  TransfersModel m;
  // Both lists are empty, but 10 - 4 = 6 files are outstanding, which is enough to keep uploads
  // active. The title then comes from the batch counts, not from the number of rows.
  auto s = snapshot({}, {});
  s.__set_globalFileTotalCount(10);
  s.__set_globalFileCompletedCount(4);
  s.__set_globalByteTotalCount(2000000);
  s.__set_globalByteCompletedCount(1500000);
  m.applySnapshot(s);
  uiipc::NetworkActivityInfo activity;
  activity.__set_uploadBytesPerSecond(300000);
  activity.__set_uploadTimeRemaining(125);
  m.applyNetworkActivity(activity);
  m.finishRefresh();
  m.reloadRows(0);
  EXPECT_EQ(names(m, Table::upper), (Names{"[Uploads (4 of 10 complete)]"}));
  EXPECT_EQ(m.uploadsFooter().text, "Uploaded 1.5 MB of 2 MB (300 KB/s)");
  EXPECT_TRUE(m.uploadsFooter().shown);
  EXPECT_FALSE(m.downloadsFooter().shown);
  // 125 seconds are 2 * 60 + 5.
  EXPECT_EQ(m.groupRow(m.rows(Table::upper)[0]).progressValue, "(Est 2 min, 5 sec)");

  // Offline: no speed, unknown estimate.
  EXPECT_TRUE(m.updateOffline(true, 1));
  // The reason for being offline changes from the status to the path, but the state does not, so
  // no change is reported.
  EXPECT_FALSE(m.updateOffline(false, std::nullopt));
  m.reloadRows(1);
  EXPECT_EQ(m.uploadsFooter().text, "Uploaded 1.5 MB of 2 MB");
  EXPECT_EQ(m.groupRow(m.rows(Table::upper)[0]).progressValue, "(Unknown)");
  // A good path and a status other than 1 bring the model back online, which is a change.
  EXPECT_TRUE(m.updateOffline(true, 0));
}

TEST(TransfersModelTest, FileRowStates) {
  TransfersModel m;
  m.applySnapshot(
      snapshot({transfer("up.txt", 2000000, 1500000, 7), transfer("noseq", 100, 0),
                transfer("unknown", -1, 0, 8), transfer("started", -1, 5, 9), transfer("empty", 0, 0, 10)},
               {transfer("down", 100, 50, 11)}));
  m.finishRefresh();
  m.reloadRows(0);
  // Falls back to the first download when no upload has the name. That is how "down" is found, but
  // a mistyped upload name would get the same record.
  auto find = [&](const std::string& name) {
    for (const auto& r : m.uploads()) {
      if (r->name == name) {
        return r;
      }
    }
    return m.downloads().front();
  };
  const auto up = m.fileRow(find("up.txt"), true);
  EXPECT_TRUE(up.isUpload);
  EXPECT_EQ(up.stopUploadSeqNo, 7);
  EXPECT_EQ(up.sizeText, "1.5 of 2 MB");
  // No network activity was applied, so the upload estimate is still its initial -1 and no time
  // can be given.
  EXPECT_EQ(up.progressText, "Calculating…");
  EXPECT_DOUBLE_EQ(*up.progress, 75.0);
  EXPECT_EQ(up.sizeLeadingToColumn, 328);
  EXPECT_FALSE(m.fileRow(find("up.txt"), false).stopUploadSeqNo);  // switch off
  EXPECT_FALSE(m.fileRow(find("noseq"), true).stopUploadSeqNo);    // no sequence number
  const auto down = m.fileRow(find("down"), true);
  EXPECT_FALSE(down.isUpload);
  // The download does carry a sequence number, 11; it has no stop button because only uploads can
  // be stopped.
  EXPECT_FALSE(down.stopUploadSeqNo);

  // The size is -1 in the first two cases, and the bytes completed, 0 or 5, choose between the two
  // progress texts. The third has a known size of 0, which must stay pending and not reach the
  // division.
  const struct {
    const char* name;
    const char* size;
    const char* progress;
  } cases[] = {{"unknown", "Unknown", "Pending"},
               {"started", "Unknown", "Calculating…"},
               {"empty", "0 bytes", "Pending"}};
  for (const auto& c : cases) {
    const auto row = m.fileRow(find(c.name), true);
    EXPECT_EQ(row.sizeText, c.size) << c.name;
    EXPECT_EQ(row.progressText, c.progress) << c.name;
    EXPECT_FALSE(row.progress) << c.name;
    EXPECT_EQ(row.sizeLeadingToColumn, 350) << c.name;
  }

  // A stop sent: the row says so until a snapshot no longer lists the upload.
  m.markStopping(7);
  const auto stopping = m.fileRow(find("up.txt"), true);
  EXPECT_EQ(stopping.sizeText, "Stopping…");
  EXPECT_EQ(stopping.progressText, "Stopping…");
  EXPECT_FALSE(stopping.stopUploadSeqNo);
  EXPECT_FALSE(stopping.progress);
  // The upload returns as a new record with the same number 7, so the stop survives a refresh.
  m.applySnapshot(snapshot({transfer("up.txt", 2000000, 1600000, 7)}, {}));
  EXPECT_EQ(m.stoppingSeqNos(), (std::set<std::int64_t>{7}));
  // Number 7 is no longer listed, so its stop is forgotten.
  m.applySnapshot(snapshot({transfer("other", 10, 1, 12)}, {}));
  EXPECT_TRUE(m.stoppingSeqNos().empty());
}

TEST(TransfersModelTest, UnreadableListsKeepThePreviousRowsAndBadNamesAreMended) {
  TransfersModel m;
  // Neither 0xFF nor 0xFE can begin a UTF-8 sequence, so each is replaced on its own and two
  // replacement characters are expected.
  m.applySnapshot(snapshot({transfer(std::string("bad\xff\xfe") + "name", 10, 1)}, {}));
  ASSERT_EQ(m.uploads().size(), 1u);
  EXPECT_EQ(m.uploads()[0]->name, "bad\xEF\xBF\xBD\xEF\xBF\xBDname");
  // The download list is never set, so the empty upload list sent with it is not taken either and
  // the earlier upload stays, while the problem count is still updated.
  uiipc::TransferSnapshot partial;
  partial.__set_uploadFiles({});
  partial.__set_problemItemsCount(3);
  EXPECT_FALSE(m.applySnapshot(partial));
  EXPECT_EQ(m.uploads().size(), 1u);
  EXPECT_EQ(m.problemItemsCount(), 3);
  uiipc::Transfer nameless;
  nameless.__set_size(5);
  m.applySnapshot(snapshot({nameless, transfer(std::string(5000, 'x'), 1, 0)}, {}));
  EXPECT_EQ(m.uploads()[0]->name, "");
  // All characters are single bytes, so the cut falls exactly on the limit.
  EXPECT_EQ(m.uploads()[1]->name.size(), 1024u);
}

TEST(TransfersModelTest, NetworkActivityFailureAndTheRetainedDownloadLine) {
  TransfersModel m;
  auto s = snapshot({}, {transfer("d", 100, 90)});
  s.__set_downloadGlobalFileTotalCount(1);
  s.__set_downloadGlobalByteTotalCount(100);
  s.__set_downloadGlobalByteCompletedCount(90);
  m.applySnapshot(s);
  uiipc::NetworkActivityInfo activity;
  activity.__set_downloadTimeRemaining(30);
  activity.__set_downloadBytesPerSecond(1000);
  m.applyNetworkActivity(activity);
  m.finishRefresh();
  m.reloadRows(100);
  EXPECT_EQ(m.downloadsFooter().text, "Downloaded 90 bytes of 100 bytes (1 KB/s)");
  // A failed activity call while downloads were active keeps the estimate.
  m.applyNetworkActivity(std::nullopt);
  // The finishRefresh above recorded active downloads, and that is what protects the estimate
  // here.
  EXPECT_EQ(m.downloadTimeRemaining(), 30);

  // The downloads end at 90 of 100: the line stays for five awake seconds.
  m.applySnapshot(snapshot({}, {}));
  // This failed call still sees the downloads of the previous refresh as active and keeps 30; it
  // is finishRefresh that then sets -1.
  m.applyNetworkActivity(std::nullopt);
  m.finishRefresh();
  EXPECT_EQ(m.downloadTimeRemaining(), -1);
  // No reload has seen the idle state yet, so the grace period has not begun.
  EXPECT_TRUE(m.hasRetainedDownloadFooter(101));
  EXPECT_TRUE(m.hasSomethingToShow(101));
  // Starts the grace period at 101, so 105.9 is 4.9 seconds in and still shows the line, while 106
  // is the full five and ends it.
  m.reloadRows(101);
  EXPECT_TRUE(m.downloadsFooter().shown);
  EXPECT_TRUE(m.rows(Table::upper).empty());
  m.reloadRows(105.9);
  EXPECT_TRUE(m.downloadsFooter().shown);
  EXPECT_TRUE(m.hasRetainedDownloadFooter(105.9));
  EXPECT_FALSE(m.hasRetainedDownloadFooter(106));
  // Past the grace period the reload resets the smoothing, which leaves nothing to show.
  m.reloadRows(106);
  EXPECT_FALSE(m.downloadsFooter().shown);
  EXPECT_FALSE(m.hasSomethingToShow(106));

  // Downloads that end complete hide the line at once; a failed activity call with no downloads
  // before drops the estimate.
  TransfersModel done;
  auto full = snapshot({}, {transfer("d", 100, 100)});
  full.__set_downloadGlobalFileTotalCount(1);
  full.__set_downloadGlobalFileCompletedCount(1);
  full.__set_downloadGlobalByteTotalCount(100);
  full.__set_downloadGlobalByteCompletedCount(100);
  done.applySnapshot(full);
  done.finishRefresh();
  done.reloadRows(0);
  done.applySnapshot(snapshot({}, {}));
  done.applyNetworkActivity(std::nullopt);
  done.finishRefresh();
  // The last step showed 100 of 100 bytes, so the batch is not incomplete and gets no grace
  // period.
  EXPECT_FALSE(done.hasRetainedDownloadFooter(0.5));
  done.reloadRows(0.5);
  EXPECT_FALSE(done.downloadsFooter().shown);
}

TEST(TransfersModelTest, ReopeningClearsAFinishedDownloadBatchOnly) {
  TransfersModel m;
  auto s = snapshot({}, {transfer("d", 100, 100)});
  s.__set_downloadGlobalFileTotalCount(1);
  s.__set_downloadGlobalFileCompletedCount(1);
  s.__set_downloadGlobalByteTotalCount(100);
  s.__set_downloadGlobalByteCompletedCount(100);
  m.applySnapshot(s);
  // The reload is what fills the smoothing state; applySnapshot alone only stores the counts.
  m.reloadRows(0);
  EXPECT_TRUE(m.downloadSmoothing().hasDisplay());
  m.reconcileRetainedDownloadSessionOnReopen();
  EXPECT_FALSE(m.downloadSmoothing().hasDisplay());

  // Now 50 of 100 bytes and 0 of 1 files are done, so the batch is incomplete and reopening must
  // leave its display alone.
  s.__set_downloadGlobalByteCompletedCount(50);
  s.__set_downloadGlobalFileCompletedCount(0);
  m.applySnapshot(s);
  m.reloadRows(1);
  m.reconcileRetainedDownloadSessionOnReopen();
  EXPECT_TRUE(m.downloadSmoothing().hasDisplay());
}

}  // namespace
}  // namespace kiv::ui
