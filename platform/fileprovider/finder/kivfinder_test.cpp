// kivfinder as a process against a kivfpd process: statuses and messages, and local edits that
// wait for an extension when none serves the domain.
#include <future>

#include <gtest/gtest.h>

#include "platform/fileprovider/control.h"
#include "platform/fileprovider/fileprovider.h"
#include "platform/fileprovider/fileprovidertestsupport.h"
#include "testing/support/testsupport.h"

namespace fs = std::filesystem;

namespace {

namespace fp = kiv::platform::fileprovider;

class KivfinderTest : public ::testing::Test {
 protected:
  KivfinderTest() {
    fp::control::registerProvider(fp::control::callerApplication());
    fp::Domain domain;
    domain.identifier = "D";
    domain.displayName = "Drive";
    std::promise<std::optional<fp::Error>> added;
    fp::Manager::addDomain(domain, [&](const std::optional<fp::Error>& error) { added.set_value(error); });
    EXPECT_EQ(added.get_future().get(), std::nullopt);
  }

  kiv::test::ScopedHome home_;
  kiv::test::FileProviderDaemon daemon_;
};

TEST_F(KivfinderTest, CommandsAnswerWithClearStatusesAndEditsWaitForTheExtension) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // a part of standard output
    std::string err;  // a part of standard error
    std::string input = {};
  };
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
    EXPECT_NE(ran.out.find(c.out), std::string::npos) << line << ran.out;
    EXPECT_NE(ran.err.find(c.err), std::string::npos) << line << ran.err;
  }
  const fs::path folder = home_.home() / "Library/CloudStorage/Drive";
  EXPECT_EQ(kiv::test::readFile(folder / "Docs/a.txt"), "hello");
  EXPECT_EQ(kiv::test::readFile(folder / "b.txt"), "from standard input");
  EXPECT_FALSE(fs::exists(folder.parent_path() / "x"));
}

}  // namespace
