// The control tool: its command lines and results against answers put in place of the system's,
// then the built program against kivfpd and the fake extension module.
#include "shared/mac/kivfileproviderctl/kivfileproviderctl.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/fileprovider/control.h"
#include "platform/fileprovider/fileprovidertestsupport.h"
#include "platform/foundation/plist.h"
#include "testing/support/testsupport.h"

namespace kiv::ctl {
namespace {

namespace fs = std::filesystem;
namespace fp = platform::fileprovider;
using Json = nlohmann::json;
using Answer = platform::xpc::MarmoServiceProxy::Answer;

// The first inodeId is 2^64 - 1, the largest unsigned 64-bit value, which a signed or
// floating-point step on the way would change. The name "a/b" brings a slash that the printed form
// has to escape. The counts agree with the two items on the one page.
constexpr char kListing[] =
    R"({"totalItems": 2, "totalPages": 1, "pages": [{"page": 0, "itemCount": 2,
        "items": [{"inodeId": 18446744073709551615, "itemName": "a/b"}, {"inodeId": 3, "itemName": "c"}]}]})";

// Answers that a test sets, and the calls the tool made.
struct Scripted {
  // The defaults let every command succeed, so a test changes only the answer it is about. Here
  // that means a list that is present but empty, which is a success, unlike no list.
  Backend::Domains domains{std::vector<fp::Domain>{}, std::nullopt};
  std::pair<int, std::optional<FPEUtil::Error>> removal{0, std::nullopt};
  // One service under the name that enumerate looks for, with an endpoint and no error.
  Backend::Services services{
      std::vector<fp::ItemService>{{platform::xpc::kMarmoServiceName, "/endpoint", std::nullopt}},
      std::nullopt};
  Backend::Identifier identifier{"42", std::nullopt};
  Answer answer{kListing, std::nullopt};
  // One entry for each call on the backend, in call order and with its arguments. Entries add up
  // over several runs until a test clears them.
  std::vector<std::string> calls;

  // The functions hold a pointer to this object, so it must outlive the Backend and stay where it
  // is. They read the answers when called, so a test may change a member between two runs.
  Backend backend() {
    Backend b;
    b.listDomains = [this](double timeout) {
      // The cast turns 30.0 into "30"; std::to_string would write the double as "30.000000".
      calls.push_back("list " + std::to_string(static_cast<int>(timeout)));
      return domains;
    };
    b.removeDomain = [this](const std::string& name, double timeout, bool preserve) {
      // A removal of Kiv with preserved content is recorded as "remove Kiv 30 preserve", and
      // without it as "remove Kiv 30".
      calls.push_back("remove " + name + " " + std::to_string(static_cast<int>(timeout)) +
                      (preserve ? " preserve" : ""));
      return removal;
    };
    b.servicesForItem = [this](const fs::path& path) {
      calls.push_back("services " + path.string());
      return services;
    };
    b.identifierForItem = [this](const fs::path& path) {
      calls.push_back("identifier " + path.string());
      return identifier;
    };
    b.enumerate = [this](const std::string& endpoint, const std::string& container) {
      calls.push_back("enumerate " + endpoint + " " + container);
      return answer;
    };
    return b;
  }
};

struct Ran {
  int status;
  std::string out;
  std::string err;
};

// Runs the tool inside the test process. `scripted` is taken by reference so that the test can
// look at the recorded calls afterwards.
Ran runWith(Scripted& scripted, const std::vector<std::string>& args) {
  // Two separate streams, so that a test can require one of them to stay empty.
  std::ostringstream out, err;
  const int status = run(args, out, err, scripted.backend());
  return {status, out.str(), err.str()};
}

// Covers the command lines that end before any operation: help and version leave with 0 and write
// only to standard output, usage errors leave with 64 and write only to standard error.
TEST(ControlToolCommandLine, UsageErrorsHelpAndVersion) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* out;  // the start of standard output; nullptr: nothing at all
    const char* err;  // part of standard error; nullptr: nothing at all
  } cases[] = {
      {{}, 0, "OVERVIEW: Useful tools for operating on Kiv File Provider Domains", nullptr},
      {{"domain"}, 0, "OVERVIEW: Commands that operate on File Provider Domains", nullptr},
      {{"--version"}, 0, "1.0.0\n", nullptr},
      {{"domain", "remove", "--help"}, 0, "OVERVIEW: Removes the specified domain.", nullptr},
      {{"help", "enumerate"}, 0, "OVERVIEW: Enumerate working set or an item given its path", nullptr},
      {{"frob"}, 64, nullptr, "Unexpected argument 'frob'"},
      {{"domain", "remove"}, 64, nullptr, "Missing expected argument '<domain-name>'"},
      {{"domain", "remove", "--force", "Kiv"}, 64, nullptr, "Unknown option '--force'"},
      {{"domain", "remove", "Kiv", "Other"}, 64, nullptr, "Unexpected argument 'Other'"},
      {{"domain", "list", "x"}, 64, nullptr, "Unexpected argument 'x'"},
      {{"enumerate", "/p"}, 64, nullptr, "Missing expected argument '--working-set | --item'"},
      {{"enumerate", "--item", "--working-set", "/p"}, 64, nullptr, "had already been set"},
      {{"enumerate", "--item"}, 64, nullptr, "Missing expected argument '<path>'"},
      {{"enumerate", "--item=x", "/p"}, 64, nullptr, "does not take a value"},
      // An empty path would name the current folder.
      {{"enumerate", "--item", ""}, 64, nullptr, "The value '' is invalid for '<path>'"},
      {{"enumerate", "--working-set", ""}, 64, nullptr, "The value '' is invalid for '<path>'"},
  };
  for (const auto& c : cases) {
    // The words joined again, to name the failing case in the messages.
    std::string line;
    for (const auto& a : c.args) {
      line += " " + a;
    }
    Scripted scripted;
    const Ran ran = runWith(scripted, c.args);
    EXPECT_EQ(ran.status, c.status) << line;
    if (c.out == nullptr) {
      EXPECT_EQ(ran.out, "") << line;
    } else {
      // rfind with position 0 can match only at the very start, so a result of 0 means that the
      // output begins with the expected text.
      EXPECT_EQ(ran.out.rfind(c.out, 0), 0u) << line << ": " << ran.out;
    }
    if (c.err == nullptr) {
      EXPECT_EQ(ran.err, "") << line;
    } else {
      EXPECT_NE(ran.err.find(c.err), std::string::npos) << line << ": " << ran.err;
      // The error text alone is not enough: the usage must follow it on the same stream.
      EXPECT_NE(ran.err.find("Usage: kivfileproviderctl"), std::string::npos) << line;
    }
    // Neither a refused command line nor a request for help may reach the system.
    EXPECT_TRUE(scripted.calls.empty()) << line;
  }
  // The flag may come after the name or before it.
  for (const auto& args : {std::vector<std::string>{"domain", "remove", "Kiv", "--preserve-content"},
                           std::vector<std::string>{"domain", "remove", "--preserve-content", "Kiv"}}) {
    // A new Scripted for each order of the words, so that the comparison below also proves there
    // was exactly one call.
    Scripted scripted;
    EXPECT_EQ(runWith(scripted, args).status, 0);
    EXPECT_EQ(scripted.calls, std::vector<std::string>{"remove Kiv 30 preserve"});
  }
}

// Checks how the helper's code and error together make the document. Code 0 comes with an error
// that must not appear, and code 7 is run with and without an error to show that the "error"
// member depends on it.
TEST(ControlToolResults, RemovalResultsAndTheirTexts) {
  const struct {
    int code;
    std::optional<std::string> error;  // the helper's error description
    const char* document;
  } cases[] = {
      {0, "ignored", "{\n  \"success\": true\n}\n"},
      {2, std::nullopt, "{\n  \"success\": false,\n  \"error\": \"Command timed out.\"\n}\n"},
      {3, std::nullopt,
       "{\n  \"success\": false,\n  \"error\": \"Preserve content unsupported on this release of "
       "macOS.\"\n}\n"},
      {7, "No such file at /a/b", "{\n  \"success\": false,\n  \"error\": \"No such file at \\/a\\/b\"\n}\n"},
      {7, std::nullopt, "{\n  \"success\": false\n}\n"},
  };
  for (const auto& c : cases) {
    Scripted scripted;
    scripted.removal.first = c.code;
    // The helper's error is optional in its own right, so a row without a text sends none at all
    // rather than an empty one.
    if (c.error) {
      scripted.removal.second = FPEUtil::Error{"NSFileProviderErrorDomain", -1, *c.error, std::nullopt};
    }
    const Ran ran = runWith(scripted, {"domain", "remove", "Kiv"});
    // A removal that failed still ends with 0; the failure is told by the document alone.
    EXPECT_EQ(ran.status, 0);
    // Compares the whole output, so the indentation, the order of the members, the escaped slashes
    // and the final newline count as well.
    EXPECT_EQ(ran.out, c.document) << c.code;
  }
}

TEST(ControlToolResults, ListingSaysWhyWhenThereIsNoList) {
  Scripted scripted;
  fp::Domain domain;
  domain.identifier = "com.kiv/drive";
  domain.displayName = "Kiv";
  // The hidden and enabled settings keep the defaults of fp::Domain, which the document below
  // shows as false and true.
  domain.isDisconnected = true;
  scripted.domains.first = std::vector<fp::Domain>{domain};
  // Compared as raw text, because parsing would undo the escaped slash and lose the order of the
  // members.
  EXPECT_EQ(runWith(scripted, {"domain", "list"}).out, R"({
  "success": true,
  "domains": [
    {
      "identifier": "com.kiv\/drive",
      "displayName": "Kiv",
      "hidden": false,
      "enabled": true,
      "disconnected": true
    }
  ]
}
)");
  // A single call, with kTimeoutSeconds as its limit.
  EXPECT_EQ(scripted.calls, std::vector<std::string>{"list 30"});

  // No list, so the error decides the document. Its domain and code are not printed, only its
  // description.
  scripted.domains = {
      std::nullopt,
      FPEUtil::Error{"com.kiv.fpe", 2, "getDomainsWithCompletionHandler never called back", std::nullopt}};
  EXPECT_EQ(
      runWith(scripted, {"domain", "list"}).out,
      "{\n  \"success\": false,\n  \"error\": \"getDomainsWithCompletionHandler never called back\"\n}\n");
  // An error without words of its own names the framework's; none at all gets the generic text.
  scripted.domains.second = FPEUtil::Error{"com.kiv.fpe", 0, "", fp::Error{"X", -9, "the daemon went away"}};
  EXPECT_EQ(Json::parse(runWith(scripted, {"domain", "list"}).out)["error"], "the daemon went away");
  // Leaves neither a list nor an error, the case for which listDomains has a text of its own.
  scripted.domains.second.reset();
  EXPECT_EQ(Json::parse(runWith(scripted, {"domain", "list"}).out)["error"],
            "The File Provider domains could not be listed.");
}

TEST(ControlToolResults, EnumerationFailuresBecomeErrorTexts) {
  // Has a description, so the lookup's failure must show these words without the "failed (domain
  // code)" form.
  const fp::Error framework{fp::kCocoaErrorDomain, 4, "/x is not in the domain's folder"};
  const struct {
    const char* name;
    // Changes the successful defaults of a fresh Scripted before the run, so that a row's failure
    // comes from its own change.
    std::function<void(Scripted&)> script;
    const char* error;  // the start of "error"
  } cases[] = {
      {"the lookup fails",
       [&](Scripted& s) {
         // Replaces list and error together: enumerate looks at the error first and goes no
         // further.
         s.services = {std::nullopt, framework};
       },
       "/x is not in the domain's folder"},
      {"no services",
       [](Scripted& s) {
         // A lookup that brings neither a list nor an error is treated like a list without the
         // service.
         s.services = {std::nullopt, std::nullopt};
       },
       "Error, did not find com.kiv.desktop.kivfileproviderMarmoService"},
      {"another service only",
       [](Scripted& s) {
         // Only the list inside the answer is replaced; the entry has an endpoint, but under a
         // name that must not be used.
         s.services.services = std::vector<fp::ItemService>{{"com.other", "/e", std::nullopt}};
       },
       "Error, did not find com.kiv.desktop.kivfileproviderMarmoService"},
      {"no connection",
       [](Scripted& s) {
         // The name matches, yet the entry carries an error in place of an endpoint. The error's
         // own words must win over the not-found text.
         s.services.services = std::vector<fp::ItemService>{
             {platform::xpc::kMarmoServiceName, std::nullopt, fp::Error{"D", 1, "no listener"}}};
       },
       "no listener"},
      {"the service fails",
       [](Scripted& s) {
         // The userInfo has no NSLocalizedDescription, so the text is put together from the
         // domain, the code and the debugging note.
         s.answer = {std::nullopt,
                     platform::xpc::Error{"NSCocoaErrorDomain", 4097, {{"NSDebugDescription", "lost"}}}};
       },
       "The operation couldn't be completed. (NSCocoaErrorDomain error 4097.) lost"},
      {"neither items nor error",
       [](Scripted& s) {
         s.answer = {std::nullopt, std::nullopt};
       },
       "The enumeration service answered with neither items nor an error."},
      {"a listing without totalPages",
       [](Scripted& s) { s.answer.data = R"({"totalItems": 0, "pages": []})"; },
       "The enumeration service's answer could not be read: No value for the key \"totalPages\""},
      {"not JSON", [](Scripted& s) { s.answer.data = "<html>"; },
       "The enumeration service's answer could not be read"},
  };
  for (const auto& c : cases) {
    Scripted scripted;
    c.script(scripted);
    const Ran ran = runWith(scripted, {"enumerate", "--working-set", "/root"});
    EXPECT_EQ(ran.status, 0) << c.name;
    // This parse throws on anything that is not JSON, so it also checks that a failure prints a
    // proper document.
    const Json printed = Json::parse(ran.out);
    EXPECT_EQ(printed["success"], false) << c.name;
    EXPECT_FALSE(printed.contains("enumeratedItems")) << c.name;
    // A missing "error" yields an empty string here, in which the expected text is not found, so
    // the row fails with a message instead of an exception.
    EXPECT_EQ(printed.value("error", std::string()).rfind(c.error, 0), 0u) << c.name << ": " << ran.out;
  }
}

TEST(ControlToolResults, EnumerationPrintsTheListingUnchanged) {
  Scripted scripted;
  const Ran ran = runWith(scripted, {"enumerate", "--item", "/root/dir"});
  // Shows the order of the calls and where their values come from: "/endpoint" is from the service
  // entry and "42" from the item lookup. The working set leaves out the second call.
  EXPECT_EQ(scripted.calls, (std::vector<std::string>{"services /root/dir", "identifier /root/dir",
                                                      "enumerate /endpoint 42"}));
  // Searched in the raw text, since it is the written digits and the written "\/" that matter.
  EXPECT_NE(ran.out.find("\"inodeId\": 18446744073709551615"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("\"itemName\": \"a\\/b\""), std::string::npos) << ran.out;
  const Json printed = Json::parse(ran.out);
  EXPECT_EQ(printed["success"], true);
  EXPECT_FALSE(printed.contains("error"));
  // Parsed on both sides, so spacing and member order play no part, but every count, identifier
  // and name must be the one the service sent.
  EXPECT_EQ(printed["enumeratedItems"], Json::parse(kListing));

  // The working set sends its container identifier whatever the path; the item's lookup failing
  // stops the command before any call on the service.
  scripted.calls.clear();
  runWith(scripted, {"enumerate", "--working-set", "/root"});
  EXPECT_EQ(scripted.calls.back(), "enumerate /endpoint NSFileProviderWorkingSetContainerItemIdentifier");
  scripted.calls.clear();
  // An answer with neither an identifier nor an error must stop the command as surely as an error
  // does.
  scripted.identifier = {std::nullopt, std::nullopt};
  const Ran lost = runWith(scripted, {"enumerate", "--item", "/root/dir"});
  EXPECT_EQ(Json::parse(lost.out)["error"], "The item lookup answered with neither an item nor an error.");
  // The two calls are the service lookup and the item lookup; the service itself was not asked.
  EXPECT_EQ(scripted.calls.size(), 2u);
}

// The built tool against kivfpd, with the fake extension serving a domain of the application that
// the tool's main bundle names.
class ControlToolProcess : public ::testing::Test {
 protected:
  // The members below are constructed before this body runs, so the daemon object and the
  // environment variable are in place here. The identifier in Info.plist must equal the one the
  // provider is registered under, since the tool finds its extension by way of its main bundle.
  ControlToolProcess() {
    fs::create_directories(bundle_.path() / "Contents");
    platform::writePlistAtomic(bundle_.path() / "Contents/Info.plist",
                               {{"CFBundleIdentifier", platform::Value(std::string("com.kiv.desktop"))}});
    fp::control::registerProvider("com.kiv.desktop", test::builtProgram("kiv_fpfake.so"));
    // Writes a state file without extras, so that a test which scripts nothing still has the two
    // items.
    script(Json::object());
  }

  // Replaces the state file as a whole: extras of an earlier call are gone unless they are passed
  // again. The temporary stream closes at the end of its statement, so the file is complete on
  // return.
  void script(const Json& extra) {
    Json state{{"items", Json::array({{{"identifier", "D"}, {"filename", "Docs"}, {"folder", true}},
                                      {{"identifier", "7"}, {"parent", "D"}, {"filename", "a.txt"}}})}};
    // update() exchanges whole top-level members, so an "items" in `extra` would replace both
    // items rather than add to them.
    state.update(extra);
    std::ofstream(state_) << state.dump();
  }

  // Returns once the domain's file can be seen on disk. The ASSERT macros leave only this helper
  // when they fail, not the test that called it.
  void addDomain(const std::string& name) {
    fp::Domain domain;
    domain.identifier = "com.kiv.desktop." + name;
    domain.displayName = name;
    // Tells the fake extension where to find the file that script() writes.
    domain.userInfo["fpfakeState"] = state_.string();
    std::promise<std::optional<fp::Error>> added;
    // The completion refers to a promise on this stack frame, so the frame must not end before the
    // answer is there; the get() below waits for it.
    fp::Manager::addDomain(domain, [&](const std::optional<fp::Error>& error) { added.set_value(error); });
    ASSERT_EQ(added.get_future().get(), std::nullopt);
    const auto manager = fp::Manager::forDomain(domain);
    ASSERT_TRUE(manager);
    std::promise<std::optional<fp::Error>> signalled;
    manager->signalEnumerator(fp::kWorkingSetContainerItemIdentifier,
                              [&](const std::optional<fp::Error>& error) { signalled.set_value(error); });
    ASSERT_EQ(signalled.get_future().get(), std::nullopt);
    // Waits for the file itself, because the tests that follow hand paths in this folder to the
    // tool.
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(folder(name) / "Docs/a.txt"); }));
  }

  // For runs that must end with 0, which includes operations that fail. Usage errors end with 64
  // and have to use runBuiltProgram directly.
  test::ProgramRun tool(const std::vector<std::string>& args) {
    auto ran = test::runBuiltProgram("kivfileproviderctl", args);
    EXPECT_EQ(ran.status, 0) << ran.err;
    return ran;
  }
  // Requires standard output to hold nothing but the JSON. A removal that prints its line about
  // preserved content first would not parse, so such a run goes through tool().
  Json document(const std::vector<std::string>& args) {
    const auto ran = tool(args);
    const Json json = Json::parse(ran.out, nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << ran.out;
    return json;
  }
  // The folder is named after the display name, not the identifier, and lies under the test's own
  // home.
  fs::path folder(const std::string& name) const { return home_.home() / "Library/CloudStorage" / name; }
  // The record of calls lies beside the state file, with ".calls" added to its full name:
  // fpfake.json.calls.
  std::string calls() const { return test::readFile(state_.string() + ".calls"); }

  // The order of these members matters, because they are constructed from the top and destroyed
  // from the bottom. bundle_ must precede mainBundle_, and dir_ must precede state_, since each is
  // used to initialize the other. The home and the environment variable are set before daemon_ is
  // constructed and outlast it.
  test::ScopedHome home_;
  test::TempDir bundle_;
  test::ScopedEnv mainBundle_{"KIV_MAIN_BUNDLE", bundle_.path().string()};
  test::FileProviderDaemon daemon_;
  test::TempDir dir_;
  fs::path state_ = dir_ / "fpfake.json";
};

TEST_F(ControlToolProcess, ListsAndRemovesDomains) {
  // With no domain registered the array is there and empty, which differs from the failed listing
  // at the end of this test, where it is missing.
  EXPECT_EQ(document({"domain", "list"}), (Json{{"success", true}, {"domains", Json::array()}}));
  addDomain("Kiv");
  EXPECT_EQ(document({"domain", "list"})["domains"], (Json::array({{{"identifier", "com.kiv.desktop.Kiv"},
                                                                    {"displayName", "Kiv"},
                                                                    {"hidden", false},
                                                                    {"enabled", true},
                                                                    {"disconnected", false}}})));

  // A name that no domain has (an identifier, say) is no failure.
  EXPECT_EQ(document({"domain", "remove", "com.kiv.desktop.Kiv"}), (Json{{"success", true}}));
  // The success above removed nothing: removal goes by the name "Kiv", and the domain is still
  // listed.
  EXPECT_EQ(document({"domain", "list"})["domains"].size(), 1u);

  // The preserved-content line comes before the document, the helper's records go to standard
  // error.
  const auto removed = tool({"domain", "remove", "--preserve-content", "Kiv"});
  EXPECT_EQ(removed.out,
            "There was no data to archive and so no archive folder was created\n{\n  \"success\": true\n}\n");
  EXPECT_NE(removed.err.find("Successfully removed FPE for Kiv"), std::string::npos) << removed.err;
  EXPECT_EQ(document({"domain", "list"})["domains"], Json::array());

  // Without a registered extension the listing fails, inside the document.
  fp::control::unregisterProvider("com.kiv.desktop");
  // document() also requires status 0, so this shows a failure of the real program that leaves the
  // exit status alone.
  const Json failed = document({"domain", "list"});
  EXPECT_EQ(failed["success"], false);
  EXPECT_FALSE(failed.contains("domains"));
  EXPECT_TRUE(failed.contains("error"));
}

TEST_F(ControlToolProcess, UsageErrorsEndWith64AndNoDocument) {
  for (const auto& args :
       {std::vector<std::string>{"domain", "remove"},
        std::vector<std::string>{"enumerate", "--item", "--working-set", "/p"},
        std::vector<std::string>{"enumerate", "--working-set"},
        std::vector<std::string>{"enumerate", "--item", ""}, std::vector<std::string>{"frob"}}) {
    // Started directly, since tool() would report the status of 64 as a failure.
    const auto ran = test::runBuiltProgram("kivfileproviderctl", args);
    EXPECT_EQ(ran.status, 64) << args.front() << ": " << ran.err;
    EXPECT_EQ(ran.out, "") << args.front();
    EXPECT_NE(ran.err.find("Usage: kivfileproviderctl"), std::string::npos) << ran.err;
  }
  // A failed operation is no failed run: its document is all that standard output holds.
  const auto failed = tool({"enumerate", "--working-set", dir_.path().string()});
  EXPECT_EQ(Json::parse(failed.out)["success"], false) << failed.out;
  EXPECT_EQ(failed.out.back(), '\n');
  // The same failure is logged as well, and the log must stay on standard error.
  EXPECT_NE(failed.err.find("Enumeration failed: "), std::string::npos) << failed.err;
}

TEST_F(ControlToolProcess, EnumeratesThroughTheExtensionsService) {
  // Written before the domain is added, so the fake extension has the listing from the start.
  script({{"listing", Json::parse(kListing)}});
  addDomain("Kiv");
  const Json set = document({"enumerate", "--working-set", folder("Kiv").string()});
  EXPECT_EQ(set["success"], true) << set.dump();
  EXPECT_EQ(set["enumeratedItems"], Json::parse(kListing));
  // Read from the fake's own record, which shows the container that arrived at the service, not
  // just the one the tool meant to send.
  EXPECT_NE(calls().find(R"("container":"NSFileProviderWorkingSetContainerItemIdentifier")"),
            std::string::npos);

  // A relative path is taken from the current folder; the item's own identifier is the container.
  const fs::path here = fs::current_path();
  // The started program inherits this folder, against which it resolves "Docs/a.txt". It is put
  // back right after the run, as it belongs to the whole test process.
  fs::current_path(folder("Kiv"));
  const Json item = document({"enumerate", "--item", "Docs/a.txt"});
  fs::current_path(here);
  EXPECT_EQ(item["success"], true) << item.dump();
  // "7" is the identifier that script() gives a.txt.
  EXPECT_NE(calls().find(R"("container":"7")"), std::string::npos) << calls();

  const struct {
    const char* name;
    Json script;
    const char* error;  // the start of "error"
  } failures[] = {
      {"the default answer is no listing", Json::object(),
       "The enumeration service's answer could not be read: No value for the key \"totalItems\""},
      {"no service offered",
       {{"noServices", true}},
       "Error, did not find com.kiv.desktop.kivfileproviderMarmoService"},
      {"the service's error",
       {{"errors", {{"enumerateItems", {{"code", -1005}, {"description", "gone"}}}}}},
       "gone"},
  };
  for (const auto& f : failures) {
    // The domain stays as it is; rewriting the state file is enough to change the answers of the
    // extension. The first row passes no extras, which takes away the listing used above.
    script(f.script);
    const Json failed = document({"enumerate", "--working-set", folder("Kiv").string()});
    EXPECT_EQ(failed["success"], false) << f.name;
    EXPECT_EQ(failed.value("error", std::string()).rfind(f.error, 0), 0u) << f.name << ": " << failed.dump();
  }

  // A path in no domain fails without a call on the service.
  const Json outside = document({"enumerate", "--working-set", dir_.path().string()});
  EXPECT_EQ(outside["success"], false);
  EXPECT_NE(outside.value("error", std::string()).find("is not in the domain's folder"), std::string::npos)
      << outside.dump();
}

}  // namespace
}  // namespace kiv::ctl
