// The content fetcher between a stub engine and a stub sync application on real sockets: shared
// downloads, cancellation, the files it takes over, the errors it hands on, search retries and the
// active-download reports.
#include "FileProviderExt/Services/contentfetcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FileProviderExt/Services/servicestestsupport.h"
#include "FileProviderExt/itemtestsupport.h"

namespace kiv::extension {
namespace {

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;
using namespace std::chrono_literals;

// Every answer of the requests made through it, by request number.
class FetchAnswers {
 public:
  struct Answer {
    std::optional<fs::path> file;
    fp::ItemPtr item;
    std::optional<FpeError> error;
  };
  // The returned handler holds a bare this, so the FetchAnswers object must outlive every request
  // made through it.
  ContentFetcher::FetchCompletion completion(int request) {
    return [this, request](std::optional<fs::path> file, fp::ItemPtr item, std::optional<FpeError> error) {
      recorder_.record([&] {
        answers_.emplace(request, Answer{std::move(file), std::move(item), std::move(error)});
      });
      ++answerCount_;
    };
  }
  // The result of the wait is ignored and the lookup after it decides, so a timeout gives nullopt.
  // With 0ms it tells whether the answer had already arrived when the caller asked.
  std::optional<Answer> await(int request, std::chrono::milliseconds timeout = 20s) {
    std::optional<Answer> answer;
    recorder_.await([&] { return answers_.count(request) != 0; }, timeout);
    recorder_.read([&] {
      if (const auto it = answers_.find(request); it != answers_.end()) {
        answer = it->second;
      }
      return 0;
    });
    return answer;
  }
  // Counts handler runs, not requests: a request answered twice raises it by two, which is how the
  // tests notice a surplus answer.
  int count() const { return answerCount_.load(); }

 private:
  test::Recorder recorder_;
  // A multimap keeps a second answer to the same request number, where emplace on a map would
  // silently drop it.
  std::multimap<int, Answer> answers_;
  std::atomic<int> answerCount_{0};
};

// Wires a real fetcher to the stub engine (tarnel), the stub sync application (sync) and a package
// manager, all owned by host_. The tests play the engine's part by calling the fetcher's report
// methods directly.
class ContentFetcherTest : public ::testing::Test {
 protected:
  // The fetcher and the package manager need each other: the first asks for temporary paths and
  // unzips, the second reports the unzip's outcome back. Item 17 is stored in the stub engine
  // because name lookups, and the record fetched after an unzip, read it from there.
  ContentFetcherTest() {
    fetcher_ = std::make_shared<ContentFetcher>(host_.ipcManager, host_.factory);
    fetcher_->setPackageManager(host_.packages);
    host_.packages->setContentFetcher(fetcher_);
    fetcher_->setDownloadsDrainedHandler([this] { ++drained_; });
    host_.tarnel->items[17] = test::tarnelRecord(17, 2, "report.pdf", ItemType::FILE, 11);
  }
  // Members are destroyed in reverse order, so drained_ would go before fetcher_, whose drained
  // handler writes to it. Letting go of the fetcher here happens while the other members still
  // live.
  ~ContentFetcherTest() override { fetcher_.reset(); }

  // The request number only labels the answer in answers_. It is independent of the identifier, so
  // several requests can ask for item 17 at once.
  std::shared_ptr<kp::Progress> fetch(int request, const std::string& identifier = "17") {
    return fetcher_->fetchItemContentsAsync(identifier, std::nullopt, {}, answers_.completion(request));
  }
  // The record's type picks the route: MAC_PACKAGE goes on to an unzip and leaves the requests
  // waiting, while a plain file is answered straight away.
  void complete(std::int64_t inode, const std::string& path, ItemType::type type = ItemType::FILE) {
    fetcher_->reportFetchItemContentsComplete(test::tarnelRecord(inode, 2, "report.pdf", type, 11), path);
  }

  test::ServicesHost host_;
  FetchAnswers answers_;
  std::shared_ptr<ContentFetcher> fetcher_;
  std::atomic<int> drained_{0};
};

TEST_F(ContentFetcherTest, ConcurrentRequestsShareOneDownloadAndEachGetsItsOwnFile) {
  const auto first = fetch(1);
  const auto second = fetch(2);
  EXPECT_EQ(host_.tarnel->seen("fetch"), std::vector<std::string>{"fetch 17"});
  EXPECT_EQ(fetcher_->waitersOf(17), 2u);

  // The engine reports per inode, so 5 of 11 bytes must show on the progress of both requests, not
  // just on the one that started the download.
  fetcher_->reportFetchItemContentsProgress(17, 5, 11);
  for (const auto& progress : {first, second}) {
    EXPECT_EQ(progress->totalUnitCount(), 11);
    EXPECT_EQ(progress->completedUnitCount(), 5);
  }

  const fs::path cached = host_.cacheFile("17.data", "hello world");
  complete(17, cached.string());
  const auto a = answers_.await(1);
  const auto b = answers_.await(2);
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(a->error);
  ASSERT_FALSE(b->error);
  ASSERT_TRUE(a->file && b->file);
  // One request gets the moved file itself and the other a hard link or copy made beside it, hence
  // different paths with the same parent folder and the same bytes.
  EXPECT_NE(*a->file, *b->file);
  for (const auto& file : {*a->file, *b->file}) {
    EXPECT_EQ(file.parent_path(), host_.temporary);
    EXPECT_EQ(kiv::test::readFile(file), "hello world");
  }
  ASSERT_TRUE(a->item);
  EXPECT_EQ(a->item->itemIdentifier(), "17");
  // Nothing is left in the engine's cache folder.
  EXPECT_FALSE(fs::exists(cached));
  EXPECT_TRUE(first->isFinished());
  EXPECT_TRUE(second->isFinished());
  // The handler runs per emptied list of downloads and not per request: two waiters on one
  // download make one call.
  EXPECT_EQ(drained_.load(), 1);

  // A second report for the same download finds nothing to answer.
  complete(17, host_.cacheFile("17.again", "x").string());
  // The entry left with the first report, so the second one stops at the lookup, before the path
  // it names is examined or moved.
  EXPECT_EQ(host_.log.count("Unknown inode ID: 17"), 1);
  EXPECT_EQ(answers_.count(), 2);
  EXPECT_TRUE(fetcher_->pendingInodes().empty());
}

TEST_F(ContentFetcherTest, ACancellationAnswersOnlyItsOwnRequestAndOnlyWhileItWaits) {
  const auto first = fetch(1);
  const auto second = fetch(2);
  first->cancel();
  const auto cancelled = answers_.await(1);
  ASSERT_TRUE(cancelled && cancelled->error);
  EXPECT_EQ(*cancelled->error, FpeError(fp::kCocoaErrorDomain, 3072));
  // The download goes on for the other request.
  EXPECT_TRUE(host_.tarnel->seen("cancel").empty());
  EXPECT_EQ(fetcher_->waitersOf(17), 1u);

  // With the last waiter gone nobody wants the bytes any more, so only now is the engine told to
  // cancel, and the list of downloads has drained.
  second->cancel();
  ASSERT_TRUE(answers_.await(2));
  EXPECT_EQ(host_.tarnel->seen("cancel"), std::vector<std::string>{"cancel 17"});
  EXPECT_EQ(drained_.load(), 1);
  // The engine may finish before it sees the cancel. Its late report must not answer either
  // request again, so the count stays at 2.
  complete(17, host_.cacheFile("late", "x").string());
  EXPECT_EQ(answers_.count(), 2);

  // Cancelling a request that was answered already changes nothing.
  const auto third = fetch(3);
  complete(17, host_.cacheFile("17.data", "bytes").string());
  ASSERT_TRUE(answers_.await(3));
  third->cancel();
  EXPECT_EQ(answers_.count(), 3);
  // The one entry is the cancel of the second request; the third had its file already and sends
  // none.
  EXPECT_EQ(host_.tarnel->seen("cancel").size(), 1u);
}

// The engine's refusal replaces the usual cancellation error in the answer, but the entry still
// goes, so the request cannot hang on a download that the engine does not know.
TEST_F(ContentFetcherTest, ACancellationTheEngineRefusesStillEndsTheRequestWithItsError) {
  host_.tarnel->refuseCancel = true;
  fetch(1)->cancel();
  const auto answer = answers_.await(1);
  ASSERT_TRUE(answer && answer->error);
  EXPECT_EQ(answer->error->code(), fp::code::kNoSuchItem);
  EXPECT_TRUE(fetcher_->pendingInodes().empty());
}

// What the engine names as the downloaded file must be a regular file of its own.
TEST_F(ContentFetcherTest, OnlyARegularFileIsTakenOver) {
  // The link points at a proper regular file, so a check that followed links would accept it and
  // this case would fail.
  const fs::path target = host_.cacheFile("target", "secret");
  fs::create_symlink(target, host_.cache / "link");
  fs::create_directories(host_.cache / "folder");
  struct Case {
    std::string name;
    std::string path;
    std::int64_t code;
  };
  // An empty path is turned down before the disk is looked at and counts as an unreachable server.
  // The other three reach the file check and come back as an item that does not exist.
  const std::vector<Case> cases = {
      {"a link", (host_.cache / "link").string(), fp::code::kNoSuchItem},
      {"a folder", (host_.cache / "folder").string(), fp::code::kNoSuchItem},
      {"a vanished file", (host_.cache / "gone").string(), fp::code::kNoSuchItem},
      {"no path", "", fp::code::kServerUnreachable},
  };
  int request = 0;
  // Each refusal removes the entry for inode 17, so the next turn starts a new download. The
  // request number must rise because answers_ keeps the earlier answers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fetch(++request);
    complete(17, c.path);
    const auto answer = answers_.await(request);
    ASSERT_TRUE(answer && answer->error);
    EXPECT_EQ(answer->error->code(), c.code);
    EXPECT_FALSE(answer->file);
  }
  // A refusal leaves what it found alone: the link, its target and the folder are neither moved
  // nor deleted.
  EXPECT_EQ(kiv::test::readFile(target), "secret");
  EXPECT_TRUE(fs::is_symlink(host_.cache / "link"));
  EXPECT_TRUE(fs::is_directory(host_.cache / "folder"));
}

TEST_F(ContentFetcherTest, EngineErrorsBecomeTheFrameworksErrors) {
  struct Case {
    FetchItemContentsError::type engine;
    std::string domain;
    std::int64_t code;
  };
  // The last row casts a bare number into the enum: a code without a name here must still end the
  // request, with the same error as OFFLINE, instead of leaving it waiting.
  const std::vector<Case> cases = {
      {FetchItemContentsError::PERMISSION_DENIED, fp::kCocoaErrorDomain, 257},
      {FetchItemContentsError::VERSION_MISMATCH, fp::kCocoaErrorDomain, 256},
      {FetchItemContentsError::OUT_OF_DISK_SPACE, fp::kCocoaErrorDomain, 640},
      {FetchItemContentsError::EXIT_SIGNALLED, fp::kFileProviderErrorDomain, -1004},
      {FetchItemContentsError::OFFLINE, fp::kFileProviderErrorDomain, -1004},
      {static_cast<FetchItemContentsError::type>(99), fp::kFileProviderErrorDomain, -1004},
  };
  int request = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    fetch(++request);
    fetcher_->reportFetchItemContentsError(17, c.engine);
    const auto answer = answers_.await(request);
    ASSERT_TRUE(answer && answer->error);
    EXPECT_EQ(answer->error->domain(), c.domain);
    EXPECT_EQ(answer->error->code(), c.code);
    EXPECT_EQ(answer->error->userInfo().count("NSLocalizedFailureReason"),
              c.engine == FetchItemContentsError::VERSION_MISMATCH ? 1u : 0u);
  }
  // Each turn has a single download pending, so its error empties the list and the handler runs
  // once per case: 6 cases, 6 calls.
  EXPECT_EQ(drained_.load(), static_cast<int>(cases.size()));
}

TEST_F(ContentFetcherTest, RequestsThatCannotStartAreAnsweredAtOnce) {
  fetch(1, fp::kWorkingSetContainerItemIdentifier);
  // The zero timeout is the point: the answer must have been given by the time fetch returned.
  const auto invalid = answers_.await(1, 0ms);
  ASSERT_TRUE(invalid && invalid->error);
  EXPECT_EQ(invalid->error->code(), fp::code::kNoSuchItem);
  EXPECT_TRUE(fetcher_->pendingInodes().empty());

  host_.tarnel->fetchRefusal = FSErrorCode::ITEM_DOESNT_EXIST;
  fetch(2);
  const auto refused = answers_.await(2, 0ms);
  ASSERT_TRUE(refused && refused->error);
  EXPECT_EQ(refused->error->code(), fp::code::kNoSuchItem);
  EXPECT_EQ(refused->error->userInfo().at("KIVFailureReason"), "ITEM_DOESNT_EXIST");
  EXPECT_TRUE(fetcher_->pendingInodes().empty());
  // Two requests failed but the handler ran once, so not every refused request counts as a drained
  // download.
  EXPECT_EQ(drained_.load(), 1);
}

TEST_F(ContentFetcherTest, ASearchResultIsAskedForAgainOnlyWhenTheSyncApplicationMadeIt) {
  ItemInfo info;
  ::kiv::ItemIdentifier id;
  id.__set_id("k");
  id.__set_itemType(ItemType::FILE);
  info.__set_id(id);
  info.__set_name("found.pdf");
  // The cached search presentation is what makes a fetch of 17 ask the sync application first;
  // without it the fetch goes straight to the engine, as in the tests above. The refusal set next
  // holds for every try, so the tries run out.
  host_.factory->cacheSearchPresentation(17, info, 2);
  host_.tarnel->fetchRefusal = FSErrorCode::ITEM_DOESNT_EXIST;

  // Made (code 0): four tries, 300 ms apart, then the fourth error.
  host_.ipcManager->handleEnsureItemExistsForSearchResponse(5, 0);
  // The answer to request 5 was handed in before this fetch, while the one to request 6 below
  // comes after its fetch. Both orders have to work.
  const auto started = std::chrono::steady_clock::now();
  fetch(1);
  const auto answer = answers_.await(1);
  ASSERT_TRUE(answer && answer->error);
  EXPECT_EQ(answer->error->code(), fp::code::kNoSuchItem);
  EXPECT_EQ(host_.tarnel->seen("fetch").size(), 4u);
  // Four tries have three pauses between them: 3 x 300 ms = 900 ms at the least.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  // The sync application is asked once for all four tries, and by the search result's own id "k"
  // rather than by the inode.
  EXPECT_EQ(host_.sync->recorder.read([&] { return host_.sync->ensured; }), std::vector<std::string>{"k"});

  // Anything else: one try.
  host_.sync->ensureRequestId = 6;
  fetch(2);
  EXPECT_EQ(host_.tarnel->seen("fetch").size(), 4u);  // waiting for the answer
  host_.ipcManager->handleEnsureItemExistsForSearchResponse(6, 2);
  ASSERT_TRUE(answers_.await(2));
  // One more than the four from before: code 2 still lets the engine be asked, but without
  // repeats.
  EXPECT_EQ(host_.tarnel->seen("fetch").size(), 5u);
}

TEST_F(ContentFetcherTest, AnEnsureItemAnswerAfterACancellationStartsNoDownload) {
  ItemInfo info;
  ::kiv::ItemIdentifier id;
  id.__set_id("k");
  info.__set_id(id);
  host_.factory->cacheSearchPresentation(17, info, 2);
  // The cancel falls between the question to the sync application and its answer, when the engine
  // has not heard of the download yet. The go-ahead that follows must find nobody to fetch for.
  fetch(1)->cancel();
  ASSERT_TRUE(answers_.await(1));
  host_.ipcManager->handleEnsureItemExistsForSearchResponse(5, 0);
  EXPECT_TRUE(host_.tarnel->seen("fetch").empty());
}

TEST_F(ContentFetcherTest, APackageIsUnzippedFromTheTemporaryFolderAndAFailedUnzipIsOffline) {
  fetch(1);
  const fs::path zipped = host_.cacheFile("17.zip", "PK");
  complete(17, zipped.string(), ItemType::MAC_PACKAGE);
  const auto unzip = host_.tarnel->seen("unzip");
  // Below, rfind with position 0 can match only at the very start, so a result of 0 means that the
  // command begins with the temporary folder's path.
  ASSERT_EQ(unzip.size(), 1u);
  // The engine's archive now lies in the temporary folder, where the unzip check lets it pass.
  EXPECT_EQ(unzip[0].rfind("unzip " + host_.temporary.string() + "/", 0), 0u) << unzip[0];
  EXPECT_FALSE(fs::exists(zipped));

  // The request has been waiting since complete. The failure reaches the fetcher through the
  // package manager, and only then is it answered.
  host_.packages->unzipPackageResponse(70, ZipUnzipErrorReason::UNKNOWN);
  const auto answer = answers_.await(1);
  ASSERT_TRUE(answer && answer->error);
  EXPECT_EQ(*answer->error, FpeError::serverUnreachable());
  EXPECT_EQ(host_.log.count("Package unzip failed, calling completion handler with offline error"), 1);
}

TEST_F(ContentFetcherTest, AnUnzippedPackageIsHandedOverWithTheEnginesRecord) {
  fetch(1);
  fetch(2);
  const fs::path folder = host_.temporary / "unzipped";
  fs::create_directories(folder / "Contents");
  std::ofstream(folder / "Contents" / "index.xml") << "<doc/>";
  // This report carries no record, unlike a plain completion, so the fetcher asks the engine for
  // item 17 and gets the one stored by the fixture.
  fetcher_->reportPackageUnzipSucceeded(17, folder.string());
  const auto a = answers_.await(1);
  const auto b = answers_.await(2);
  ASSERT_TRUE(a && b && a->file && b->file);
  // One request receives the unzipped folder itself, the other a recursive copy, since a folder
  // cannot be hard-linked.
  EXPECT_EQ(*a->file, folder);
  EXPECT_EQ(kiv::test::readFile(*b->file / "Contents" / "index.xml"), "<doc/>");
  // The engine's record of the package names the item.
  ASSERT_TRUE(a->item);
  EXPECT_EQ(a->item->filename(), "report.pdf");
}

TEST_F(ContentFetcherTest, CancelAllAnswersEveryWaiterAndDrainsOnce) {
  // With nothing pending there is nothing to drain, so the handler must stay quiet.
  fetcher_->cancelAllPendingDownloads(FpeError::serverUnreachable());
  EXPECT_EQ(drained_.load(), 0);

  fetch(1, "17");
  fetch(2, "17");
  fetch(3, "18");
  fetcher_->cancelAllPendingDownloads(FpeError::serverUnreachable());
  EXPECT_EQ(answers_.count(), 3);
  for (int request : {1, 2, 3}) {
    const auto answer = answers_.await(request, 0ms);
    ASSERT_TRUE(answer && answer->error);
    EXPECT_EQ(*answer->error, FpeError::serverUnreachable());
  }
  // Three requests on two inodes end in one drain, because the list is emptied as a whole. The
  // engine gets no cancel here, unlike when the last waiter cancels by itself.
  EXPECT_EQ(drained_.load(), 1);
  EXPECT_TRUE(host_.tarnel->seen("cancel").empty());
}

TEST_F(ContentFetcherTest, ProgressUnitsFollowTheEnginesBytes) {
  const auto progress = fetch(1);
  EXPECT_EQ(progress->totalUnitCount(), 100);
  // A report of 0 of 0 turns into 1 of 1 unit on the progress, while the row below keeps a size of
  // 0.
  fetcher_->reportFetchItemContentsProgress(17, 0, 0);
  EXPECT_EQ(progress->totalUnitCount(), 1);
  EXPECT_EQ(progress->completedUnitCount(), 1);
  // Without a real total the list shows no sizes.
  auto rows = fetcher_->activeDownloads();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].size, 0);
  // More bytes than the total are capped: 50 of 20 shows as 20 of 20.
  fetcher_->reportFetchItemContentsProgress(17, 50, 20);
  EXPECT_EQ(progress->totalUnitCount(), 20);
  EXPECT_EQ(progress->completedUnitCount(), 20);
  // A lower figure after a higher one is taken as it comes, so the row falls back to 7.
  fetcher_->reportFetchItemContentsProgress(17, 7, 20);
  rows = fetcher_->activeDownloads();
  EXPECT_EQ(rows[0].size, 20);
  EXPECT_EQ(rows[0].bytesCompleted, 7);
  fetcher_->reportFetchItemContentsProgress(99, 1, 2);
  EXPECT_EQ(host_.log.count("Unknown inode ID: 99"), 1);
}

TEST_F(ContentFetcherTest, ActiveDownloadsAreReportedEachSecondThenOnceEmpty) {
  // Takes a copy through the recorder, because reports keep arriving while the test looks at them.
  auto reports = [&] { return host_.sync->recorder.read([&] { return host_.sync->activeDownloads; }); };
  fetch(1);
  ASSERT_TRUE(host_.sync->recorder.await([&] { return host_.sync->activeDownloads.size() >= 3; }, 10s));
  auto seen = reports();
  for (const auto& report : seen) {
    ASSERT_EQ(report.downloads.size(), 1u);
    EXPECT_EQ(report.downloads[0].inodeId, 17);
    EXPECT_EQ(report.sourceId, fetcher_->downloadReportSourceId());
  }
  // The engine's name replaces the placeholder once looked up.
  EXPECT_EQ(seen.back().downloads[0].name, "report.pdf");
  // At least three reports went out, yet the name was looked up at most twice: a found name is
  // kept and not asked for each second.
  EXPECT_LE(host_.tarnel->seen("getItem").size(), 2u);
  EXPECT_GE(seen[2].at - seen[1].at, 900ms);

  complete(17, host_.cacheFile("17.data", "hello").string());
  ASSERT_TRUE(
      host_.sync->recorder.await([&] { return host_.sync->activeDownloads.back().downloads.empty(); }));
  // The wait of 1500 ms is longer than the one-second interval, so a reporter that was still
  // running would add a report and change the size.
  const auto ended = reports().size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(reports().size(), ended);
}

TEST_F(ContentFetcherTest, AnItemWithoutANameKeepsThePlaceholderAfterTwoLookups) {
  host_.tarnel->items[17] = test::tarnelRecord(17, 2, "", ItemType::FILE, 11);
  fetch(1);
  // Four progress reports give the fetcher several occasions to look the name up again. The pause
  // after the second lookup leaves time for a wrong third one to show.
  for (int i = 0; i < 4; ++i) {
    fetcher_->reportFetchItemContentsProgress(17, i, 10);
  }
  ASSERT_TRUE(kiv::test::waitUntil([&] { return host_.tarnel->seen("getItem").size() >= 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(host_.tarnel->seen("getItem").size(), 2u);
  EXPECT_EQ(fetcher_->activeDownloads()[0].name, downloadPlaceholderName());
}

TEST(ContentFetcherReports, AnUnreachableSyncApplicationOnlyLogs) {
  test::ServicesHost host(false);
  auto fetcher = std::make_shared<ContentFetcher>(host.ipcManager, host.factory);
  FetchAnswers answers;
  fetcher->fetchItemContentsAsync("17", std::nullopt, {}, answers.completion(1));
  ASSERT_TRUE(
      kiv::test::waitUntil([&] { return host.log.startsWith("Failed to report active downloads: "); }));
  // A failed report concerns only the list shown elsewhere; the download itself stays pending.
  EXPECT_EQ(fetcher->pendingInodes(), std::vector<std::uint64_t>{17});
}

}  // namespace
}  // namespace kiv::extension
