// Fetches of a domain's model through kivfpext and the fake extension module, over the real link.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/fileprovider/host/domainmodel.h"
#include "platform/fileprovider/host/extensionprocess.h"
#include "testing/support/testsupport.h"

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;
namespace host = fp::host;
using fp::host::DomainModel;
using Json = fp::wire::Json;
using namespace std::chrono_literals;

namespace {

using Answer = std::future<std::optional<fp::Error>>;

// Runs a DomainModel against a real extension process whose behaviour comes from a JSON script.
// The test stands in for the daemon by holding the table, the refused programs and the link, and
// checks the answers, the replica on disk and the calls that the fake writes to a file.
class ContentFetchTest : public ::testing::Test {
 protected:
  // Starts the fake with `script` (its items and fetch behaviour) and lists its working set.
  void start(Json script) {
    fs::create_directories(folder());
    fs::create_directories(handed());
    // The size 13 is the length of what the fake delivers: "contents of a" has 13 characters. One
    // file lies in a folder and one at the top, so both kinds of path are used.
    Json items = Json::array({{{"identifier", "d"}, {"filename", "Docs"}, {"folder", true}},
                              {{"identifier", "a"}, {"parent", "d"}, {"filename", "a.txt"}, {"size", 13}},
                              {{"identifier", "b"}, {"filename", "b.txt"}, {"size", 13}}});
    script["items"] = items;
    script["contentsFolder"] = handed().string();
    // Written before the extension process is created below, whose domain carries the path of this
    // script in userInfo.
    std::ofstream(dir_ / "fake.json") << script.dump();
    fp::Domain domain;
    domain.identifier = "fetch.domain";
    domain.displayName = "Fetch";
    domain.userInfo["fpfakeState"] = (dir_ / "fake.json").string();
    {
      std::lock_guard<std::mutex> lock(daemon_->linkMutex);
      daemon_->link = std::make_shared<host::ExtensionProcess>(
          kiv::test::builtProgram("kivfpext"), kiv::test::builtProgram("kiv_fpfake.so"), domain);
    }

    DomainModel::Setup setup;
    setup.domain = "fetch.domain";
    setup.folder = folder();
    setup.stagingFolder = dir_ / "staging";
    // As in kivfpd, the model reaches the daemon's part through a weak reference: it may still
    // answer a call after the test let go of it.
    std::weak_ptr<Daemon> weak = daemon_;
    // Throws when the daemon's part is gone, because returning without calling `use` would look
    // like a finished table access. startFetch() and takeContents() turn the exception into an
    // error for the reader.
    setup.table = [weak](const std::function<void(fp::store::ItemTable&)>& use) {
      const auto daemon = weak.lock();
      if (!daemon) {
        throw std::runtime_error("the test is ending");
      }
      std::lock_guard<std::mutex> lock(daemon->tableMutex);
      use(daemon->table);
    };
    setup.link = [weak]() -> std::shared_ptr<host::ExtensionLink> {
      const auto daemon = weak.lock();
      if (!daemon) {
        return nullptr;
      }
      std::lock_guard<std::mutex> lock(daemon->linkMutex);
      return daemon->link;
    };
    setup.log = [](const std::string&) {};
    setup.nonMaterializingProcesses = [weak] {
      const auto daemon = weak.lock();
      if (!daemon) {
        return std::vector<std::string>();
      }
      // Takes the same mutex as the table, which cannot be locked twice by one thread. The model
      // must therefore ask for this list outside its table access, as startFetch() does.
      std::lock_guard<std::mutex> lock(daemon->tableMutex);
      return daemon->denied;
    };
    model_ = DomainModel::create(std::move(setup));
    std::promise<std::optional<fp::Error>> synced;
    model_->synchronize(fp::kWorkingSetContainerItemIdentifier,
                        [&](std::optional<fp::Error> error) { synced.set_value(error); });
    ASSERT_EQ(synced.get_future().get(), std::nullopt);
    ASSERT_TRUE(row("Docs/a.txt"));
  }

  // The promise and the counter are shared with the callback, which can run after this function
  // has returned. The counter is also kept in answerCounts_ for the check in TearDown.
  Answer fetch(const std::string& path, const std::string& executable = "cat",
               fp::Cancellation* cancellation = nullptr) {
    auto promise = std::make_shared<std::promise<std::optional<fp::Error>>>();
    auto answers = std::make_shared<std::atomic<int>>(0);
    answerCounts_.push_back(answers);
    model_->fetch(DomainModel::ItemReference::path(path), executable, cancellation,
                  [promise, answers](std::optional<fp::Error> error) {
                    // Only the first answer sets the promise, since a second set_value would throw
                    // inside the model. Further answers are just counted, and TearDown reports
                    // them.
                    if (answers->fetch_add(1) == 0) {
                      promise->set_value(error);
                    }
                  });
    return promise->get_future();
  }
  // Aborts on a timeout instead of returning, as get() would block without end and the callback
  // could still run into a test that is being taken down.
  static std::optional<fp::Error> wait(Answer& answer) {
    if (answer.wait_for(kiv::test::kWaitTimeout) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      std::abort();
    }
    return answer.get();
  }
  // Gives 0 for success, so that one comparison covers both the error and its absence.
  static std::int64_t codeOf(const std::optional<fp::Error>& error) { return error ? error->code : 0; }

  std::optional<fp::store::ItemRow> row(const std::string& path) {
    std::lock_guard<std::mutex> lock(daemon_->tableMutex);
    return daemon_->table.byPath(path);
  }
  // The calls the fake recorded of one kind.
  int recorded(const std::string& op) {
    std::ifstream in(dir_ / "fake.json.calls");
    int count = 0;
    for (std::string line; std::getline(in, line);) {
      // Parsing does not throw, so a line the fake has only half written counts as 0 and is seen
      // whole on a later poll. A missing file also gives 0.
      const auto call = Json::parse(line, nullptr, false);
      count += call.is_object() && call.value("op", "") == op ? 1 : 0;
    }
    return count;
  }
  bool handedEmpty() const { return fs::is_empty(handed()); }
  // Looks for the attribute that marks a placeholder; its value does not matter. The l variant
  // examines the entry itself and does not follow a link.
  bool dataless(const std::string& path) const {
    char value[8];
    return ::lgetxattr((folder() / path).c_str(), host::kDatalessAttribute, value, sizeof value) >= 0;
  }
  fs::path folder() const { return dir_ / "Fetch"; }
  fs::path handed() const { return dir_ / "handed"; }

  void TearDown() override {
    // The model ends once the calls it has out are answered: stopping the extension answers them.
    // Until then it runs on its queue and writes into the test's folder, which goes after this.
    std::weak_ptr<DomainModel> model = model_;
    model_.reset();
    // The link is taken out under the mutex but destroyed after it is released: stopping the
    // process answers the model's open calls, and the model's link function locks the same mutex.
    std::shared_ptr<host::ExtensionProcess> link;
    {
      std::lock_guard<std::mutex> lock(daemon_->linkMutex);
      link.swap(daemon_->link);
    }
    link.reset();
    EXPECT_TRUE(kiv::test::waitUntil([&] { return model.expired(); })) << "the model never ended";
    for (const auto& count : answerCounts_) {
      EXPECT_LE(count->load(), 1) << "a request was answered twice";
    }
  }

  // What kivfpd holds for the model: its item table, the programs that may not download, the link.
  struct Daemon {
    explicit Daemon(const fs::path& file) : table(file) {}
    std::mutex tableMutex;
    fp::store::ItemTable table;
    std::vector<std::string> denied;  // under tableMutex
    std::mutex linkMutex;
    std::shared_ptr<host::ExtensionProcess> link;  // under linkMutex once the model runs
  };

  std::shared_ptr<host::ExtensionProcess> link() {
    std::lock_guard<std::mutex> lock(daemon_->linkMutex);
    return daemon_->link;
  }

  // Declared first and so destroyed last: the table's file items.db and the replica lie in this
  // folder.
  kiv::test::TempDir dir_;
  std::shared_ptr<Daemon> daemon_ = std::make_shared<Daemon>(dir_ / "items.db");
  std::shared_ptr<DomainModel> model_;
  std::vector<std::shared_ptr<std::atomic<int>>> answerCounts_;
};

// The delay of 300 ms keeps the first download open while the other four requests join it, so five
// answers come from one recorded call.
TEST_F(ContentFetchTest, ConcurrentFetchesShareOneDownloadTakenIntoTheReplica) {
  ASSERT_NO_FATAL_FAILURE(start(Json{{"fetchDelayMs", 300}}));
  std::vector<Answer> answers;
  for (int i = 0; i < 5; ++i) {
    answers.push_back(fetch("Docs/a.txt"));
  }
  for (auto& answer : answers) {
    EXPECT_EQ(wait(answer), std::nullopt);
  }
  EXPECT_EQ(recorded("fetchContents"), 1);
  EXPECT_EQ(kiv::test::readFile(folder() / "Docs/a.txt"), "contents of a");
  EXPECT_FALSE(dataless("Docs/a.txt"));
  EXPECT_TRUE(row("Docs/a.txt")->materialized);
  EXPECT_TRUE(handedEmpty());
  // Polled, because the model answers its readers before it tells the extension that the
  // materialized items changed.
  EXPECT_TRUE(kiv::test::waitUntil([&] { return recorded("materializedItemsDidChange") >= 1; }));

  // Present now: read without the extension.
  auto again = fetch("Docs/a.txt");
  EXPECT_EQ(wait(again), std::nullopt);
  EXPECT_EQ(recorded("fetchContents"), 1);
}

TEST_F(ContentFetchTest, AFetchWhoseExtensionProcessDiesCompletesAfterTheRelaunch) {
  ASSERT_NO_FATAL_FAILURE(start(Json{{"crashOnce", {"fetchContents"}}}));
  auto answer = fetch("b.txt");
  EXPECT_EQ(wait(answer), std::nullopt);
  EXPECT_EQ(kiv::test::readFile(folder() / "b.txt"), "contents of b");
  // The process recorded the first call before it died on it, and the repeated one came after the
  // relaunch, which makes two calls and two launches.
  EXPECT_EQ(recorded("fetchContents"), 2);
  EXPECT_EQ(link()->status().launches, 2u);
}

// The extension never answers here, so only a cancellation can end a read. The first leaves the
// shared download running for the other reader; the second leaves no reader and cancels it.
TEST_F(ContentFetchTest, ACancellationAnswersItsOwnReadAndTheLastOneCancelsTheDownload) {
  ASSERT_NO_FATAL_FAILURE(start(Json{{"hang", {"fetchContents"}}}));
  fp::Cancellation first;
  fp::Cancellation second;
  auto a = fetch("b.txt", "cat", &first);
  auto b = fetch("b.txt", "less", &second);
  // Makes sure the download has reached the extension; otherwise the cancellation could come
  // before there is anything to cancel there.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return recorded("fetchContents") == 1; }));

  first.cancel();
  EXPECT_EQ(codeOf(wait(a)), fp::code::kUserCancelled);
  // A timeout is the expected result: the second read must still be open after the first was
  // cancelled.
  EXPECT_EQ(b.wait_for(100ms), std::future_status::timeout) << "the other read still waits";
  EXPECT_EQ(recorded("fetchCancelled"), 0);

  second.cancel();
  EXPECT_EQ(codeOf(wait(b)), fp::code::kUserCancelled);
  EXPECT_TRUE(kiv::test::waitUntil([&] { return recorded("fetchCancelled") == 1; }));
  second.cancel();  // once answered, a cancellation answers nothing again
  EXPECT_TRUE(dataless("b.txt"));

  // The next read fetches anew.
  fp::Cancellation third;
  // The abandoned download's entry is gone, so this read cannot join it and sends a second
  // fetchContents under a new key.
  auto c = fetch("b.txt", "cat", &third);
  EXPECT_TRUE(kiv::test::waitUntil([&] { return recorded("fetchContents") == 2; }));
  third.cancel();
  EXPECT_EQ(codeOf(wait(c)), fp::code::kUserCancelled);
}

TEST_F(ContentFetchTest, AHandedOverPathThatIsNoRegularFileIsRefusedLikeAVanishedFile) {
  // The fake hands over a symbolic link for one item and a folder for the other, though both are
  // plain files in the listing.
  ASSERT_NO_FATAL_FAILURE(start(Json{{"handOver", {{"a", "link"}, {"b", "folder"}}}}));
  auto link = fetch("Docs/a.txt");
  EXPECT_EQ(codeOf(wait(link)), fp::code::kNoSuchItem);
  auto notAFile = fetch("b.txt");
  EXPECT_EQ(codeOf(wait(notAFile)), fp::code::kNoSuchItem);
  // A refused file must leave the replica as it was: the row not materialized, the placeholder
  // attribute in place and a regular file at the path, not the link.
  for (const char* path : {"Docs/a.txt", "b.txt"}) {
    EXPECT_FALSE(row(path)->materialized) << path;
    EXPECT_TRUE(dataless(path)) << path;
    struct stat st {};
    ASSERT_EQ(::lstat((folder() / path).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
  }
  // The link itself is gone; what it named, and the folder, are left alone.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(handed())) {
    left.push_back(entry.path().filename().string());
    EXPECT_FALSE(fs::is_symlink(entry.symlink_status())) << entry.path();
  }
  // The two entries are the file the link pointed to and the folder; discard() removes only
  // regular files and links, and never what a link names.
  EXPECT_EQ(left.size(), 2u);
}

// Whether the reply names no usable path or taking the file fails with ENOENT, takeContents()
// gives the same kNoSuchItem and the placeholder stays.
TEST_F(ContentFetchTest, AMissingHandedOverFileIsRefusedLikeAVanishedFile) {
  ASSERT_NO_FATAL_FAILURE(start(Json{{"handOver", {{"b", "missing"}}}}));
  auto answer = fetch("b.txt");
  EXPECT_EQ(codeOf(wait(answer)), fp::code::kNoSuchItem);
  EXPECT_TRUE(dataless("b.txt"));
}

TEST_F(ContentFetchTest, ADeniedProgramGetsNoDownloadYetReadsAMaterializedFile) {
  ASSERT_NO_FATAL_FAILURE(start(Json::object()));
  {
    std::lock_guard<std::mutex> lock(daemon_->tableMutex);
    // Set after the model was created, which works because the list is read at each fetch.
    daemon_->denied = {"quicklookd", "clamscan"};
  }
  auto refused = fetch("b.txt", "quicklookd");
  EXPECT_EQ(codeOf(wait(refused)), fp::code::kFileReadNoPermission);
  EXPECT_EQ(recorded("fetchContents"), 0);
  EXPECT_TRUE(dataless("b.txt"));

  auto allowed = fetch("b.txt", "cat");
  EXPECT_EQ(wait(allowed), std::nullopt);
  // The same program succeeds now, since startFetch() looks at whether the file is present before
  // it looks at the refused names. The single recorded fetch below is the one made for cat.
  auto afterwards = fetch("b.txt", "quicklookd");
  EXPECT_EQ(wait(afterwards), std::nullopt);
  EXPECT_EQ(recorded("fetchContents"), 1);
}

// The write has to fall between the request and its answer, so the fake waits 300 ms and the test
// writes only once the call is recorded.
TEST_F(ContentFetchTest, AFileWrittenWhileItsFetchIsOutKeepsTheWrite) {
  ASSERT_NO_FATAL_FAILURE(start(Json{{"fetchDelayMs", 300}}));
  auto answer = fetch("b.txt");
  ASSERT_TRUE(kiv::test::waitUntil([&] { return recorded("fetchContents") == 1; }));
  std::promise<std::optional<fp::Error>> written;
  model_->writeFile("b.txt", "mine", [&](std::optional<fp::Error> error) { written.set_value(error); });
  ASSERT_EQ(written.get_future().get(), std::nullopt);
  // The read succeeds although the download was not used: takeContents() finds the row
  // materialized or dirty, discards the delivered file and reports no error.
  EXPECT_EQ(wait(answer), std::nullopt);
  EXPECT_EQ(kiv::test::readFile(folder() / "b.txt"), "mine");
  EXPECT_TRUE(kiv::test::waitUntil([&] { return handedEmpty(); }));

  // A path without a row is answered with kNoSuchFile from the table alone; kNoSuchItem is kept
  // for items whose contents could not be delivered.
  auto unknown = fetch("nowhere.txt");
  EXPECT_EQ(codeOf(wait(unknown)), fp::code::kNoSuchFile);
}

}  // namespace
