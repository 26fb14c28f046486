// The drive through real components: kivfpd and the sync stand-in (which starts the engine) as
// processes, and the extension module loaded by kivfpext for the engine's domain, called over its
// link as kivfpd calls it.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/fileprovider/control.h"
#include "platform/fileprovider/fileprovider.h"
#include "platform/fileprovider/finder/finderdriver.h"
#include "platform/fileprovider/host/extensionprocess.h"
#include "platform/fileprovider/host/linkcodec.h"
#include "platform/fileprovider/item.h"
#include "testing/e2e/enginestacktestsupport.h"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;
namespace fp = kiv::platform::fileprovider;
namespace fpctl = kiv::platform::fileprovider::control;
namespace codec = fp::host::link;
using codec::Json;
using test::EngineStack;
using namespace std::chrono_literals;

constexpr std::size_t kManyFiles = 450;
constexpr const char* kActionPrefix = "com.kiv.desktop.kivfileprovider";
constexpr const char* kReadyLine = "Initialized with FPE instance ID: ";

std::string littleEndian(std::int64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xff);
  }
  return bytes;
}

// The running children of `parent` whose program is `name`.
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& name) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) {
      continue;
    }
    // pid (comm) state ppid ...
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) {
      continue;
    }
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent &&
        state != 'Z' && line.substr(open + 1, close - open - 1) == name) {
      children.push_back(static_cast<pid_t>(std::stol(line)));
    }
  }
  return children;
}

// One listing of a container through the extension: its items page by page.
struct Listing {
  std::vector<Json> items;
  std::vector<std::size_t> pageSizes;
  std::vector<std::string> nextPages;  // the page each answer named, in order; the last none
  std::optional<fp::Error> error;

  std::optional<Json> named(const std::string& name) const {
    for (const auto& item : items) {
      if (item.value("filename", std::string()) == name) {
        return item;
      }
    }
    return std::nullopt;
  }
};

class DriveThroughExtension : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cloud the stand-in starts with: a folder of many files and a few files at the top.
    fs::create_directories(stack_.cloud() / "Many");
    for (std::size_t i = 0; i < kManyFiles; ++i) {
      std::ofstream(stack_.cloud() / "Many" / ("file" + std::to_string(i) + ".txt")) << i;
    }
    std::ofstream(stack_.cloud() / "top.txt") << "top";
    std::ofstream(stack_.cloud() / "second.txt") << "second";
    std::ofstream(stack_.cloud() / "gone.txt") << "gone";
    ASSERT_TRUE(stack_.startDaemon());
    ASSERT_NO_FATAL_FAILURE(stack_.startSync());
    extension_ = std::make_unique<fp::host::ExtensionProcess>(kiv::test::builtProgram("kivfpext"), bundle(),
                                                              *stack_.domain(), quickPolicy());
  }
  void TearDown() override { extension_.reset(); }

  static fs::path bundle() { return kiv::test::buildDirectory() / "kivfileprovider.appex"; }
  static fp::host::LaunchPolicy quickPolicy() {
    fp::host::LaunchPolicy policy;
    policy.firstDelay = 10ms;
    policy.maxDelay = 100ms;
    return policy;
  }

  std::future<fp::client::Reply> send(const std::string& op, Json args) {
    auto promise = std::make_shared<std::promise<fp::client::Reply>>();
    extension_->call(op, std::move(args),
                     [promise](fp::client::Reply reply) { promise->set_value(std::move(reply)); });
    return promise->get_future();
  }
  // The extension's reply; a call left unanswered fails the test.
  fp::client::Reply call(const std::string& op, Json args = Json::object()) {
    auto reply = send(op, std::move(args));
    if (reply.wait_for(EngineStack::kStepTimeout) != std::future_status::ready) {
      ADD_FAILURE() << op << " was never answered";
      return fp::client::Reply{Json(), fp::Error{"test", -1, "unanswered"}};
    }
    return reply.get();
  }

  std::optional<std::uint64_t> enumerator(const std::string& container,
                                          std::optional<fp::Error>* error = nullptr) {
    const auto reply = call("enumerator", {{"container", container}});
    if (error != nullptr) {
      *error = reply.error;
    }
    if (reply.error) {
      return std::nullopt;
    }
    return reply.result["enumerator"].get<std::uint64_t>();
  }

  // Lists `container` from its first page to the end, at most `maxPages` pages.
  Listing list(const std::string& container, int maxPages = 20) {
    Listing listing;
    const auto number = enumerator(container, &listing.error);
    if (!number) {
      return listing;
    }
    fp::Page page = fp::initialPageSortedByName();
    for (int i = 0; i < maxPages; ++i) {
      const auto reply =
          call("enumerateItems", {{"enumerator", *number}, {"page", codec::bytesToJson(page)}});
      if (reply.error) {
        listing.error = reply.error;
        break;
      }
      const auto result = codec::pageResultFromJson(reply.result);
      listing.pageSizes.push_back(result.items.size());
      for (const auto& item : reply.result["items"]) {
        listing.items.push_back(item);
      }
      listing.nextPages.push_back(result.nextPage.value_or(std::string()));
      if (!result.nextPage) {
        break;
      }
      page = *result.nextPage;
    }
    call("invalidateEnumerator", {{"enumerator", *number}});
    return listing;
  }

  // The listing of `container` once `done` holds for it (the engine fetches a folder's children from
  // the cloud on its first listing); the last listing when it never does.
  Listing listUntil(const std::string& container, const std::function<bool(const Listing&)>& done) {
    Listing last;
    kiv::test::waitUntil(
        [&] {
          last = list(container);
          return done(last);
        },
        EngineStack::kStepTimeout);
    return last;
  }

  // The root once the engine has its first children from the cloud.
  Listing listRoot() {
    return listUntil(fp::kRootContainerItemIdentifier, [](const Listing& l) {
      return !l.error && l.named("Many") && l.named("top.txt") && l.named("second.txt");
    });
  }

  // The extension's identities the engine took, in order.
  std::vector<std::string> announcedIdentities() const {
    std::vector<std::string> identities;
    for (const auto& line : stack_.engineLines(kReadyLine)) {
      identities.push_back(line.substr(line.find(kReadyLine) + std::string(kReadyLine).size()));
    }
    return identities;
  }

  // How many calls of `method` the sync stand-in logged so far on `service`.
  std::size_t syncCalls(const std::string& service, const std::string& method) {
    std::size_t count = 0;
    std::ifstream in(stack_.sync().outputPath());
    for (std::string line; std::getline(in, line);) {
      const auto json = Json::parse(line, nullptr, false);
      if (json.is_object() && json.value("event", "") == "in" && json.value("service", "") == service &&
          json.value("method", "") == method) {
        ++count;
      }
    }
    return count;
  }

  EngineStack stack_;
  std::unique_ptr<fp::host::ExtensionProcess> extension_;
};

TEST_F(DriveThroughExtension, StartsOnceListsInPagesAndRefusesTheTrash) {
  // The first call starts kivfpext; the extension announces itself once to each peer, with the
  // temporary folder kivfpd gives the domain, which the engine takes.
  const Listing root = listRoot();
  ASSERT_FALSE(root.error) << root.error->description;
  ASSERT_TRUE(root.named("Many")) << root.items.size() << " items in the root";
  EXPECT_TRUE(stack_.sync().waitForFields(
      {{"event", "in"}, {"service", "ShellToSync"}, {"method", "fpeReady"}}, EngineStack::kStepTimeout));
  EXPECT_TRUE(kiv::test::waitUntil([&] { return stack_.engineLogged(kReadyLine); }));
  EXPECT_EQ(stack_.engineLogCount(kReadyLine), 1u);
  EXPECT_EQ(syncCalls("ShellToSync", "fpeReady"), 1u);
  EXPECT_FALSE(stack_.engineLogged("temporary storage directory"));
  EXPECT_EQ(extension_->status().launches, 1u);

  // 450 items come in pages of 200, 200 and 50, each next page the 8-byte little-endian marker.
  const std::string many = root.named("Many")->value("identifier", std::string());
  const Listing listing =
      listUntil(many, [](const Listing& l) { return !l.error && l.items.size() == kManyFiles; });
  ASSERT_FALSE(listing.error) << listing.error->description;
  EXPECT_EQ(listing.items.size(), kManyFiles);
  EXPECT_EQ(listing.pageSizes, (std::vector<std::size_t>{200, 200, 50}));
  EXPECT_EQ(listing.nextPages, (std::vector<std::string>{littleEndian(1), littleEndian(2), std::string()}));
  for (const auto& item : listing.items) {
    EXPECT_EQ(item.value("parent", std::string()), many);
  }

  // The working set lists to its end; the trash is not supported.
  const Listing workingSet = list(fp::kWorkingSetContainerItemIdentifier);
  EXPECT_FALSE(workingSet.error) << workingSet.error->description;
  EXPECT_FALSE(workingSet.nextPages.empty());
  const Listing trash = list(fp::kTrashContainerItemIdentifier);
  ASSERT_TRUE(trash.error);
  EXPECT_EQ(trash.error->domain, fp::kCocoaErrorDomain);
  EXPECT_EQ(trash.error->code, 3328);

  // A custom action reaches the sync application through the engine; one that takes a single item
  // refuses two before anything is sent; identifiers without an inode fail their part.
  const std::string first = listing.items[0].value("identifier", std::string());
  const std::string second = listing.items[1].value("identifier", std::string());
  const std::string prefix = kActionPrefix;
  const auto shared =
      call("performAction", {{"action", prefix + ".Share"}, {"identifiers", {first, second}}});
  ASSERT_TRUE(shared.error);
  EXPECT_EQ(shared.error->code, fp::code::kServerUnreachable);
  EXPECT_EQ(shared.error->description, "Share action could not be performed on the selected item");
  EXPECT_EQ(syncCalls("TarnelToSync", "performAction"), 0u);

  const auto offline =
      call("performAction", {{"action", prefix + ".MarkForOffline"}, {"identifiers", {first, second}}});
  EXPECT_FALSE(offline.error) << offline.error->description;
  const auto sent = stack_.sync().waitForFields(
      {{"event", "in"}, {"service", "TarnelToSync"}, {"method", "performAction"}}, EngineStack::kStepTimeout);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["args"]["nodesMetadata"].size(), 2u) << sent->dump();

  const auto partly =
      call("performAction", {{"action", prefix + ".MarkForOffline"},
                             {"identifiers", {fp::kWorkingSetContainerItemIdentifier, "nine", first}}});
  ASSERT_TRUE(partly.error);
  EXPECT_EQ(partly.error->description,
            "Make Available Offline action could not be performed on some of the selected items");
  EXPECT_TRUE(
      stack_.sync().waitForFields({{"event", "in"}, {"service", "TarnelToSync"}, {"method", "performAction"}},
                                  EngineStack::kStepTimeout));

  // A suppression is stored as an engine preference and read back; the engine's own keys are not
  // the extension's to change.
  const std::string quota = "com.kiv.desktop.quotaWarning";
  EXPECT_EQ(call("isInteractionSuppressed", {{"identifier", quota}}).result, false);
  EXPECT_FALSE(call("setInteractionSuppressed", {{"identifier", quota}, {"suppressed", true}}).error);
  EXPECT_EQ(call("isInteractionSuppressed", {{"identifier", quota}}).result, true);
  const Json mfo = call("isInteractionSuppressed", {{"identifier", "mfoEnabled"}}).result;
  ASSERT_TRUE(mfo.is_boolean());
  EXPECT_FALSE(
      call("setInteractionSuppressed", {{"identifier", "mfoEnabled"}, {"suppressed", !mfo.get<bool>()}})
          .error);
  EXPECT_EQ(call("isInteractionSuppressed", {{"identifier", "mfoEnabled"}}).result, mfo);
}

TEST_F(DriveThroughExtension, RemoteChangesReachTheChangeEnumeration) {
  const Listing before = listRoot();
  ASSERT_FALSE(before.error) << before.error->description;
  ASSERT_TRUE(before.named("gone.txt"));
  const std::string goneId = before.named("gone.txt")->value("identifier", std::string());
  const auto number = enumerator(fp::kRootContainerItemIdentifier);
  ASSERT_TRUE(number);
  const auto current = call("currentSyncAnchor", {{"enumerator", *number}});
  ASSERT_FALSE(current.error) << current.error->description;
  ASSERT_TRUE(current.result.is_string());
  fp::SyncAnchor anchor = codec::bytesFromJson(current.result, codec::kMaxPageBytes, "the anchor");
  const std::size_t signalled = fpctl::signalledContainers(stack_.domain()->identifier).size();

  // A create, an edit, a rename and a delete in the cloud, announced by the stand-in.
  std::ofstream(stack_.cloud() / "new.txt") << "new";
  std::ofstream(stack_.cloud() / "top.txt") << "top, edited";
  fs::rename(stack_.cloud() / "second.txt", stack_.cloud() / "renamed.txt");
  fs::remove(stack_.cloud() / "gone.txt");
  // The engine holds a remote move until its record of the system's materialized items is ready,
  // at most 30 s; nothing reports that record to it yet.
  ASSERT_TRUE(stack_.control("rescan", 3 * EngineStack::kStepTimeout));

  // The engine signals the domain; the changes since the anchor name every one.
  EXPECT_TRUE(kiv::test::waitUntil(
      [&] { return fpctl::signalledContainers(stack_.domain()->identifier).size() > signalled; }));
  std::set<std::string> updated;
  std::set<std::string> deleted;
  const bool all = kiv::test::waitUntil(
      [&] {
        const auto reply =
            call("enumerateChanges", {{"enumerator", *number}, {"anchor", codec::bytesToJson(anchor)}});
        if (reply.error) {
          return false;
        }
        const auto changes = codec::changesResultFromJson(reply.result);
        for (const auto& item : changes.updated) {
          updated.insert(item->filename());
        }
        deleted.insert(changes.deleted.begin(), changes.deleted.end());
        anchor = changes.anchor;
        return updated.count("new.txt") && updated.count("top.txt") && updated.count("renamed.txt") &&
               deleted.count(goneId);
      },
      EngineStack::kStepTimeout);
  EXPECT_TRUE(all) << "updated: " << Json(updated).dump() << ", deleted: " << Json(deleted).dump();
  call("invalidateEnumerator", {{"enumerator", *number}});

  const Listing after = list(fp::kRootContainerItemIdentifier);
  EXPECT_TRUE(after.named("renamed.txt") && after.named("new.txt"));
  EXPECT_FALSE(after.named("gone.txt") || after.named("second.txt"));

  // A page marker the engine does not know has expired: -1002, and a listing from the start works.
  const auto workingSet = enumerator(fp::kWorkingSetContainerItemIdentifier);
  ASSERT_TRUE(workingSet);
  const auto expired =
      call("enumerateItems", {{"enumerator", *workingSet}, {"page", codec::bytesToJson(littleEndian(7))}});
  ASSERT_TRUE(expired.error);
  EXPECT_EQ(expired.error->domain, fp::kFileProviderErrorDomain);
  EXPECT_EQ(expired.error->code, -1002);
  const Listing fresh = list(fp::kWorkingSetContainerItemIdentifier);
  EXPECT_FALSE(fresh.error);
  EXPECT_TRUE(fresh.named("renamed.txt"));
}

TEST_F(DriveThroughExtension, OutlivesTheEngineAndItsOwnProcess) {
  ASSERT_FALSE(listRoot().error);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return announcedIdentities().size() == 1; }));

  // The engine goes with the sync application: the extension answers neutrally meanwhile, and links
  // back on the next request under a new identity.
  ASSERT_TRUE(stack_.stopSync(SIGTERM));
  const auto offline = list(fp::kRootContainerItemIdentifier);
  ASSERT_TRUE(offline.error);
  EXPECT_EQ(offline.error->code, fp::code::kServerUnreachable);
  EXPECT_EQ(call("isInteractionSuppressed", {{"identifier", "x"}}).result, false);
  ASSERT_NO_FATAL_FAILURE(stack_.startSync());
  EXPECT_FALSE(listRoot().error);
  const auto identities = announcedIdentities();
  ASSERT_EQ(identities.size(), 2u);
  EXPECT_NE(identities[0], identities[1]);
  EXPECT_EQ(extension_->status().launches, 1u);

  // kivfpext dies while its calls wait on a stopped engine: they are answered -1004, and the next
  // call starts it again.
  const auto number = enumerator(fp::kRootContainerItemIdentifier);
  ASSERT_TRUE(number);
  const int engine = stack_.enginePid();
  ASSERT_GT(engine, 0);
  ASSERT_EQ(::kill(engine, SIGSTOP), 0);
  ASSERT_TRUE(kiv::test::waitUntil([&] { return stoppedWhole(engine); }));
  auto page = send("enumerateItems",
                   {{"enumerator", *number}, {"page", codec::bytesToJson(fp::initialPageSortedByName())}});
  auto suppressed = send("isInteractionSuppressed", {{"identifier", "y"}});
  // Both calls are with the process before it dies: one that no process has taken yet would go to
  // the next process instead.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return extension_->status().inFlight == 2; }));
  const auto pid = extension_->status().pid;
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  for (auto* waiting : {&page, &suppressed}) {
    ASSERT_EQ(waiting->wait_for(EngineStack::kStepTimeout), std::future_status::ready);
    const auto reply = waiting->get();
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->code, fp::code::kServerUnreachable);
  }
  ::kill(engine, SIGCONT);
  EXPECT_FALSE(listRoot().error);
  EXPECT_EQ(extension_->status().launches, 2u);
  // The new process links under an identity of its own.
  std::vector<std::string> relinked;
  EXPECT_TRUE(kiv::test::waitUntil([&] {
    relinked = announcedIdentities();
    return relinked.size() >= 3 &&
           std::find(identities.begin(), identities.end(), relinked.back()) == identities.end();
  })) << "before: "
      << Json(identities).dump() << ", now: " << Json(relinked).dump();

  // A domain that kivfpd does not hold has no manager: the extension stops at start-up with its
  // report, and its host does not start it again and again.
  fp::Domain ghost;
  ghost.identifier = "ghost";
  ghost.displayName = "Ghost";
  fp::host::ExtensionProcess unmanaged(kiv::test::builtProgram("kivfpext"), bundle(), ghost, quickPolicy());
  for (int i = 0; i < 2; ++i) {
    auto reply = std::make_shared<std::promise<fp::client::Reply>>();
    unmanaged.call("item", {{"identifier", fp::kRootContainerItemIdentifier}},
                   [reply](fp::client::Reply r) { reply->set_value(std::move(r)); });
    auto answer = reply->get_future();
    ASSERT_EQ(answer.wait_for(EngineStack::kStepTimeout), std::future_status::ready);
    const auto r = answer.get();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, fp::code::kServerUnreachable);
  }
  const auto status = unmanaged.status();
  EXPECT_EQ(status.launches, 1u);
  EXPECT_TRUE(status.gaveUp);
  EXPECT_NE(status.lastError.find("Enumerator object for materialized set could not be created"),
            std::string::npos)
      << status.lastError;
}

// The same drive as the file manager sees it: kivfpd runs the module in its own kivfpext for the
// engine's domain once the engine's application registers it, and kivfinder goes through kivfpd.
TEST_F(DriveThroughExtension, TheFileManagerReachesTheEngineThroughKivfpd) {
  fpctl::registerProvider(EngineStack::kOwner, bundle());
  const std::string domain = stack_.domain()->identifier;
  const fp::finder::FinderDriver finder(domain);
  const auto listed = [&](const std::string& path) {
    try {
      return finder.ls(path);
    } catch (const fp::finder::FinderError&) {
      return fp::finder::FinderDriver::Listing{};
    }
  };

  // 450 items in pages of 200, 200 and 50, the next pages named by their markers.
  fp::finder::FinderDriver::Listing many;
  EXPECT_TRUE(kiv::test::waitUntil(
      [&] {
        many = listed("Many");
        return many.count == kManyFiles;
      },
      EngineStack::kStepTimeout))
      << many.count;
  ASSERT_EQ(many.pages.size(), 3u);
  EXPECT_EQ(many.pages[0].count, 200u);
  EXPECT_EQ(many.pages[1].count, 200u);
  EXPECT_EQ(many.pages[2].count, 50u);
  EXPECT_EQ(many.pages[0].next, "1");
  EXPECT_EQ(many.pages[1].next, "2");
  EXPECT_FALSE(many.pages[2].next);

  // A remote creation reaches kivfpd's items as a placeholder, through the engine's signal.
  std::ofstream(stack_.cloud() / "remote.txt") << "remote";
  ASSERT_TRUE(stack_.control("rescan"));
  const auto placeholder = [&](const std::string& path) {
    for (const auto& item : fpctl::items(domain)) {
      if (item.path == path) {
        return !item.materialized;
      }
    }
    return false;
  };
  EXPECT_TRUE(kiv::test::waitUntil([&] { return placeholder("remote.txt"); }, EngineStack::kStepTimeout));

  // The user's folder, file, rename and removal reach the engine and the cloud.
  finder.mkdir("Made");
  finder.write("Made/a.txt", "hello");
  finder.waitIdle();
  EXPECT_TRUE(kiv::test::waitUntil(
      [&] {
        return fs::exists(stack_.cloud() / "Made/a.txt") &&
               kiv::test::readFile(stack_.cloud() / "Made/a.txt") == "hello";
      },
      EngineStack::kStepTimeout))
      << finder.stat("Made/a.txt").dump();
  finder.mv("Made/a.txt", "Made/b.txt");
  finder.waitIdle();
  EXPECT_TRUE(kiv::test::waitUntil(
      [&] { return fs::exists(stack_.cloud() / "Made/b.txt") && !fs::exists(stack_.cloud() / "Made/a.txt"); },
      EngineStack::kStepTimeout));
  finder.rm("Made/b.txt");
  finder.waitIdle();
  EXPECT_TRUE(kiv::test::waitUntil([&] { return !fs::exists(stack_.cloud() / "Made/b.txt"); },
                                   EngineStack::kStepTimeout));

  // kivfpd starts its kivfpext again when it dies; the next edit goes through the new one.
  const auto hosts = childrenNamed(stack_.daemon().pid(), "kivfpext");
  ASSERT_EQ(hosts.size(), 1u);
  ASSERT_EQ(::kill(hosts[0], SIGKILL), 0);
  finder.write("after.txt", "after");
  finder.waitIdle();
  EXPECT_TRUE(kiv::test::waitUntil([&] { return fs::exists(stack_.cloud() / "after.txt"); },
                                   EngineStack::kStepTimeout))
      << finder.stat("after.txt").dump();
  const auto relaunched = childrenNamed(stack_.daemon().pid(), "kivfpext");
  ASSERT_EQ(relaunched.size(), 1u);
  EXPECT_NE(relaunched[0], hosts[0]);

  // An action and a suppression go the same way.
  finder.action(std::string(kActionPrefix) + ".MarkForOffline", {"top.txt"});
  EXPECT_TRUE(
      stack_.sync().waitForFields({{"event", "in"}, {"service", "TarnelToSync"}, {"method", "performAction"}},
                                  EngineStack::kStepTimeout));
  finder.setSuppressed("com.kiv.desktop.quotaWarning", true);
  EXPECT_TRUE(finder.isSuppressed("com.kiv.desktop.quotaWarning"));
}

// The engine names a cloud item decomposed however the cloud spells it; an edit of the item, of an
// item in a folder so named, a move there or a new file there reaches the cloud's own item and
// folder, never a second one spelled apart.
TEST_F(DriveThroughExtension, EditsOfItemsTheCloudNamesComposedKeepTheCloudsNames) {
  const std::string folder = "D\xc3\xa9j\xc3\xa0";  // composed
  fs::create_directories(stack_.cloud() / folder);
  std::ofstream(stack_.cloud() / "caf\xc3\xa9.txt") << "cloud";
  std::ofstream(stack_.cloud() / folder / "in.txt") << "cloud";
  fpctl::registerProvider(EngineStack::kOwner, bundle());
  ASSERT_TRUE(stack_.control("rescan"));
  const fp::finder::FinderDriver finder(stack_.domain()->identifier);
  const std::string file = "cafe\xcc\x81.txt";              // as the drive lists it
  const std::string listedFolder = "De\xcc\x81ja\xcc\x80";  // as the drive lists it
  ASSERT_TRUE(kiv::test::waitUntil(
      [&] {
        try {
          return finder.ls(listedFolder).count == 1 && kiv::test::readFile(finder.open(file)) == "cloud";
        } catch (const fp::finder::FinderError&) {
          return false;
        }
      },
      EngineStack::kStepTimeout));
  finder.write(file, "edited");
  finder.write(listedFolder + "/in.txt", "edited");
  finder.write(listedFolder + "/new.txt", "new");
  finder.mv(listedFolder + "/in.txt", listedFolder + "/moved.txt");
  finder.waitIdle();
  EXPECT_TRUE(kiv::test::waitUntil(
      [&] {
        return kiv::test::readFile(stack_.cloud() / "caf\xc3\xa9.txt") == "edited" &&
               kiv::test::readFile(stack_.cloud() / folder / "moved.txt") == "edited" &&
               fs::exists(stack_.cloud() / folder / "new.txt");
      },
      EngineStack::kStepTimeout));
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(stack_.cloud())) {
    top.push_back(entry.path().filename().string());
  }
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{folder, "Many", "caf\xc3\xa9.txt", "gone.txt", "second.txt",
                                           "top.txt"}));
}

}  // namespace
}  // namespace kiv::e2e
