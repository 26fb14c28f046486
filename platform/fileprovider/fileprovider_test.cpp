/*
 * Exercises the library as a client program would, against a daemon process that each fixture
 * starts in a home directory of its own. The control interface sets up items, injects failures and
 * delays, and reads back the calls that the daemon recorded. Awaited turns a completion into a
 * blocking wait with a time limit, and the helpers await, getDomains and add are built on it. Many
 * checks confirm an answer from a second side, such as the files on disk, the domain list or the
 * recorded calls. Stopping the completions holds for the rest of a process, so that test runs this
 * program again as a child.
 */
#include "platform/fileprovider/fileprovider.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fileprovider/control.h"
#include "platform/fileprovider/fileprovidertestsupport.h"
#include "platform/foundation/paths.h"
#include "testing/support/testsupport.h"

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;
namespace control = fp::control;
using namespace std::chrono_literals;

namespace {

// The longest delay injected below is one second, so this limit is reached only when a completion
// is really missing.
constexpr auto kWait = 20s;

// Waits until the daemon has received `n` calls of the operation.
bool received(const std::string& op, std::size_t n = 1) {
  // The count covers the whole record since the daemon started or the record was last cleared, so
  // `n` is cumulative: a test that has already made one coordinated read waits for 2 to see its
  // second. Tests wait here before they drop held calls or kill the daemon, because a request that
  // has not arrived yet could not be held or cut off.
  return kiv::test::waitUntil([&] {
    std::size_t count = 0;
    for (const auto& call : control::recordedCalls()) {
      count += call.operation == op;
    }
    return count >= n;
  });
}

// Starts an asynchronous call and waits for its completion; a completion that runs twice makes
// set_value throw inside the library, which ends the test program.
template <typename... Args>
struct Awaited {
  // Shared because std::function needs a target that can be copied, while a promise can only be
  // moved. It must stay declared before `future`, whose initializer uses it.
  std::shared_ptr<std::promise<std::tuple<Args...>>> promise =
      std::make_shared<std::promise<std::tuple<Args...>>>();
  std::future<std::tuple<Args...>> future = promise->get_future();
  std::thread::id ranOn;

  // The arguments are copied into the tuple, as the references are good only while the completion
  // runs. With Args = std::optional<Error> the result has exactly the type fp::Completion.
  std::function<void(const Args&...)> handler() {
    return [p = promise, this](const Args&... args) {
      // Written before set_value: whoever has received the value through the future may then read
      // `ranOn` without a race.
      ranOn = std::this_thread::get_id();
      p->set_value(std::tuple<Args...>(args...));
    };
  }
  // Polls without waiting. It may be used only before get(), which takes the value and leaves the
  // future without a state.
  bool ready() { return future.wait_for(0s) == std::future_status::ready; }
  // To be called once. After a timeout it returns default values, which for Done look like
  // success, so the recorded failure is what makes the test fail.
  std::tuple<Args...> get() {
    if (future.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "the completion never ran";
      return {};
    }
    return future.get();
  }
};

using Done = Awaited<std::optional<fp::Error>>;

// For operations that report nothing but an error. `done` lives on this stack frame, which lasts
// until the completion has run or the limit is over.
std::optional<fp::Error> await(const std::function<void(fp::Completion)>& start) {
  Done done;
  start(done.handler());
  return std::get<0>(done.get());
}

// Lets one EXPECT_EQ tell the three cases apart: no error, the expected code and another code.
// Without an error the result is empty and equals no number.
std::optional<std::int64_t> codeOf(const std::optional<fp::Error>& error) {
  return error ? std::optional<std::int64_t>(error->code) : std::nullopt;
}

std::pair<std::vector<fp::Domain>, std::optional<fp::Error>> getDomains() {
  Awaited<std::vector<fp::Domain>, std::optional<fp::Error>> done;
  fp::Manager::getDomains(done.handler());
  auto [domains, error] = done.get();
  return {domains, error};
}

fp::Domain defaultDomain(const std::string& id = "com.kiv.desktop.Kiv", const std::string& name = "Kiv") {
  fp::Domain domain;
  domain.identifier = id;
  domain.displayName = name;
  // 1 | 2 = 3, the same bits that the known-folder checks claim later.
  domain.supportedKnownFolders = fp::kKnownFolderDesktop | fp::kKnownFolderDocuments;
  return domain;
}

// Gives each test a fresh home, a daemon and a registered provider, so no domain, item or
// injection carries over from another test.
class FileProviderTest : public ::testing::Test {
 protected:
  // Without a registered provider, listing and adding domains fail with kProviderNotFound, as the
  // test of the refusals shows.
  void SetUp() override { control::registerProvider(control::callerApplication()); }

  // Adds the domain and returns its manager.
  std::shared_ptr<fp::Manager> add(const fp::Domain& domain) {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
    // function that returns one. Callers therefore test the returned manager themselves before
    // they use it.
    EXPECT_EQ(await([&](auto done) { fp::Manager::addDomain(domain, done); }), std::nullopt);
    auto manager = fp::Manager::forDomain(domain);
    EXPECT_NE(manager, nullptr);
    return manager;
  }

  fs::path cloudFolder(const std::string& name) const { return home_.home() / "Library/CloudStorage" / name; }

  // Members are built in this order and destroyed in reverse: the home is in place before the
  // daemon starts and goes away only after the daemon object is gone.
  kiv::test::ScopedHome home_;
  kiv::test::FileProviderDaemon daemon_;
};

TEST_F(FileProviderTest, DomainIsAddedUpdatedListedAndRemoved) {
  const fp::Domain domain = defaultDomain();
  auto manager = add(domain);
  ASSERT_TRUE(manager);
  EXPECT_TRUE(fs::is_directory(cloudFolder("Kiv")));

  // The identifier stays the same, so adding the changed domain must update the registered one.
  // The list then still holds one entry.
  fp::Domain changed = domain;
  changed.userInfo = {{"key", "value"}};
  changed.supportsStringSearchRequest = true;
  EXPECT_EQ(await([&](auto done) { fp::Manager::addDomain(changed, done); }), std::nullopt);
  auto [domains, error] = getDomains();
  EXPECT_EQ(error, std::nullopt);
  ASSERT_EQ(domains.size(), 1u);
  // Compares every field through the defaulted operator==, so a property lost on the way to the
  // daemon or back fails here.
  EXPECT_EQ(domains[0], changed);

  // Every program of the user sees the same list.
  EXPECT_NE(kiv::test::readFile(home_.home() / "Library/Application Support/kivfpd/domains.json")
                .find("com.kiv.desktop.Kiv"),
            std::string::npos);

  // Both lookups share a signature, so pointers to the virtual members run the same checks on
  // each; the call still dispatches to the manager's own override.
  for (auto folder : {&fp::Manager::stateDirectoryURL, &fp::Manager::temporaryDirectoryURL}) {
    std::optional<fp::Error> folderError;
    const auto path = ((*manager).*folder)(folderError);
    EXPECT_EQ(folderError, std::nullopt);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->parent_path(),
              home_.home() / "Library/Application Support/FileProvider/com.kiv.desktop.Kiv");
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions: only the owner may enter
    // these folders.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }

  Awaited<std::optional<fs::path>, std::optional<fp::Error>> removed;
  fp::Manager::removeDomain(domain, fp::RemovalMode::RemoveAll, removed.handler());
  // RemoveAll keeps nothing, so both the preserved folder and the error must be empty.
  EXPECT_EQ(removed.get(), std::make_tuple(std::optional<fs::path>(), std::optional<fp::Error>()));
  EXPECT_FALSE(fs::exists(cloudFolder("Kiv")));
  EXPECT_TRUE(getDomains().first.empty());
  EXPECT_EQ(fp::Manager::forDomain(domain), nullptr);
  // A manager kept across the removal reports the domain as unknown.
  EXPECT_EQ(codeOf(await(
                [&](auto done) { manager->signalEnumerator(fp::kWorkingSetContainerItemIdentifier, done); })),
            fp::code::kNoSuchItem);
}

TEST_F(FileProviderTest, VolumeDomainGetsItsIdentifierFromTheFramework) {
  kiv::test::TempDir volume;
  fp::Domain domain;
  // No identifier is set here: the volume and the name have to be enough, and the manager must
  // come back with an identifier that the framework chose.
  domain.displayName = "Kiv";
  domain.volumeURL = volume.path();
  domain.volumeUUID = "6A1F0B2C-0000-4000-8000-000000000001";
  domain.userInfo = {{"VOLUME_UUID", *domain.volumeUUID}};
  auto manager = add(domain);
  ASSERT_TRUE(manager);
  EXPECT_FALSE(manager->domain().identifier.empty());
  EXPECT_EQ(manager->domain().volumeUUID, domain.volumeUUID);
  EXPECT_TRUE(fs::is_directory(volume.path() / "Kiv"));

  // The same name on the same volume is the same domain, not a second one.
  EXPECT_EQ(await([&](auto done) { fp::Manager::addDomain(domain, done); }), std::nullopt);
  ASSERT_EQ(getDomains().first.size(), 1u);

  Awaited<std::optional<fs::path>, std::optional<fp::Error>> removed;
  // `domain` still has an empty identifier, so this removal also has to find the registered domain
  // by its name and volume.
  fp::Manager::removeDomain(domain, fp::RemovalMode::RemoveAll, removed.handler());
  EXPECT_EQ(std::get<1>(removed.get()), std::nullopt);
  EXPECT_FALSE(fs::exists(volume.path() / "Kiv"));

  // Without a UUID from the caller, the volume's own, as the system describes the volume.
  fs::create_directories(home_.platformRoot() / "etc/kiv");
  // The raw string ends inside the quotes of "path"; the volume's path and the closing characters
  // complete the JSON. The file must exist before the domain is added again.
  std::ofstream(home_.platformRoot() / "etc/kiv/volumes.json")
      << R"({"volumes": [{"uuid": "0D5C0E7A-1111-4222-8333-444455556666", "name": "Stick", "path": ")"
      << volume.path().string() << "\"}]}";
  // userInfo still holds the earlier UUID, so the check below also shows that this entry is not
  // taken for the volume's identity.
  domain.volumeUUID.reset();
  auto described = add(domain);
  ASSERT_TRUE(described);
  EXPECT_EQ(described->domain().volumeUUID, "0D5C0E7A-1111-4222-8333-444455556666");
}

TEST_F(FileProviderTest, RefusalsCarryTheFrameworksCodes) {
  // Created before any domain, so that adding "Taken" meets a folder that no domain owns.
  fs::create_directories(cloudFolder("Taken"));
  const struct {
    const char* name;
    fp::Domain domain;
    const char* errorDomain;
    std::int64_t code;
  } cases[] = {
      {"folder exists", defaultDomain("taken", "Taken"), fp::kCocoaErrorDomain,
       fp::code::kFileWriteFileExists},
      {"name with a slash", defaultDomain("slash", "../Kiv"), fp::kCocoaErrorDomain,
       fp::code::kFileWriteInvalidFileName},
      {"no identifier, no volume", defaultDomain("", "Kiv"), fp::kCocoaErrorDomain,
       fp::code::kFileWriteInvalidFileName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = await([&](auto done) { fp::Manager::addDomain(c.domain, done); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, c.errorDomain);
    EXPECT_EQ(error->code, c.code);
  }
  // "../Kiv" joined to Library/CloudStorage would end up at Library/Kiv, so this shows that the
  // refused name left no folder outside the cloud folder.
  EXPECT_FALSE(fs::exists(home_.home() / "Library/Kiv"));
  EXPECT_TRUE(getDomains().first.empty());

  // Done last, because from here on the application has no provider and even listing its domains
  // is refused.
  control::unregisterProvider(control::callerApplication());
  const auto [domains, error] = getDomains();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, fp::kFileProviderErrorDomain);
  EXPECT_EQ(error->code, fp::code::kProviderNotFound);
  EXPECT_EQ(codeOf(await([&](auto done) { fp::Manager::addDomain(defaultDomain(), done); })),
            fp::code::kProviderNotFound);
}

TEST_F(FileProviderTest, ManagerOperationsActOnTheDomainAndAreRecorded) {
  auto manager = add(defaultDomain());
  ASSERT_TRUE(manager);
  const std::string id = manager->domain().identifier;
  const fs::path folder = cloudFolder("Kiv");
  // The third value says that the content is present, the fourth that it holds local changes and
  // the fifth that a change is pending. The two files differ in the fourth, so one can be evicted
  // and the other cannot.
  control::setItem(id, {"10", "docs/a.txt", true, false, false, std::string("contents of a")});
  control::setItem(id, {"11", "docs/b.txt", true, true, false, std::string("edited")});
  // Drops the calls made by add(), so that the record read at the end starts with the operations
  // under test.
  control::clearRecordedCalls();

  for (const char* container : {"10", fp::kWorkingSetContainerItemIdentifier}) {
    EXPECT_EQ(await([&](auto done) { manager->signalEnumerator(container, done); }), std::nullopt);
  }
  // The containers must be reported in the order in which they were signalled.
  EXPECT_EQ(control::signalledContainers(id),
            (std::vector<std::string>{"10", fp::kWorkingSetContainerItemIdentifier}));

  // Eviction: clean content goes, local changes stay, unknown items are refused.
  EXPECT_EQ(await([&](auto done) { manager->evictItem("10", done); }), std::nullopt);
  std::optional<fp::Error> statusError;
  EXPECT_EQ(fp::downloadingStatus(folder / "docs/a.txt", statusError), fp::DownloadingStatus::NotDownloaded);
  // Eviction leaves the file in place but empty, so its size tells a placeholder from the real
  // content.
  EXPECT_EQ(fs::file_size(folder / "docs/a.txt"), 0u);
  EXPECT_EQ(fp::downloadingStatus(folder / "docs/b.txt", statusError), fp::DownloadingStatus::Current);
  // A folder has no status. That gives an empty result without an error, unlike the path outside
  // the domain below, which gives an empty result with one.
  EXPECT_EQ(fp::downloadingStatus(folder / "docs", statusError), std::nullopt);
  EXPECT_EQ(statusError, std::nullopt);
  EXPECT_EQ(fp::downloadingStatus(home_.home() / "elsewhere", statusError), std::nullopt);
  EXPECT_EQ(codeOf(statusError), fp::code::kNoSuchFile);
  const auto dirty = await([&](auto done) { manager->evictItem("11", done); });
  ASSERT_TRUE(dirty);
  EXPECT_EQ(dirty->domain, fp::kCocoaErrorDomain);
  EXPECT_EQ(dirty->code, fp::code::kWriteNoPermission);
  EXPECT_EQ(codeOf(await([&](auto done) { manager->evictItem("99", done); })), fp::code::kNoSuchItem);

  // A coordinated read brings the evicted content back.
  std::string read;
  // The accessor runs before coordinateReading returns, so `read` can be captured by reference and
  // compared right after.
  EXPECT_EQ(
      fp::coordinateReading(folder / "docs/a.txt", [&](const fs::path& p) { read = kiv::test::readFile(p); }),
      std::nullopt);
  EXPECT_EQ(read, "contents of a");
  EXPECT_EQ(fp::downloadingStatus(folder / "docs/a.txt", statusError), fp::DownloadingStatus::Current);
  // Without an extension nothing can bring the bytes of an item that has no stand-in contents: the
  // read fails instead of showing an empty file.
  control::setItem(id, {"12", "docs/c.txt", false, false, false, std::nullopt});
  // A marker that no file contains: if the accessor ran on an empty file, `read` would become
  // empty and the check below would notice.
  read = "untouched";
  const auto noExtension =
      fp::coordinateReading(folder / "docs/c.txt", [&](const fs::path& p) { read = kiv::test::readFile(p); });
  EXPECT_EQ(codeOf(noExtension), fp::code::kServerUnreachable);
  EXPECT_EQ(read, "untouched");
  EXPECT_FALSE(fs::exists(folder / "docs/c.txt")) << "an empty file stood in for the item";

  using URL = Awaited<std::optional<fs::path>, std::optional<fp::Error>>;
  const struct {
    const char* item;
    std::optional<fs::path> url;
    std::optional<std::int64_t> code;
  } urls[] = {{fp::kRootContainerItemIdentifier, folder, {}},
              {"10", folder / "docs/a.txt", {}},
              {"99", {}, fp::code::kNoSuchItem}};
  for (const auto& u : urls) {
    // A new one for each round, since a promise takes a value only once.
    URL done;
    manager->getUserVisibleURL(u.item, done.handler());
    const auto [url, error] = done.get();
    EXPECT_EQ(url, u.url) << u.item;
    EXPECT_EQ(codeOf(error), u.code) << u.item;
  }

  EXPECT_EQ(await([&](auto done) {
              manager->disconnect("Kiv is no longer running.", fp::kDisconnectTemporary, done);
            }),
            std::nullopt);
  EXPECT_TRUE(getDomains().first.at(0).isDisconnected);
  EXPECT_EQ(control::domains().at(0).disconnectReason, "Kiv is no longer running.");
  EXPECT_EQ(await([&](auto done) { manager->reconnect(done); }), std::nullopt);
  EXPECT_FALSE(getDomains().first.at(0).isDisconnected);
  // The application adding its domain again, started anew, ends a temporary disconnection only.
  for (const unsigned options : {fp::kDisconnectTemporary, 0u}) {
    EXPECT_EQ(await([&](auto done) { manager->disconnect("gone", options, done); }), std::nullopt);
    EXPECT_EQ(await([&](auto done) { fp::Manager::addDomain(defaultDomain(), done); }), std::nullopt);
    EXPECT_EQ(getDomains().first.at(0).isDisconnected, options == 0) << options;
  }
  EXPECT_EQ(await([&](auto done) { manager->reconnect(done); }), std::nullopt);

  EXPECT_EQ(await([&](auto done) { manager->claimKnownFolders(3, "claim", done); }), std::nullopt);
  EXPECT_EQ(getDomains().first.at(0).replicatedKnownFolders, 3u);
  // Releasing bit 1 from the claimed 3 leaves 2, so a release must clear only the bits it names.
  EXPECT_EQ(await([&](auto done) { manager->releaseKnownFolders(1, "release", done); }), std::nullopt);
  EXPECT_EQ(getDomains().first.at(0).replicatedKnownFolders, 2u);

  const fp::Error resolved{fp::kFileProviderErrorDomain, fp::code::kServerUnreachable, "offline"};
  EXPECT_EQ(await([&](auto done) { manager->signalErrorResolved(resolved, done); }), std::nullopt);
  control::setUserEnabled(id, false);
  EXPECT_FALSE(getDomains().first.at(0).userEnabled);

  const auto calls = control::recordedCalls();
  // Returns the first recorded call of an operation: for "disconnect" that is the one with the
  // long reason, not the later ones with "gone". An operation that was never recorded gives a
  // default RecordedCall, which fails the comparison instead of ending the test.
  const auto recorded = [&](const std::string& op) {
    for (const auto& call : calls) {
      if (call.operation == op) {
        return call;
      }
    }
    return control::RecordedCall{};
  };
  EXPECT_EQ(recorded("disconnect").argument, "Kiv is no longer running.");
  EXPECT_EQ(recorded("disconnect").options, fp::kDisconnectTemporary);
  EXPECT_EQ(recorded("evictItem").domain, id);
  EXPECT_EQ(recorded("signalErrorResolved").argument, "NSFileProviderErrorDomain -1004");
  EXPECT_EQ(recorded("claimKnownFolders").options, 3u);

  // The domain's folder gone: the root has no user-visible place.
  fs::remove_all(folder);
  URL root;
  manager->getUserVisibleURL(fp::kRootContainerItemIdentifier, root.handler());
  EXPECT_EQ(codeOf(std::get<1>(root.get())), fp::code::kNoSuchFile);
}

TEST_F(FileProviderTest, WaitsEndWhenNothingBelowIsPending) {
  auto manager = add(defaultDomain());
  ASSERT_TRUE(manager);
  const std::string id = manager->domain().identifier;
  // Items 2 and 3 are pending. Folder "a" contains the first of them, folder "b" contains neither,
  // and "ab" merely begins with the same letter as "a".
  control::setItem(id, {"1", "a", true, false, false, std::nullopt});
  control::setItem(id, {"2", "a/x.txt", true, false, true, std::nullopt});
  control::setItem(id, {"3", "ab/y.txt", true, false, true, std::nullopt});
  control::setItem(id, {"4", "b", true, false, false, std::nullopt});

  Done belowA;
  Done belowB;
  Done stable;
  manager->waitForChangesOnItemsBelow("1", belowA.handler());
  manager->waitForChangesOnItemsBelow("4", belowB.handler());
  manager->waitForStabilization(stable.handler());
  // "ab/y.txt" is pending, but it is not below "a".
  EXPECT_EQ(std::get<0>(belowB.get()), std::nullopt);
  // All the waits must have reached the daemon before "not ready" means anything; otherwise belowA
  // might be unfinished only because its request was still on the way.
  ASSERT_TRUE(received("waitForChangesOnItemsBelow", 2));
  ASSERT_TRUE(received("waitForStabilization", 1));
  EXPECT_FALSE(belowA.ready());

  // Setting the item again under the same identifier clears its pending state. The wait below "a"
  // must now end although "ab/y.txt" is still pending, which a plain comparison of path prefixes
  // would get wrong. The wait for stabilization covers the whole domain and goes on.
  control::setItem(id, {"2", "a/x.txt", true, false, false, std::nullopt});
  EXPECT_EQ(std::get<0>(belowA.get()), std::nullopt);
  EXPECT_FALSE(stable.ready());
  control::setItem(id, {"3", "ab/y.txt", true, false, false, std::nullopt});
  EXPECT_EQ(std::get<0>(stable.get()), std::nullopt);

  EXPECT_EQ(codeOf(await([&](auto done) { manager->waitForChangesOnItemsBelow("99", done); })),
            fp::code::kNoSuchItem);
}

TEST_F(FileProviderTest, FetchAnswersDecideTheCoordinatedRead) {
  auto manager = add(defaultDomain());
  ASSERT_TRUE(manager);
  const std::string id = manager->domain().identifier;
  const fs::path file = cloudFolder("Kiv") / "f.txt";
  control::setItem(id, {"5", "f.txt", false, false, false, std::string("remote")});
  // The content is known to the daemon but not present, so the file on disk is an empty
  // placeholder.
  EXPECT_EQ(fs::file_size(file), 0u);

  bool ran = false;
  control::setFetchAnswer(control::FetchAnswer::Fail,
                          fp::Error{fp::kFileProviderErrorDomain, -1004, "offline"});
  const auto failed = fp::coordinateReading(file, [&](const fs::path&) { ran = true; });
  EXPECT_EQ(codeOf(failed), -1004);
  EXPECT_FALSE(ran);

  // A fetch that is never answered ends, unanswered, when the daemon lets go of the call.
  control::setFetchAnswer(control::FetchAnswer::Never);
  // coordinateReading blocks its caller, so it runs on a thread of its own while this one checks
  // that it hangs and then releases it.
  auto held = std::async(std::launch::async,
                         [&] { return fp::coordinateReading(file, [&](const fs::path&) { ran = true; }); });
  // Two, because the read that failed above is in the record as well.
  ASSERT_TRUE(received("coordinateReading", 2));
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);
  control::dropHeldCalls();
  EXPECT_EQ(codeOf(held.get()), fp::code::kConnectionInterrupted);
  EXPECT_FALSE(ran);

  // The same item is read once more: neither the failure nor the dropped call may have left it in
  // a state that keeps a later fetch from working.
  control::setFetchAnswer(control::FetchAnswer::Materialize);
  std::string read;
  EXPECT_EQ(fp::coordinateReading(file, [&](const fs::path& p) { read = kiv::test::readFile(p); }),
            std::nullopt);
  EXPECT_EQ(read, "remote");
  EXPECT_TRUE(control::items(id).at(0).materialized);

  // Outside every domain the read is a plain one; a missing file is an error.
  kiv::test::TempDir other;
  std::ofstream(other / "plain") << "plain";
  EXPECT_EQ(fp::coordinateReading(other / "plain", [&](const fs::path& p) { read = kiv::test::readFile(p); }),
            std::nullopt);
  // `read` still held "remote" from the read before, so this also proves that the accessor ran
  // again.
  EXPECT_EQ(read, "plain");
  EXPECT_EQ(codeOf(fp::coordinateReading(other / "missing", [](const fs::path&) {})), fp::code::kNoSuchFile);
}

TEST_F(FileProviderTest, InjectedFailuresDelaysAndDomainFilters) {
  auto first = add(defaultDomain("one", "One"));
  auto second = add(defaultDomain("two", "Two"));
  ASSERT_TRUE(first && second);

  // The last value limits how often the injection applies: 1 means one call, and 0, as used
  // further down, means until clearInjections(). The second value picks the domain, and an empty
  // one matches any.
  control::inject(
      {"signalEnumerator", "one", 0ms, fp::Error{fp::kFileProviderErrorDomain, -1004, "down"}, false, 1});
  const auto injected = await([&](auto done) { first->signalEnumerator("x", done); });
  EXPECT_EQ(injected, (fp::Error{fp::kFileProviderErrorDomain, -1004, "down"}));
  EXPECT_EQ(await([&](auto done) { first->signalEnumerator("x", done); }), std::nullopt) << "only once";

  control::inject({"evictItem", "one", 0ms, fp::Error{fp::kCocoaErrorDomain, 513, "dirty"}, false, 0});
  // "x" is an unknown item, so kNoSuchItem is the daemon's ordinary answer; 513 here would mean
  // that the injection for "one" had leaked into "two".
  EXPECT_EQ(codeOf(await([&](auto done) { second->evictItem("x", done); })), fp::code::kNoSuchItem)
      << "another domain's calls are not touched";
  EXPECT_EQ(codeOf(await([&](auto done) { first->evictItem("x", done); })), 513);
  EXPECT_EQ(codeOf(await([&](auto done) { first->evictItem("x", done); })), 513) << "until cleared";
  control::clearInjections();
  EXPECT_EQ(codeOf(await([&](auto done) { first->evictItem("x", done); })), fp::code::kNoSuchItem);

  // A delay without an error: the call must still succeed, only later. The clock starts before the
  // call is made, so the time measured cannot be shorter than the delay.
  control::inject({"reconnect", "", 300ms, std::nullopt, false, 1});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(await([&](auto done) { first->reconnect(done); }), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

// Every completion runs once on a library thread: answered, held and dropped, or cut off by a
// daemon that dies, and also when it blocks on a further call of the library.
TEST_F(FileProviderTest, CompletionRunsExactlyOnceOnALibraryThread) {
  auto manager = add(defaultDomain());
  ASSERT_TRUE(manager);
  const auto caller = std::this_thread::get_id();

  Done nested;
  Done outer;
  manager->signalEnumerator("a", [&](const std::optional<fp::Error>& error) {
    // Waiting inside a completion for another completion must not starve the library.
    manager->signalEnumerator("b", nested.handler());
    // Blocks the thread that runs the outer completion until the nested one has run. With a single
    // completion thread the nested one could never start and this wait would run into its time
    // limit.
    nested.get();
    // Fulfilled last, so that once outer.get() returns, the nested completion is finished and its
    // thread id can be read.
    outer.handler()(error);
  });
  EXPECT_EQ(std::get<0>(outer.get()), std::nullopt);
  EXPECT_NE(outer.ranOn, caller);
  EXPECT_NE(nested.ranOn, caller);

  // The fifth value makes the daemon hold the call unanswered until dropHeldCalls().
  control::inject({"reconnect", "", 0ms, std::nullopt, true, 1});
  // Counts the runs apart from the promise, and atomically, since the completion runs on a library
  // thread. It is checked at the very end, so a second run during the later steps would be noticed
  // too.
  std::atomic<int> runs{0};
  Done held;
  auto handler = held.handler();
  manager->reconnect([&, handler](const std::optional<fp::Error>& error) {
    ++runs;
    handler(error);
  });
  ASSERT_TRUE(received("reconnect"));
  EXPECT_FALSE(held.ready());
  control::dropHeldCalls();
  EXPECT_EQ(codeOf(std::get<0>(held.get())), fp::code::kConnectionInterrupted);
  EXPECT_NE(held.ranOn, caller);

  control::inject({"evictItem", "", 0ms, std::nullopt, true, 1});
  Done cutOff;
  manager->evictItem("x", cutOff.handler());
  ASSERT_TRUE(received("evictItem"));
  // SIGKILL cannot be handled, so the daemon has no chance to answer the held call first. The
  // client has to notice the broken connection and complete the call itself, with
  // kConnectionInterrupted.
  daemon_.stop(SIGKILL);
  const auto error = std::get<0>(cutOff.get());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, fp::kCocoaErrorDomain);
  EXPECT_EQ(error->code, fp::code::kConnectionInterrupted);

  // No daemon at all.
  EXPECT_EQ(codeOf(await([&](auto done) { manager->reconnect(done); })), fp::code::kConnectionInvalid);
  EXPECT_EQ(codeOf(getDomains().second), fp::code::kConnectionInvalid);
  EXPECT_EQ(fp::Manager::forDomain(defaultDomain()), nullptr);
  std::optional<fp::Error> folderError;
  EXPECT_EQ(manager->stateDirectoryURL(folderError), std::nullopt);
  EXPECT_EQ(codeOf(folderError), fp::code::kConnectionInvalid);
  EXPECT_EQ(runs, 1);
}

TEST_F(FileProviderTest, PreservingRemovalKeepsOnlyTheDirtyFiles) {
  // The second round adds the same domain again, which also shows that a preserving removal leaves
  // the name and the folder free.
  for (const bool anyDirty : {true, false}) {
    SCOPED_TRACE(anyDirty);
    const fp::Domain domain = defaultDomain();
    auto manager = add(domain);
    ASSERT_TRUE(manager);
    const std::string id = manager->domain().identifier;
    control::setItem(id, {"1", "docs/edited.txt", true, anyDirty, false, std::string("mine")});
    control::setItem(id, {"2", "clean.txt", true, false, false, std::string("theirs")});

    Awaited<std::optional<fs::path>, std::optional<fp::Error>> removed;
    fp::Manager::removeDomain(domain, fp::RemovalMode::PreserveDirtyUserData, removed.handler());
    const auto [preserved, error] = removed.get();
    EXPECT_EQ(error, std::nullopt);
    EXPECT_FALSE(fs::exists(cloudFolder("Kiv")));
    if (!anyDirty) {
      EXPECT_EQ(preserved, std::nullopt);
      // Nothing was dirty, so no folder is handed out and there is nothing to inspect.
      continue;
    }
    ASSERT_TRUE(preserved);
    EXPECT_EQ(kiv::test::readFile(*preserved / "docs/edited.txt"), "mine");
    EXPECT_FALSE(fs::exists(*preserved / "clean.txt"));
  }
}

// The child's half of the test below: a completion running, a call whose answer comes late, then
// the stop. Runs only when the test below starts this program for it.
TEST(FileProviderStopChild, RunsInTheChildOnly) {
  // The stop would silence the completions of all tests that run later in the same process, so an
  // ordinary run skips this one.
  if (std::getenv("KIV_FP_STOP_CHILD") == nullptr) {
    GTEST_SKIP() << "the stop ends the library's completions for the whole process: runs in a child";
  }
  // Atomic because library threads write them while this thread reads them. They can be locals
  // because no completion runs once the stop has returned.
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> lateRan{false};
  fp::Manager::getDomains([&](const std::vector<fp::Domain>&, const std::optional<fp::Error>&) {
    started = true;
    std::this_thread::sleep_for(300ms);
    finished = true;
  });
  // Makes sure that the completion is in the middle of its 300 ms sleep when the stop is called;
  // one that had not started could simply be dropped.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return started.load(); }));
  // The parent test has told the daemon to answer this call only after one second, so its
  // completion is still outstanding at the stop.
  fp::Manager::addDomain(defaultDomain(), [&](const std::optional<fp::Error>&) { lateRan = true; });
  ASSERT_TRUE(received("addDomain"));

  const std::vector<std::string> dropped = fp::stopCompletions();
  // The parent compares this line word for word. `finished` prints as 1 only if the stop waited
  // for the running completion.
  std::cout << "finished " << finished << ", dropped";
  for (const auto& operation : dropped) {
    std::cout << " " << operation;
  }
  std::cout << std::endl;
  // The late answer comes and its completion never runs; nor do those of later calls.
  fp::Manager::getDomains(
      [&](const std::vector<fp::Domain>&, const std::optional<fp::Error>&) { lateRan = true; });
  // Longer than the one-second delay of the addDomain answer, so the answer arrives while the
  // process is still there to run a completion by mistake.
  std::this_thread::sleep_for(1500ms);
  std::cout << "late completion ran " << lateRan << std::endl;
  // A second stop has nothing to report: the late addDomain was reported by the first one, and
  // completions of calls made after it are dropped without being listed.
  EXPECT_TRUE(fp::stopCompletions().empty());
}

// The stop waits out the completion that runs, drops the one whose answer has not come and every
// later one, and the process ends cleanly.
TEST_F(FileProviderTest, StopWaitsForTheRunningCompletionAndDropsTheLateOnes) {
  // Set from here, before the child starts. The child has no fixture of its own and talks to this
  // test's daemon, so the delay applies to its addDomain.
  control::inject({"addDomain", "", 1000ms, fp::Error{fp::kCocoaErrorDomain, 512, "late"}, false, 1});
  std::error_code ec;
  // On Linux this link leads to the running executable, so the child is the same test program
  // wherever it was started from.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  // The variable is set for the child alone, the quotes allow spaces in the path, and the
  // redirection brings failure messages into the output shown below.
  const std::string command = "KIV_FP_STOP_CHILD=1 '" + self.string() +
                              "' --gtest_filter=FileProviderStopChild.RunsInTheChildOnly 2>&1";
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char buffer[4096];
  // Reads until the child closes its end of the pipe. This comes before pclose, as a child with
  // much output would otherwise block on a full pipe.
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, child)) {
    output.append(buffer, n);
  }
  const int status = ::pclose(child);
  // pclose returns a wait status: a child killed by a signal, for instance while it shuts down,
  // fails the first half, and a failed test in it the second.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // The line break right after "addDomain" matters: it shows that nothing else was dropped, in
  // particular not the getDomains completion that was running.
  EXPECT_NE(output.find("finished 1, dropped addDomain\n"), std::string::npos) << output;
  EXPECT_NE(output.find("late completion ran 0\n"), std::string::npos) << output;
  // Guards against a child that did no work: if the filter matched nothing or the test was
  // skipped, it would still exit with 0 but would report 0 tests passed.
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

}  // namespace
