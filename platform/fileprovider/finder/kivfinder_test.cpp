// kivfinder as a process against a kivfpd process: statuses and messages, and local edits that
// wait for an extension when none serves the domain.
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "platform/fileprovider/control.h"
#include "platform/fileprovider/fileprovider.h"
#include "platform/fileprovider/fileprovidertestsupport.h"
#include "testing/support/testsupport.h"

namespace fs = std::filesystem;

namespace {

namespace fp = kiv::platform::fileprovider;

// Gives each test a home of its own, a running daemon and one domain, D, shown as Drive. The
// provider is registered without an extension module, so nothing serves the domain and edits stay
// pending.
class KivfinderTest : public ::testing::Test {
 protected:
  KivfinderTest() {
    fp::control::registerProvider(fp::control::callerApplication());
    fp::Domain domain;
    domain.identifier = "D";
    domain.displayName = "Drive";
    // addDomain answers through a callback that refers to this promise, so the wait below has to
    // end before the promise goes out of scope.
    std::promise<std::optional<fp::Error>> added;
    fp::Manager::addDomain(domain, [&](const std::optional<fp::Error>& error) { added.set_value(error); });
    EXPECT_EQ(added.get_future().get(), std::nullopt);
  }

  // Members are built in this order and torn down in reverse: the home is there before the daemon
  // starts and outlasts it. Both exist before the constructor's body registers the provider.
  kiv::test::ScopedHome home_;
  kiv::test::FileProviderDaemon daemon_;
};

// Runs a table of command lines in order against one domain, so later rows build on earlier ones:
// Docs has to exist before Docs/a.txt is written, and that file before stat finds it pending.
TEST_F(KivfinderTest, CommandsAnswerWithClearStatusesAndEditsWaitForTheExtension) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // a part of standard output
    std::string err;  // a part of standard error
    std::string input = {};
  };
  // Edits succeed though no extension runs, while ls and services, which have to ask one, fail
  // with -1004. wait-idle on elsewhere succeeds because the waiting changes lie outside that path.
  const Case cases[] = {
      {{"mkdir", "Docs"}, 0, "", ""},
      {{"write", "Docs/a.txt", "hello"}, 0, "", ""},
      {{"--domain", "D", "write", "b.txt"}, 0, "", "", "from standard input"},
      {{"stat", "Docs/a.txt"}, 0, "\"pending\": true", ""},
      {{"wait-idle", "elsewhere"}, 0, "", ""},
      {{"ls"}, 1, "", "No extension serves the domain (NSFileProviderErrorDomain -1004)"},
      {{"mkdir", "../x"}, 1, "", "(NSCocoaErrorDomain 514)"},
      {{"stat", "nothing"}, 1, "", "No item at nothing"},
      {{"--domain", "nope", "stat", "x"}, 1, "", "-1005"},
      {{"services", "Docs"}, 1, "", "(NSFileProviderErrorDomain -1004)"},
      {{"services", "Docs", "--call"}, 2, "", "services takes PATH, then --call NAME [ARG]"},
      {{}, 2, "", "usage: kivfinder"},
      {{"frobnicate"}, 2, "", "no command frobnicate"},
      {{"ls", "--page-size", "0"}, 2, "", "not a positive number: 0"},
      {{"suppress", "x", "maybe"}, 2, "", "suppress takes 0 or 1"},
      {{"mv", "a"}, 2, "", "wrong number of arguments for mv"},
      {{"action", "x"}, 2, "", "at least one item"},
  };
  for (const auto& c : cases) {
    const auto ran = kiv::test::runBuiltProgram("kivfinder", c.args, c.input);
    std::string line;
    for (const auto& a : c.args) {
      line += a + " ";
    }
    EXPECT_EQ(ran.status, c.status) << line << ran.err;
    // An empty expected text is found at position 0 of any output, so rows with "" leave that
    // stream unchecked.
    EXPECT_NE(ran.out.find(c.out), std::string::npos) << line << ran.out;
    EXPECT_NE(ran.err.find(c.err), std::string::npos) << line << ran.err;
  }
  const fs::path folder = home_.home() / "Library/CloudStorage/Drive";
  EXPECT_EQ(kiv::test::readFile(folder / "Docs/a.txt"), "hello");
  EXPECT_EQ(kiv::test::readFile(folder / "b.txt"), "from standard input");
  // The refused mkdir of ../x would have landed here, beside the domain's folder.
  EXPECT_FALSE(fs::exists(folder.parent_path() / "x"));
}

// Contents may hold any bytes, names may not: the first half sends bytes through standard input
// and compares the file, the second tries bad names in three commands and checks that none left a
// trace.
TEST_F(KivfinderTest, AnyBytesAreWrittenAsGivenAndNamesThatAreNotUtf8AreRefused) {
  const fs::path folder = home_.home() / "Library/CloudStorage/Drive";
  // The length 6 is given because the text holds a zero byte, at which the constructor for plain C
  // strings would stop after three bytes. The loop then adds each byte value once, 262 bytes in
  // all.
  std::string bytes("A\xff\xfe\0B\xc3", 6);
  for (int i = 0; i < 256; ++i) {
    bytes += static_cast<char>(i);
  }
  const auto written = kiv::test::runBuiltProgram("kivfinder", {"write", "blob.bin"}, bytes);
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(kiv::test::readFile(folder / "blob.bin"), bytes);

  // The bytes ff and fe occur nowhere in UTF-8, and c3 opens a two-byte character whose second
  // byte is absent.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"mkdir", "a\xff"}, {"write", "b\xfe.txt", "x"}, {"mv", "blob.bin", "c\xc3"}}) {
    const auto ran = kiv::test::runBuiltProgram("kivfinder", args);
    EXPECT_EQ(ran.status, 1) << args[0];
    EXPECT_NE(ran.err.find("not valid UTF-8"), std::string::npos) << args[0] << ": " << ran.err;
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // One entry left means that the refused mkdir and write made nothing and that the refused mv
  // kept blob.bin under its old name.
  EXPECT_EQ(names, std::vector<std::string>{"blob.bin"});
}

// Opening reads through the daemon's coordinated read, as a program's open does; eviction leaves
// the file for a later fetch unless it holds changes.
TEST_F(KivfinderTest, OpensReadsAndEvictsFilesWithClearStatuses) {
  namespace control = fp::control;
  // Two files placed by the test controls, with no extension behind them: remote.txt can be
  // fetched and evicted, mine.txt holds a change that has not been uploaded.
  control::setItem("D", {"7", "remote.txt", false, false, false, std::string("from the cloud")});
  control::setItem("D", {"8", "mine.txt", true, true, false, std::string("not uploaded")});
  const fs::path folder = home_.home() / "Library/CloudStorage/Drive";
  struct Case {
    std::vector<std::string> args;
    int status;
    // Compared whole, unlike in the first test, so an empty text here means that nothing was
    // printed.
    std::string out;  // standard output, whole
    std::string err;  // a part of standard error
  };
  // The order matters: cat fetches remote.txt, open prints its local path, and evict drops the
  // contents again, which the checks after the loop depend on. The cat of mine.txt shows that its
  // refused eviction kept the contents.
  const Case cases[] = {
      {{"--as-process", "Preview", "cat", "remote.txt"}, 0, "from the cloud", ""},
      {{"open", (folder / "remote.txt").string()}, 0, (folder / "remote.txt").string() + "\n", ""},
      {{"evict", "remote.txt"}, 0, "", ""},
      {{"evict", "mine.txt"}, 1, "", "not uploaded yet (NSCocoaErrorDomain 513)"},
      {{"cat", "mine.txt"}, 0, "not uploaded", ""},
      {{"open", "."}, 1, "", ". is a folder"},
      {{"cat", "nothing"}, 1, "", "No item at nothing"},
      {{"evict", "nothing"}, 1, "", "No item at nothing"},
      {{"cat"}, 2, "", "wrong number of arguments for cat"},
      {{"--as-process"}, 2, "", "--as-process needs a value"},
      {{"--as-process", "../bin/sh", "cat", "remote.txt"}, 2, "", "not a program's name: ../bin/sh"},
  };
  for (const auto& c : cases) {
    const auto ran = kiv::test::runBuiltProgram("kivfinder", c.args);
    std::string line;
    for (const auto& a : c.args) {
      line += a + " ";
    }
    EXPECT_EQ(ran.status, c.status) << line << ran.err;
    EXPECT_EQ(ran.out, c.out) << line;
    EXPECT_NE(ran.err.find(c.err), std::string::npos) << line << ran.err;
  }
  const auto items = control::items("D");
  ASSERT_EQ(items.size(), 2u);
  // Picks the item by its identifier, so the order in which the two are returned does not matter.
  EXPECT_FALSE(items[0].identifier == "7" ? items[0].materialized : items[1].materialized) << "evicted";
  EXPECT_EQ(kiv::test::readFile(folder / "mine.txt"), "not uploaded");

  // A fetch that fails is the open's failure; nothing is written to standard output.
  control::setFetchAnswer(control::FetchAnswer::Fail,
                          fp::wire::makeError(fp::kFileProviderErrorDomain, fp::code::kServerUnreachable,
                                              "The cloud cannot be reached"));
  // remote.txt was evicted above, so this cat has to fetch it again and meets the failure set just
  // before.
  const auto failed = kiv::test::runBuiltProgram("kivfinder", {"cat", "remote.txt"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("The cloud cannot be reached (NSFileProviderErrorDomain -1004)"),
            std::string::npos)
      << failed.err;
}

}  // namespace

namespace {

// kivfpd, kivfpext and the fake extension module, driven by kivfinder.
class KivfinderWithExtensionTest : public ::testing::Test {
 protected:
  // Describes 452 items for the fake: the folder Big and top.txt at the top, and 450 files inside
  // Big, enough for the listing to need several pages.
  KivfinderWithExtensionTest() {
    nlohmann::json items = nlohmann::json::array();
    items.push_back({{"identifier", "F"}, {"filename", "Big"}, {"folder", true}});
    items.push_back({{"identifier", "T"}, {"filename", "top.txt"}});
    for (int i = 0; i < 450; ++i) {
      items.push_back(
          {{"identifier", "f" + std::to_string(i)}, {"parent", "F"}, {"filename", "f" + std::to_string(i)}});
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the domain that names it is added.
    std::ofstream(state_) << nlohmann::json{{"items", items}}.dump();
    fp::control::registerProvider(fp::control::callerApplication(), kiv::test::builtProgram("kiv_fpfake.so"));
    domain_.identifier = "X";
    domain_.displayName = "Extended";
    domain_.userInfo["fpfakeState"] = state_.string();
    std::promise<std::optional<fp::Error>> added;
    fp::Manager::addDomain(domain_, [&](const std::optional<fp::Error>& error) { added.set_value(error); });
    EXPECT_EQ(added.get_future().get(), std::nullopt);
  }

  kiv::test::ProgramRun finder(const std::vector<std::string>& args) {
    auto ran = kiv::test::runBuiltProgram("kivfinder", args);
    EXPECT_EQ(ran.status, 0) << ran.err;
    return ran;
  }
  std::string calls() const { return kiv::test::readFile(state_.string() + ".calls"); }
  // Whether a kivfpext serving this test's domain runs: its command line names the fake's state.
  bool extensionRuns() const {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string cmdline = kiv::test::readFile((entry.path() / "cmdline").string());
      // Both texts have to appear in one command line, so an extension started for another test's
      // state file does not count.
      if (cmdline.find("kivfpext") != std::string::npos &&
          cmdline.find(state_.string()) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  fs::path folder() const { return home_.home() / "Library/CloudStorage/Extended"; }

  kiv::test::ScopedHome home_;
  kiv::test::FileProviderDaemon daemon_;
  kiv::test::TempDir dir_;
  // Built from dir_, which therefore has to be declared before it.
  fs::path state_ = dir_ / "fpfake.json";
  fp::Domain domain_;
};

// Takes one domain through its life with an extension: placeholders from the working set, a paged
// listing, service calls, edits that go out, and removal. The steps share the domain, so their
// order counts.
TEST_F(KivfinderWithExtensionTest, ListsPageByPageAndEditsReachTheExtension) {
  // A signalled working set becomes placeholders below the domain's folder.
  const auto manager = fp::Manager::forDomain(domain_);
  ASSERT_TRUE(manager);
  std::promise<std::optional<fp::Error>> signalled;
  manager->signalEnumerator(fp::kWorkingSetContainerItemIdentifier,
                            [&](const std::optional<fp::Error>& error) { signalled.set_value(error); });
  ASSERT_EQ(signalled.get_future().get(), std::nullopt);
  // The placeholders are waited for apart from the signal's answer; f449 has the highest number of
  // the 450 files.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return fs::exists(folder() / "Big/f449"); }));
  EXPECT_NE(finder({"stat", "Big/f0"}).out.find("\"dataless\": true"), std::string::npos);

  // --count leaves the entries out. The 450 files come as 200 + 200 + 50, and the page with no
  // next token prints end.
  const auto listing = finder({"ls", "--count", "Big"}).out;
  EXPECT_EQ(listing,
            "page 1: 200 items, next 200\npage 2: 200 items, next 400\npage 3: 50 items, next end\n"
            "450 items in 3 pages\n");

  // An item's services are listed and called through their endpoints, the framework's call too.
  EXPECT_EQ(finder({"services", "Big"}).out.rfind("com.kiv.desktop.kivfileproviderMarmoService\t/", 0), 0u);
  EXPECT_EQ(finder({"services", "Big", "--call", "com.kiv.desktop.kivfileproviderMarmoService", "Big"}).out,
            "{\"container\":\"Big\"}\n");
  std::promise<std::optional<std::vector<fp::ItemService>>> services;
  fp::getServicesForItem(folder() / "Big/f0",
                         [&](const auto& offered, const auto&) { services.set_value(offered); });
  const auto offered = services.get_future().get();
  ASSERT_TRUE(offered && offered->size() == 1u);
  EXPECT_TRUE(offered->front().endpoint);

  finder({"mkdir", "New"});
  finder({"write", "New/a.txt", "hi"});
  finder({"rm", "top.txt"});
  // The checks below need the three edits to have reached the extension, so the test waits until
  // none is pending.
  finder({"wait-idle"});
  const auto stat = finder({"stat", "New/a.txt"}).out;
  EXPECT_EQ(stat.find("kivfpd.local."), std::string::npos) << stat;
  EXPECT_NE(stat.find("\"pending\": false"), std::string::npos) << stat;
  const std::string recorded = calls();
  EXPECT_NE(recorded.find("\"filename\":\"a.txt\""), std::string::npos);
  EXPECT_NE(recorded.find("\"op\":\"deleteItem\""), std::string::npos);
  EXPECT_FALSE(fs::exists(folder() / "top.txt"));

  // Removing the domain ends its extension.
  ASSERT_TRUE(extensionRuns());
  std::promise<std::optional<fp::Error>> removed;
  fp::Manager::removeDomain(domain_, fp::RemovalMode::RemoveAll,
                            [&](const std::optional<fs::path>&, const std::optional<fp::Error>& error) {
                              removed.set_value(error);
                            });
  ASSERT_EQ(removed.get_future().get(), std::nullopt);
  // The process is given time to end after the removal is answered. The check before the removal
  // that it was running keeps this one from passing for nothing.
  EXPECT_TRUE(kiv::test::waitUntil([&] { return !extensionRuns(); }));
}

}  // namespace
