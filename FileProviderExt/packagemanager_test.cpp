// The package manager between a stub engine on a real socket and the domain's temporary folder on
// disk: requests, answers, cancellation, and what it removes.
#include "FileProviderExt/packagemanager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "FileProviderExt/extensiontestsupport.h"
#include "FileProviderExt/ipcmanager.h"
#include "FileProviderExt/temporarypaths.h"
#include "FileProviderExt/thriftservice.h"
#include "testing/support/testsupport.h"

namespace kiv::extension {
namespace {

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;

// The engine's side: numbers each request, or refuses them all.
class PackageStubEngine : public FileProviderExtensionToTarnelNull {
 public:
  // The call is recorded before the refusal is checked, so a refused request still shows up in
  // `calls`. A line has the form "zip <folder> <zipped file>", which the tests take apart again by
  // prefix.
  int64_t zipFolderContents(const std::string& contentPath, const std::string& pathToZip) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("zip " + contentPath + " " + pathToZip);
    if (refuse) {
      throw std::runtime_error("refused");
    }
    // Zip and unzip share one counter, incremented before use: the first request of a test gets
    // 41, the next 42, whichever kind it is. With `reuseIds` both kinds get 7 every time.
    return reuseIds ? 7 : ++lastId;
  }
  int64_t unzipPackage(const std::string& contentPath, const std::string& pathToUnzip) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("unzip " + contentPath + " " + pathToUnzip);
    if (refuse) {
      throw std::runtime_error("refused");
    }
    return reuseIds ? 7 : ++lastId;
  }
  // Returns a copy made under the lock, so a test can index into it while the server side may
  // still be appending.
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }

  std::mutex mutex;
  std::vector<std::string> calls;
  int64_t lastId = 40;
  // Makes both methods throw an exception that the service does not declare; the Thrift processor
  // reports it to the client as an application error, so the caller gets no id. The tests set this
  // flag and `reuseIds` before their first request.
  bool refuse = false;
  bool reuseIds = false;
};

// Stands in for the content fetcher and keeps each outcome as one line, such as "unzipped 12
// <folder>" or "failed 9", so that a test can check both the result and how many times it was
// reported.
class RecordingFetcher : public PackageUnzipReceiver {
 public:
  void reportPackageUnzipSucceeded(std::uint64_t inodeId, const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex);
    outcomes.push_back("unzipped " + std::to_string(inodeId) + " " + path);
  }
  void reportPackageUnzipFailed(std::uint64_t inodeId) override {
    std::lock_guard<std::mutex> lock(mutex);
    outcomes.push_back("failed " + std::to_string(inodeId));
  }
  std::mutex mutex;
  std::vector<std::string> outcomes;
};

// The stream is a temporary that closes at the end of its statement, so the text is on disk before
// the function returns.
void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Wires the real domain manager, IPC manager and package manager to the stub engine behind a
// Thrift server. Request ids are predictable because every test gets a new engine, and the tests
// play the engine's answers themselves by calling the response methods directly.
class PackageManagerTest : public ::testing::Test {
 protected:
  PackageManagerTest() : PackageManagerTest(true) {}
  // With `false` the folder manager reports no temporary directory, although the folder itself is
  // created on disk in both cases.
  explicit PackageManagerTest(bool withTemporaryFolder) {
    fs::create_directories(temporary_);
    domain_.identifier = "kiv";
    domain_.displayName = "Kiv Drive";
    auto folders = std::make_shared<test::FolderManager>(
        domain_, folders_.path() / "state",
        withTemporaryFolder ? std::optional<fs::path>(temporary_) : std::nullopt);
    // The lambda holds the folder manager by shared pointer and returns that same one for whatever
    // domain is asked about.
    domainManager_ =
        std::make_shared<DomainManager>(domain_, [folders](const fp::Domain&) { return folders; });
    ipcManager_ = std::make_shared<IPCManager>(domainManager_, std::make_shared<FpeIdentifier>("uuid-1"));
    ipcManager_->setTarnelToFpeServerDelegate(delegate_);
    // The display name has to equal the domain's, set above: TarnelIPC, the client end, builds its
    // connection from the pipe name and the domain's display name.
    engineServer_ = ThriftService::start("FpeToTarnel", "Kiv Drive",
                                         std::make_shared<FileProviderExtensionToTarnelProcessor>(engine_));
    packages_ = std::make_shared<PackageManager>(ipcManager_, domainManager_);
    // Only a weak pointer is handed over; the fixture's `fetcher_` member is what keeps the
    // receiver alive.
    packages_->setContentFetcher(fetcher_);
  }
  // The client connections are closed first, on the IPC manager's own queue and synchronously, so
  // that none is left open when the server stops.
  ~PackageManagerTest() override {
    ipcManager_->queue().sync([&] { ipcManager_->shutdownConnections(true); });
    engineServer_->stop();
  }

  // A package folder staged in the temporary folder, with a link inside it to a folder of the
  // user's that must survive every removal.
  std::shared_ptr<FpeNodeMetadata> stagePackage(const std::string& name) {
    const fs::path folder = temporary_ / name;
    writeText(folder / "Contents" / "index.xml", "<doc/>");
    // A removal that followed this link would delete keep.txt, which is why tests check that file
    // after the folder is gone.
    fs::create_directory_symlink(precious_, folder / "Contents" / "elsewhere");
    auto metadata = std::make_shared<FpeNodeMetadata>();
    metadata->__set_inodeId(-1);
    metadata->__set_type(ItemType::MAC_PACKAGE);
    metadata->__set_contentPath(folder.string());
    return metadata;
  }

  // The continuations note the contentPath as it is at the moment they are called. A failure
  // therefore shows the package's folder and a success the zipped file. The operation is written
  // as its number: 0 for CREATE, 1 for EDIT.
  ZipContinuation recording() {
    return {
        [this](const std::shared_ptr<FpeNodeMetadata>& m) {
          outcomes_.push_back("failed " + m->contentPath);
        },
        [this](OperationType::type op, const std::shared_ptr<FpeNodeMetadata>& m, const std::string& hash) {
          outcomes_.push_back("zipped " + std::to_string(op) + " " + m->contentPath + " " + hash);
        }};
  }

  // Members are built in this order and destroyed in reverse, so the home folder and the group
  // container are in place before anything opens a socket and outlive the server and its clients.
  // `containerEnv_` reads `container_` and must stay below it.
  kiv::test::ScopedHome home_;
  kiv::test::TempDir container_;
  kiv::test::ScopedEnv containerEnv_{"KIV_GROUP_CONTAINER", container_.path().string()};
  kiv::test::TempDir folders_;
  const fs::path temporary_ = folders_.path() / "tmp";
  // Lies beside the temporary folder, not in it, so that any path reaching it counts as outside.
  // The initialiser also writes the file, which means it exists before the constructor's body
  // runs.
  const fs::path precious_ = [this] {
    writeText(folders_.path() / "precious" / "keep.txt", "keep");
    return folders_.path() / "precious";
  }();
  test::LogLines log_;
  fp::Domain domain_;
  std::shared_ptr<DomainManager> domainManager_;
  std::shared_ptr<test::NullTarnelToFpeDelegate> delegate_ =
      std::make_shared<test::NullTarnelToFpeDelegate>();
  std::shared_ptr<PackageStubEngine> engine_ = std::make_shared<PackageStubEngine>();
  std::shared_ptr<ThriftService> engineServer_;
  std::shared_ptr<IPCManager> ipcManager_;
  std::shared_ptr<RecordingFetcher> fetcher_ = std::make_shared<RecordingFetcher>();
  std::shared_ptr<PackageManager> packages_;
  std::vector<std::string> outcomes_;
};

TEST_F(PackageManagerTest, AZipAnswerRemovesThePackageFolderAndHandsOnTheZippedFile) {
  auto metadata = stagePackage("Report.pages");
  packages_->zipFolderContents(OperationType::EDIT, metadata, recording());
  const auto calls = engine_->seen();
  ASSERT_EQ(calls.size(), 1u);
  // The prefix ends with a slash, so what remains of the call is the zipped file's name alone.
  const std::string prefix =
      "zip " + (temporary_ / "Report.pages").string() + " " + temporary_.string() + "/";
  ASSERT_EQ(calls[0].rfind(prefix, 0), 0u) << calls[0];
  const std::string zipName = calls[0].substr(prefix.size());
  // The pattern is an uppercase UUID and admits no slash, which also proves that the zipped file
  // sits directly in the temporary folder.
  EXPECT_TRUE(
      std::regex_match(zipName, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
      << zipName;
  EXPECT_TRUE(outcomes_.empty());
  EXPECT_EQ(packages_->pendingZipRequests(), 1u);

  // The package's metadata may change meanwhile; the answer removes the folder the request named.
  metadata->__set_contentPath(precious_.string());
  packages_->zipFolderContentsResponse(41, ZipUnzipErrorReason::NONE, "c0ffee");
  // symlink_status looks at the path itself, so even a dangling link left there would fail the
  // check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary_ / "Report.pages")));
  EXPECT_TRUE(fs::exists(precious_ / "keep.txt"));
  ASSERT_EQ(outcomes_.size(), 1u);
  // The metadata named the precious folder a moment ago; on success its contentPath is replaced by
  // the path the engine was told to write to, together with the hash from the answer.
  EXPECT_EQ(outcomes_[0], "zipped 1 " + (temporary_ / zipName).string() + " c0ffee");
  EXPECT_EQ(packages_->pendingZipRequests(), 0u);
  EXPECT_EQ(log_.count("Package zip request 41 completed with error code: 0"), 1);

  // The answer is the request's only one.
  packages_->zipFolderContentsResponse(41, ZipUnzipErrorReason::NONE, "c0ffee");
  EXPECT_EQ(log_.count("zipRequestId: 41 isn't included in zipRequests map"), 1);
  EXPECT_EQ(outcomes_.size(), 1u);
}

// The folder goes whether or not the zip worked, since the engine has finished with it once it
// answers. The metadata still names the removed folder here, because contentPath changes only on
// success.
TEST_F(PackageManagerTest, AFailedZipStillRemovesTheFolderAndFailsTheRequestOnce) {
  auto metadata = stagePackage("Deck.key");
  packages_->zipFolderContents(OperationType::CREATE, metadata, recording());
  packages_->zipFolderContentsResponse(41, ZipUnzipErrorReason::UNKNOWN, "");
  EXPECT_FALSE(fs::exists(temporary_ / "Deck.key"));
  EXPECT_TRUE(fs::exists(precious_ / "keep.txt"));
  EXPECT_EQ(outcomes_, std::vector<std::string>{"failed " + (temporary_ / "Deck.key").string()});
  EXPECT_EQ(log_.count("Zip request with requestId: 41 returned errorCode: 5"), 1);
}

// Contrast with a failed answer: when the request never gets an id, the package's folder is left
// in place.
TEST_F(PackageManagerTest, ARequestTheEngineRefusesFailsAtOnceAndIsNotRecorded) {
  engine_->refuse = true;
  packages_->zipFolderContents(OperationType::CREATE, stagePackage("A.pages"), recording());
  EXPECT_EQ(outcomes_.size(), 1u);
  // Only the start of the line is compared; the rest is the text of the underlying error.
  EXPECT_TRUE(log_.startsWith("Failed to send zipFolder request to tarnel: Error "));
  EXPECT_TRUE(fs::exists(temporary_ / "A.pages"));

  // The file has to exist, or the request would be turned down before it reached the engine and
  // the refusal would not be tested.
  writeText(temporary_ / "download.zip", "PK");
  packages_->unzipPackage(9, (temporary_ / "download.zip").string());
  EXPECT_EQ(fetcher_->outcomes, std::vector<std::string>{"failed 9"});
  EXPECT_TRUE(log_.startsWith("Could not send package unzip request to tarnel Error "));
  EXPECT_EQ(packages_->pendingZipRequests() + packages_->pendingUnzipRequests(), 0u);
}

// An id the engine hands out twice leaves no request without its answer.
TEST_F(PackageManagerTest, AReusedIdAnswersTheRequestItReplaces) {
  engine_->reuseIds = true;
  packages_->zipFolderContents(OperationType::CREATE, stagePackage("One.pages"), recording());
  packages_->zipFolderContents(OperationType::CREATE, stagePackage("Two.pages"), recording());
  // Recording the second request under id 7 fails the first at once, so its continuation is still
  // called exactly once. The answer below then belongs to Two.pages.
  EXPECT_EQ(outcomes_, std::vector<std::string>{"failed " + (temporary_ / "One.pages").string()});
  packages_->zipFolderContentsResponse(7, ZipUnzipErrorReason::NONE, "");
  ASSERT_EQ(outcomes_.size(), 2u);
  // Only the beginning is compared, as the zipped file's name is generated. The hash is empty, so
  // the line ends in a space.
  EXPECT_EQ(outcomes_[1].rfind("zipped 0 " + temporary_.string(), 0), 0u) << outcomes_[1];
}

TEST_F(PackageManagerTest, AnUnzipAnswerHandsOverTheFolderAndRemovesTheDownloadedFileOnce) {
  writeText(temporary_ / "download.zip", "PK");
  packages_->unzipPackage(12, (temporary_ / "download.zip").string());
  const auto calls = engine_->seen();
  ASSERT_EQ(calls.size(), 1u);
  const std::string destination = calls[0].substr(calls[0].rfind(' ') + 1);
  EXPECT_EQ(fs::path(destination).parent_path(), temporary_);
  EXPECT_EQ(packages_->pendingUnzipRequests(), 1u);

  packages_->unzipPackageResponse(41, ZipUnzipErrorReason::NONE);
  // Id 41 leads back to inode 12: the fetcher is told the inode, not the request id.
  EXPECT_EQ(fetcher_->outcomes, std::vector<std::string>{"unzipped 12 " + destination});
  EXPECT_FALSE(fs::exists(temporary_ / "download.zip"));
  packages_->unzipPackageResponse(41, ZipUnzipErrorReason::NONE);
  EXPECT_EQ(log_.count("Unknown unzip request for request ID 41, ignoring"), 1);
  EXPECT_EQ(fetcher_->outcomes.size(), 1u);

  writeText(temporary_ / "second.zip", "PK");
  packages_->unzipPackage(13, (temporary_ / "second.zip").string());
  // The counter went on to 42 for the second request. Its failure must remove the downloaded file
  // just as the success did.
  packages_->unzipPackageResponse(42, ZipUnzipErrorReason::UNKNOWN);
  EXPECT_EQ(fetcher_->outcomes.back(), "failed 13");
  EXPECT_FALSE(fs::exists(temporary_ / "second.zip"));
}

// The downloaded file's path comes from the engine: only a file of the temporary folder, reached
// without a link, is sent on (and later removed).
TEST_F(PackageManagerTest, AnUnzipSourceOutsideTheTemporaryFolderIsRefused) {
  // The five sources cover different ways of failing the check. The link and the folder named like
  // a zip file are set up first, because they have to exist for the check to be about their kind
  // and not their absence.
  fs::create_directory_symlink(precious_, temporary_ / "link");
  writeText(temporary_ / "folder.zip" / "inner", "x");
  const std::vector<fs::path> sources = {
      precious_ / "keep.txt",                       // outside
      temporary_ / "link" / "keep.txt",             // through a link
      temporary_ / ".." / "precious" / "keep.txt",  // out by ".."
      temporary_ / "folder.zip",                    // not a file
      temporary_ / "missing.zip",
  };
  std::uint64_t inode = 100;
  for (const auto& source : sources) {
    // Inodes run from 101 to 105, so comparing the last outcome proves that this very source
    // failed, and did so before the call returned.
    packages_->unzipPackage(++inode, source.string());
    EXPECT_EQ(fetcher_->outcomes.back(), "failed " + std::to_string(inode)) << source;
  }
  // An empty call list shows that the refusal came from the package manager and not from the
  // engine.
  EXPECT_TRUE(engine_->seen().empty());
  EXPECT_TRUE(fs::exists(precious_ / "keep.txt"));
}

TEST_F(PackageManagerTest, CancellationFailsEveryPendingRequestOnce) {
  packages_->zipFolderContents(OperationType::CREATE, stagePackage("A.pages"), recording());
  packages_->zipFolderContents(OperationType::EDIT, stagePackage("B.pages"), recording());
  writeText(temporary_ / "download.zip", "PK");
  packages_->unzipPackage(5, (temporary_ / "download.zip").string());

  packages_->cancelAllPendingZipUnzipRequests();
  // The failures are expected in the order sent, which is also the key order of the map of pending
  // requests: 41 for A.pages, 42 for B.pages.
  EXPECT_EQ(outcomes_, (std::vector<std::string>{"failed " + (temporary_ / "A.pages").string(),
                                                 "failed " + (temporary_ / "B.pages").string()}));
  EXPECT_EQ(fetcher_->outcomes, std::vector<std::string>{"failed 5"});
  EXPECT_EQ(packages_->pendingZipRequests() + packages_->pendingUnzipRequests(), 0u);

  // Late answers find nothing and change nothing; no temporary path was removed.
  packages_->zipFolderContentsResponse(41, ZipUnzipErrorReason::NONE, "h");
  // The unzip went out third, so its id is 43.
  packages_->unzipPackageResponse(43, ZipUnzipErrorReason::NONE);
  EXPECT_EQ(outcomes_.size(), 2u);
  EXPECT_EQ(fetcher_->outcomes.size(), 1u);
  EXPECT_TRUE(fs::exists(temporary_ / "A.pages"));
  EXPECT_TRUE(fs::exists(temporary_ / "download.zip"));
}

// Runs the same fixture with no temporary directory reported, the one condition that makes path
// generation fail.
class PackageManagerWithoutTemporaryFolder : public PackageManagerTest {
 protected:
  PackageManagerWithoutTemporaryFolder() : PackageManagerTest(false) {}
};

TEST_F(PackageManagerWithoutTemporaryFolder, BothRequestsFailAtOnceWithoutReachingTheEngine) {
  auto metadata = std::make_shared<FpeNodeMetadata>();
  metadata->__set_contentPath("/somewhere/A.pages");
  packages_->zipFolderContents(OperationType::CREATE, metadata, recording());
  packages_->unzipPackage(3, "/somewhere/a.zip");
  // The path reaches the continuation unchanged, since no zipped file was ever named.
  EXPECT_EQ(outcomes_, std::vector<std::string>{"failed /somewhere/A.pages"});
  EXPECT_EQ(fetcher_->outcomes, std::vector<std::string>{"failed 3"});
  // Two lines of each message: one for the zip, one for the unzip.
  EXPECT_EQ(log_.count("Could not get the temporary folder"), 2);
  EXPECT_EQ(log_.count("Could not generate temporary package name"), 2);
  EXPECT_TRUE(engine_->seen().empty());
}

TEST(TemporaryPaths, RemovalStaysInsideAndNeverFollowsALink) {
  kiv::test::TempDir dir;
  const fs::path base = dir.path() / "tmp";
  const fs::path outside = dir.path() / "outside";
  writeText(outside / "keep.txt", "keep");
  writeText(base / "pkg" / "a" / "b.txt", "b");
  fs::create_directory_symlink(outside, base / "pkg" / "a" / "out");
  fs::create_directory_symlink(outside, base / "link");
  struct Case {
    fs::path path;
    // Whether removeInside reports success, which it does by returning no error text.
    bool removed;
    bool gone;  // nothing left at the path afterwards
  };
  // The order matters: the path through the link has to be tried while the link still exists, so
  // it comes before the case that removes it. The last case differs from the rest in that nothing
  // is removed and yet nothing is there.
  const std::vector<Case> cases = {
      {outside, false, false},                     // not inside
      {base, false, false},                        // the base itself
      {base / ".." / "outside", false, false},     // out by ".."
      {base / "link" / "keep.txt", false, false},  // through a link on the way
      {base / "link", true, true},                 // the link itself, not what it names
      {base / "pkg", true, true},                  // a folder holding a link
      {base / "missing", false, true},
  };
  for (const auto& c : cases) {
    const auto error = removeInside(base, c.path);
    EXPECT_EQ(!error, c.removed) << c.path << ": " << error.value_or("removed");
    // Looks at the path without following it, so the removed link counts as gone even though its
    // target is still there.
    EXPECT_EQ(!fs::exists(fs::symlink_status(c.path)), c.gone) << c.path;
  }
  // Checked after all the cases, since several of them could have reached the outside folder or
  // the base itself.
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(base));
}

}  // namespace
}  // namespace kiv::extension
