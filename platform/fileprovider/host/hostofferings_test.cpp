/*
 * Tests the global transfer progresses at three levels: the counting class alone, an extension
 * server at one end of a socket pair, and the whole chain of daemon, host process and fake
 * extension module. In the first two an observer keeps the states a progress passes through,
 * because the end of the last transfer clears the counts at once and a later reading would find
 * nothing. In the third the fake module logs what its host told it, and the test reads that log
 * back. The same log shows whether the module saw the materialized items change after an upload
 * and an eviction.
 */
#include "platform/fileprovider/host/hostofferings.h"

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/dispatch/queue.h"
#include "platform/fileprovider/client.h"
#include "platform/fileprovider/control.h"
#include "platform/fileprovider/fileprovidertestsupport.h"
#include "platform/fileprovider/host/extensionserver.h"
#include "platform/fileprovider/host/linkcodec.h"
#include "testing/support/testsupport.h"

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;
namespace linkcodec = fp::host::link;
using ::testing::Contains;

namespace {
// Named, as the tests of this folder are built together.
namespace offerings {

// A reading of a global progress: file total, files completed (-1: none), bytes total, bytes done.
using Reading = std::array<std::int64_t, 4>;
// -1 stands for an absent file count, so a progress without a batch is told apart from one that
// counts zero files.
constexpr Reading kNothingCounted{-1, -1, 0, 0};

Reading read(const kp::Progress& progress) {
  return {progress.fileTotalCount().value_or(-1), progress.fileCompletedCount().value_or(-1),
          progress.totalUnitCount(), progress.completedUnitCount()};
}

// Every state the progress passed through, as its observers were told.
class Recorder {
 public:
  // The observer holds a bare pointer to this recorder, so the recorder must stay alive for as
  // long as the progress can still change.
  explicit Recorder(const std::shared_ptr<kp::Progress>& progress) {
    progress->addObserver([this](const kp::Progress& p) {
      // In the server test the progress changes while the server works on its own side and the
      // test's thread reads, so both sides lock.
      std::lock_guard<std::mutex> lock(mutex_);
      readings_.push_back(read(p));
    });
  }
  std::vector<Reading> readings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return readings_;
  }

 private:
  std::mutex mutex_;
  std::vector<Reading> readings_;
};

TEST(GlobalTransfersTest, OneBatchWhileTransfersRunThenNothingCounted) {
  fp::host::GlobalTransfers transfers;
  const auto downloads = transfers.progress(fp::FileOperationKind::downloading);
  const auto uploads = transfers.progress(fp::FileOperationKind::uploading);
  EXPECT_EQ(transfers.progress(fp::FileOperationKind::downloading), downloads) << "one object for good";
  EXPECT_EQ(read(*downloads), kNothingCounted);

  // One size is known and one is not, which counts as 0 bytes until the transfer reports. Hence 2
  // files and 100 bytes below; the 7 bytes belong to the other kind.
  const auto a = transfers.begin(fp::FileOperationKind::downloading, 100);
  const auto b = transfers.begin(fp::FileOperationKind::downloading, std::nullopt);
  const auto up = transfers.begin(fp::FileOperationKind::uploading, 7);
  EXPECT_EQ(read(*downloads), (Reading{2, 0, 100, 0}));
  // b learns its size here, 200 with 50 done, and a is held to its 100. The batch then stands at
  // 100 + 200 = 300 bytes, with 100 + 50 = 150 done.
  transfers.advance(b, 50, 200);
  transfers.advance(a, 500, 100);  // never more done than its size
  EXPECT_EQ(read(*downloads), (Reading{2, 0, 300, 150}));
  // Without a final size a counts by the 100 it already had, so only the number of finished files
  // changes. It stays in the batch because b still runs.
  transfers.end(a, std::nullopt);
  EXPECT_EQ(read(*downloads), (Reading{2, 1, 300, 150}));
  EXPECT_EQ(read(*uploads), (Reading{1, 0, 7, 0})) << "the kinds count apart";

  // Attached only now, to catch the end of the batch: 100 of a and 260 of b make 360, both as
  // total and as done. That state is gone again when end() returns, so it is looked for among the
  // recorded ones.
  Recorder recorder(downloads);
  transfers.end(b, 260);  // the file handed over is the final word on its size
  EXPECT_THAT(recorder.readings(), Contains(Reading{2, 2, 360, 360}));
  EXPECT_EQ(read(*downloads), kNothingCounted);
  // The number of an ended transfer is dead: neither a late report nor a second end may open a
  // batch or disturb the counts.
  transfers.advance(b, 10, 20);
  transfers.end(b, 10);
  EXPECT_EQ(read(*downloads), kNothingCounted) << "an ended transfer counts no more";

  // The counts start over at 1 file and 5 bytes; nothing of the 360 bytes before is carried along.
  transfers.begin(fp::FileOperationKind::downloading, 5);
  EXPECT_EQ(read(*downloads), (Reading{1, 0, 5, 0})) << "a new batch";
  transfers.end(up, std::nullopt);
  EXPECT_EQ(read(*uploads), kNothingCounted);
}

// An extension whose transfers finish at once: fetched contents of kFetched bytes, created items
// taken as they come.
class TransferringExtension final : public fp::ReplicatedExtension {
 public:
  static constexpr std::int64_t kFetched = 5000;
  explicit TransferringExtension(fs::path folder) : folder_(std::move(folder)) {}

  void invalidate() override {}
  std::shared_ptr<kp::Progress> item(const fp::ItemIdentifier&, const fp::Request&,
                                     LookupCompletion completion) override {
    completion(nullptr, std::nullopt);
    return nullptr;
  }
  // Completes before it returns and gives no progress object, so a fetch reports nothing in
  // between and its count comes from its beginning and its end alone.
  std::shared_ptr<kp::Progress> fetchContents(const fp::ItemIdentifier& identifier,
                                              const std::optional<fp::ItemVersion>&, const fp::Request&,
                                              FetchCompletion completion) override {
    if (identifier == "missing") {
      completion(std::nullopt, nullptr,
                 fp::Error{fp::kFileProviderErrorDomain, fp::code::kNoSuchItem, "gone"});
      return nullptr;
    }
    const fs::path file = folder_ / identifier;
    // The temporary stream closes at the end of this statement, so all 5000 bytes are in the file
    // before its path is handed over and its size can be taken.
    std::ofstream(file) << std::string(kFetched, 'x');
    completion(file, nullptr, std::nullopt);
    return nullptr;
  }
  std::shared_ptr<kp::Progress> createItem(fp::ItemPtr itemTemplate, fp::ItemFields,
                                           const std::optional<fs::path>&, fp::CreateItemOptions,
                                           const fp::Request&, ItemCompletion completion) override {
    completion(itemTemplate, 0, false, std::nullopt);
    return nullptr;
  }
  std::shared_ptr<kp::Progress> modifyItem(fp::ItemPtr item, const fp::ItemVersion&, fp::ItemFields,
                                           const std::optional<fs::path>&, fp::ModifyItemOptions,
                                           const fp::Request&, ItemCompletion completion) override {
    completion(item, 0, false, std::nullopt);
    return nullptr;
  }
  std::shared_ptr<kp::Progress> deleteItem(const fp::ItemIdentifier&, const fp::ItemVersion&,
                                           fp::DeleteItemOptions, const fp::Request&,
                                           DeletionCompletion completion) override {
    completion(std::nullopt);
    return nullptr;
  }
  std::shared_ptr<fp::Enumerator> enumerator(const fp::ItemIdentifier&, const fp::Request&,
                                             std::optional<fp::Error>& error) override {
    error = fp::Error{fp::kCocoaErrorDomain, 3328, "none"};
    return nullptr;
  }

 private:
  const fs::path folder_;
};

// The fetches and uploads that pass through the extension server count into the host's global
// progress, a transfer refused before the extension saw it included.
TEST(GlobalTransfersTest, FetchesAndUploadsThroughTheServerAreCounted) {
  kiv::test::TempDir dir;
  auto transfers = std::make_shared<fp::host::GlobalTransfers>();
  // Both recorders are attached before the server starts, so that no state of the first transfer
  // is missed.
  Recorder downloads(transfers->progress(fp::FileOperationKind::downloading));
  Recorder uploads(transfers->progress(fp::FileOperationKind::uploading));
  int fds[2];
  // The test plays the daemon on fds[0]; the server answers on fds[1].
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::thread serving([&] {
    fp::host::ExtensionServer server(fds[1], std::make_shared<TransferringExtension>(dir.path()), transfers);
    server.serve();
  });
  // The server speaks first. This frame must be taken off the socket, or call() would read it as
  // the reply to the first request.
  ASSERT_TRUE(fp::wire::readFrameText(fds[0])) << "the ready message";
  std::uint64_t id = 0;
  // Sends one request and takes the next frame as its reply without comparing ids, which holds
  // only while calls are made one at a time.
  const auto call = [&](const std::string& op, const fp::wire::Json& args) {
    const std::string frame = fp::wire::encodeFrame(linkcodec::request(++id, op, args));
    // With MSG_NOSIGNAL a server that has gone away fails this expectation instead of ending the
    // test process with SIGPIPE.
    EXPECT_EQ(::send(fds[0], frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    const auto text = fp::wire::readFrameText(fds[0]);
    const auto message = text ? fp::wire::parseMessage(*text) : std::nullopt;
    const auto reply = message ? linkcodec::parseReply(*message) : std::nullopt;
    EXPECT_TRUE(reply);
    return reply.value_or(linkcodec::ParsedReply{});
  };

  EXPECT_EQ(call("fetchContents", {{"identifier", "7"}}).error, std::nullopt);
  // The request names no size, so the fetch counts by the length of the file handed over: one file
  // of one, 5000 bytes of 5000.
  EXPECT_THAT(downloads.readings(), Contains(Reading{1, 1, TransferringExtension::kFetched, 5000}));
  EXPECT_EQ(read(*transfers->progress(fp::FileOperationKind::downloading)), kNothingCounted);
  EXPECT_TRUE(call("fetchContents", {{"identifier", "missing"}}).error);
  // A failed fetch counts as a finished file of no bytes; left running, it would hold the batch
  // open.
  EXPECT_THAT(downloads.readings(), Contains(Reading{1, 1, 0, 0}));

  const fs::path contents = dir / "upload";
  std::ofstream(contents) << std::string(3000, 'u');
  const fp::wire::Json item{
      {"identifier", "new"}, {"parent", fp::kRootContainerItemIdentifier}, {"filename", "up.bin"}};
  EXPECT_EQ(
      call("createItem", {{"template", item}, {"fields", 0}, {"contents", contents.string()}, {"options", 0}})
          .error,
      std::nullopt);
  // The size of an upload is known from its contents file at the start, so 3000 bytes stand there
  // with none done. The extension reports no progress, so the count then goes straight to 3000.
  EXPECT_THAT(uploads.readings(), Contains(Reading{1, 0, 3000, 0}));
  EXPECT_THAT(uploads.readings(), Contains(Reading{1, 1, 3000, 3000}));
  // A request the server refuses still ends its count.
  EXPECT_TRUE(call("createItem", {{"template", "not an item"}, {"contents", contents.string()}}).error);
  EXPECT_EQ(read(*transfers->progress(fp::FileOperationKind::uploading)), kNothingCounted);
  // The number of readings is compared, not the counts: a transfer begun and ended would leave the
  // counts as they were but add readings.
  const auto before = uploads.readings().size();
  EXPECT_EQ(
      call("createItem", {{"template", item}, {"fields", 0}, {"contents", nullptr}, {"options", 0}}).error,
      std::nullopt);
  EXPECT_EQ(uploads.readings().size(), before) << "an item without contents moves no bytes";

  ::shutdown(fds[0], SHUT_RDWR);
  // The shutdown ends serve(). The thread uses locals of this test by reference and reads fds[1],
  // so it is joined before the descriptors are closed and the locals go.
  serving.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

// kivfpd, kivfpext and the fake extension module: the fake reads what its host offers.
class HostOfferingsWithExtensionTest : public ::testing::Test {
 protected:
  // The state file is written before the domain is added, since the domain's user info carries its
  // path to the fake. Waiting for the answer lets a test begin with the domain in place, and keeps
  // the promise alive for the callback that refers to it.
  HostOfferingsWithExtensionTest() {
    std::ofstream(state_) << fp::wire::Json{{"items", fp::wire::Json::array()}, {"observeHost", true}}.dump();
    fp::control::registerProvider(fp::control::callerApplication(), kiv::test::builtProgram("kiv_fpfake.so"));
    domain_.identifier = "X";
    domain_.displayName = "Offered";
    domain_.userInfo["fpfakeState"] = state_.string();
    std::promise<std::optional<fp::Error>> added;
    fp::Manager::addDomain(domain_, [&](const std::optional<fp::Error>& error) { added.set_value(error); });
    EXPECT_EQ(added.get_future().get(), std::nullopt);
  }

  // Sends a request to the daemon for this fixture's domain. An error fails the test under the
  // operation's name, but the result is still returned.
  fp::wire::Json finder(const std::string& op, fp::wire::Json args) {
    args["domainId"] = domain_.identifier;
    const auto reply = fp::client::call(fp::wire::request(op, std::move(args)));
    EXPECT_EQ(reply.error, std::nullopt) << op;
    return reply.result;
  }
  // The fake's records of one operation, oldest first.
  std::vector<fp::wire::Json> recorded(const std::string& op) const {
    std::vector<fp::wire::Json> found;
    std::istringstream lines(kiv::test::readFile(state_.string() + ".calls"));
    for (std::string line; std::getline(lines, line);) {
      // Parsed without exceptions: a line that is not whole JSON, such as one still being written
      // by the other process, yields no object and is passed over.
      const auto json = fp::wire::Json::parse(line, nullptr, false);
      if (json.is_object() && json.value("op", "") == op) {
        found.push_back(json);
      }
    }
    return found;
  }
  // Waits until the fake's last enumeration of the materialized items is `expected`.
  bool enumerated(const std::vector<std::string>& expected) const {
    // Only the newest record is compared, as older ones show earlier states of the set. A record
    // without the list gives null, which is not equal to an empty array, so waiting for an empty
    // set needs a real empty enumeration.
    return kiv::test::waitUntil([&] {
      const auto records = recorded("materializedItemsDidChange");
      return !records.empty() &&
             records.back().value("materialized", fp::wire::Json()) == fp::wire::Json(expected);
    });
  }

  // The order of these members matters: the daemon starts after the scoped home is set up and goes
  // before it, and state_ is built from dir_.
  kiv::test::ScopedHome home_;
  kiv::test::FileProviderDaemon daemon_;
  kiv::test::TempDir dir_;
  fs::path state_ = dir_ / "fpfake.json";
  fp::Domain domain_;
};

TEST_F(HostOfferingsWithExtensionTest, ChangesOfTheSetReachTheExtensionAndUploadsAreCounted) {
  finder("finder.write", {{"path", "a.txt"}, {"content", "12345"}});
  // Lets the daemon finish its work first, so that the log can be read once here without polling.
  finder("finder.waitIdle", fp::wire::Json::object());
  const auto created = recorded("createItem");
  ASSERT_EQ(created.size(), 1u);
  // The created item is materialized: the extension is told and reads it from its host.
  const std::string id = finder("finder.stat", {{"path", "a.txt"}}).value("identifier", "");
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(enumerated({id}));

  // The upload of the contents passed through the host's count.
  bool counted = false;
  // The end of the upload is looked for among all records: one file of one, and all 5 bytes of
  // "12345".
  for (const auto& reading : recorded("globalProgress")) {
    if (reading.value("kind", "") == "uploading" && reading["files"] == fp::wire::Json({1, 1}) &&
        reading["bytes"] == fp::wire::Json({5, 5})) {
      counted = true;
    }
  }
  EXPECT_TRUE(counted) << kiv::test::readFile(state_.string() + ".calls");
  const auto last = recorded("globalProgress").back();
  EXPECT_EQ(last["files"], fp::wire::Json({-1, -1})) << "nothing counted once the upload is over";

  // An eviction takes it out of the set, and the extension is told again.
  auto manager = fp::Manager::forDomain(domain_);
  ASSERT_TRUE(manager);
  std::promise<std::optional<fp::Error>> evicted;
  manager->evictItem(id, [&](const std::optional<fp::Error>& e) { evicted.set_value(e); });
  ASSERT_EQ(evicted.get_future().get(), std::nullopt);
  // a.txt was the only item in the set. The newest record named it until now, so an empty list can
  // come only from a new enumeration.
  EXPECT_TRUE(enumerated({}));
}

}  // namespace offerings
}  // namespace
