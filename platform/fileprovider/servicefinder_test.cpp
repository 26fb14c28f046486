// kivfpd's file-manager requests, in process against an extension over an in-memory cloud.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fileprovider/host/hosttestsupport.h"
#include "platform/fileprovider/protocol.h"
#include "platform/fileprovider/service.h"
#include "platform/fileprovider/store.h"
#include "testing/support/testsupport.h"

namespace fs = std::filesystem;

namespace {

namespace fp = kiv::platform::fileprovider;
using fp::wire::Json;
using kiv::test::modelItem;
using ::testing::ElementsAre;

// Spelled out as a literal, so a change of the identifier sent to extensions would make these
// tests fail.
constexpr char kFinderRoot[] = "NSFileProviderRootContainerItemIdentifier";

// Sends requests straight to a Service, with no socket, in a home folder of its own. One domain,
// "D", is served by a fake extension, and other domains by none. Tests change the fake's items or
// planned refusals, send requests through ok or refused, then look at the replies, the recorded
// calls and the files on disk.
class ServiceFinderTest : public ::testing::Test {
 protected:
  ServiceFinderTest() {
    // The provider is registered and the link source set before the domain is added, so "D" has
    // its extension from the start.
    fp::store::registerProvider(fp::wire::callerApplication(), "/unused/extension.so");
    service_.setLinkSource(
        [this](const fp::store::DomainRecord& record) -> std::shared_ptr<fp::host::ExtensionLink> {
          return record.domain.identifier == "D" ? extension_ : nullptr;
        });
    addDomain("D", "Drive");
  }

  // Adding an identifier that already exists renames that domain, which one test below relies on.
  void addDomain(const std::string& id, const std::string& name) {
    fp::Domain domain;
    domain.identifier = id;
    domain.displayName = name;
    ok("addDomain", Json{{"domain", fp::wire::toJson(domain)}});
  }

  Json reply(const std::string& op, Json args) {
    // There is no connection behind the request, hence the descriptor -1.
    const auto answer = service_.handle(-1, fp::wire::request(op, std::move(args)));
    if (!answer) {
      ADD_FAILURE() << op << " closed without an answer";
      return Json::object();
    }
    return *answer;
  }
  // Expects success and returns the result, or null when the reply carries none. A failed
  // expectation is recorded but does not stop the test.
  Json ok(const std::string& op, Json args) {
    const Json answer = reply(op, std::move(args));
    EXPECT_FALSE(answer.contains("error")) << op << ": " << answer.dump();
    return answer.value("result", Json());
  }
  // The counterpart of ok: expects an error and returns it. If the request succeeded after all, an
  // empty Error comes back, so a check of its code normally fails as well.
  fp::Error refused(const std::string& op, Json args) {
    const Json answer = reply(op, std::move(args));
    EXPECT_TRUE(answer.contains("error")) << op << ": " << answer.dump();
    return answer.contains("error") ? fp::wire::errorFromJson(answer["error"]) : fp::Error{};
  }
  fs::path folder() const { return home_.home() / "Library/CloudStorage/Drive"; }

  // Declared before the service, so the temporary home is in place when the service loads its
  // state and outlives it at the end.
  kiv::test::ScopedHome home_;
  fp::daemon::Service service_;
  std::shared_ptr<kiv::test::FakeExtensionLink> extension_ = std::make_shared<kiv::test::FakeExtensionLink>();
};

TEST_F(ServiceFinderTest, SignalledWorkingSetAndListingsReachTheReplica) {
  extension_->put(modelItem("10", kFinderRoot, "Docs", true));
  for (int i = 0; i < 449; ++i) {
    extension_->put(modelItem(std::to_string(100 + i), "10", "f" + std::to_string(i)));
  }
  ok("signalEnumerator",
     Json{{"domainId", "D"}, {"argument", "NSFileProviderWorkingSetContainerItemIdentifier"}});
  // The signal is answered before the enumeration has reached the disk, so the test waits for the
  // last of the 449 files.
  ASSERT_TRUE(kiv::test::waitUntil([&] { return fs::exists(folder() / "Docs/f448"); }));

  const Json listing = ok("finder.ls", Json{{"path", "Docs"}});
  std::vector<std::size_t> counts;
  std::vector<Json> next;
  for (const auto& page : listing["pages"]) {
    counts.push_back(page["count"]);
    next.push_back(page["next"]);
  }
  // No page size was given: 449 entries arrive as 200 + 200 + 49, and the last page has no marker
  // for a next one.
  EXPECT_THAT(counts, ElementsAre(200, 200, 49));
  EXPECT_THAT(next, ElementsAre("200", "400", nullptr));
  EXPECT_EQ(listing["count"], 449);
  EXPECT_EQ(listing["items"][0], (Json{{"name", "f0"}, {"identifier", "100"}, {"folder", false}}));
  // Absolute paths inside the folder name the same items.
  EXPECT_EQ(
      ok("finder.ls", Json{{"path", (folder() / "Docs").string() + "/"}, {"pageSize", 300}})["pages"].size(),
      2u);

  const Json stat = ok("finder.stat", Json{{"path", "Docs/f0"}});
  EXPECT_EQ(stat["identifier"], "100");
  // The file was only enumerated, never opened, so its bytes are not there yet.
  EXPECT_EQ(stat["dataless"], true);
  EXPECT_EQ(stat["capabilities"], 63);
  EXPECT_EQ(stat["uploaded"], true);
  EXPECT_EQ(stat["refusal"], nullptr);
}

TEST_F(ServiceFinderTest, AnItemsServicesComeFromItsExtensionChecked) {
  ok("finder.mkdir", Json{{"path", "Docs"}});
  ok("finder.waitIdle", Json{{"path", "Docs"}});  // the extension's identifier replaces the local one
  const std::string docs = ok("finder.stat", Json{{"path", "Docs"}})["identifier"];
  EXPECT_EQ(ok("finder.services", Json{{"path", "Docs"}}), nullptr);  // the extension offers none

  const Json offered = Json::array(
      {Json{{"name", "com.kiv.desktop.kivfileproviderMarmoService"}, {"endpoint", "/run/kiv-xpc/anon.0a"}},
       Json{{"name", "com.apple.iWorkCollaboration"},
            {"error", fp::wire::toJson(fp::Error{fp::kFileProviderErrorDomain, -1004, "offline"})}}});
  // One service with an endpoint and one with an error: both forms must come through the check
  // unchanged.
  extension_->offerServices(offered);
  // An absolute path names its domain and item; the folder itself is the root.
  EXPECT_EQ(ok("finder.services", Json{{"path", (folder() / "Docs").string()}}), offered);
  ok("finder.services", Json{{"path", ""}});
  // Three requests reached the extension: "Docs" by relative path, "Docs" by absolute path, and
  // the folder itself.
  std::vector<std::string> asked;
  for (const auto& [op, args] : extension_->calls()) {
    if (op == "serviceSources") {
      asked.push_back(args["identifier"]);
    }
  }
  EXPECT_THAT(asked, ElementsAre(docs, docs, kFinderRoot));

  const Json name{{"name", "s"}};
  // Each entry breaks one rule: a relative endpoint, neither endpoint nor error, an empty name, an
  // endpoint of 201 characters, 17 services in one list, and an object in place of the list.
  const Json malformed[] = {
      Json::array({Json{{"name", "s"}, {"endpoint", "relative/anon"}}}),
      Json::array({name}),
      Json::array({Json{{"name", ""}, {"endpoint", "/a"}}}),
      Json::array({Json{{"name", "s"}, {"endpoint", "/" + std::string(200, 'x')}}}),
      Json(std::vector<Json>(17, Json{{"name", "s"}, {"endpoint", "/a"}})),
      Json{{"name", "s"}},
  };
  for (const auto& services : malformed) {
    extension_->offerServices(services);
    EXPECT_EQ(refused("finder.services", Json{{"path", "Docs"}}).code, fp::code::kFileWriteUnknown)
        << services.dump();
  }
  // An unknown path is refused from the table, before the extension is asked.
  EXPECT_EQ(refused("finder.services", Json{{"path", "nothing"}}).code, fp::code::kNoSuchFile);
}

TEST_F(ServiceFinderTest, LocalEditsReachTheExtensionAndRefusalsShowInStat) {
  ok("finder.mkdir", Json{{"path", "Docs"}});
  ok("finder.write", Json{{"path", "Docs/a.txt"}, {"content", "hello"}});
  ok("finder.mv", Json{{"path", "Docs/a.txt"}, {"to", "b.txt"}});
  // Edits are answered before the extension has handled them, so its calls can be compared only
  // after this wait.
  ok("finder.waitIdle", Json::object());
  EXPECT_THAT(extension_->ops(), ElementsAre("createItem", "createItem", "modifyItem"));
  // The fake numbers the items it creates: the folder became "c1" and the file "c2". The move
  // keeps the identifier, as it is a change of the same item.
  EXPECT_EQ(ok("finder.stat", Json{{"path", "b.txt"}})["identifier"], "c2");
  EXPECT_EQ(kiv::test::readFile(folder() / "b.txt"), "hello");

  extension_->refuseNext("deleteItem", fp::Error{fp::kCocoaErrorDomain, 513, "read-only"});
  // The removal itself succeeds. The extension's refusal comes afterwards and shows only in the
  // item's state.
  ok("finder.rm", Json{{"path", "b.txt"}});
  ok("finder.waitIdle", Json{{"path", "b.txt"}});
  const Json stat = ok("finder.stat", Json{{"path", "b.txt"}});
  // A refused deletion leaves the item in the table, no longer pending, with the error attached.
  EXPECT_EQ(stat["pending"], false);
  EXPECT_EQ(stat["refusal"]["code"], 513);
  EXPECT_EQ(stat["refusal"]["description"], "read-only");
}

TEST_F(ServiceFinderTest, RenamedDomainKeepsItsReplicaInTheNewFolder) {
  ok("finder.mkdir", Json{{"path", "Docs"}});
  // The same identifier with a new display name, so the domain's folder moves while its items
  // stay.
  addDomain("D", "Renamed");
  // "Docs" was made under the old name, so this write works only if the replica came along.
  ok("finder.write", Json{{"path", "Docs/a.txt"}, {"content", "x"}});
  ok("finder.waitIdle", Json::object());
  EXPECT_EQ(kiv::test::readFile(home_.home() / "Library/CloudStorage/Renamed/Docs/a.txt"), "x");
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(ServiceFinderTest, ActionsAndSuppressionGoToTheExtension) {
  ok("finder.mkdir", Json{{"path", "Docs"}});
  ok("finder.waitIdle", Json::object());
  // Covers the three ways to name an item: a path, a bare identifier without a row, and "." for
  // the domain's folder.
  ok("finder.action", Json{{"action", "com.kiv.MarkForOffline"}, {"items", {"Docs", "77", "."}}});
  const auto calls = extension_->calls();
  EXPECT_EQ(calls.back().first, "performAction");
  EXPECT_EQ(calls.back().second["identifiers"], (Json{"c1", "77", kFinderRoot}));

  // Asked before anything was set, the answer is false. After the set call the same question gives
  // true.
  EXPECT_EQ(ok("finder.suppress", Json{{"identifier", "quota"}}), false);
  ok("finder.suppress", Json{{"identifier", "quota"}, {"suppressed", true}});
  EXPECT_EQ(ok("finder.suppress", Json{{"identifier", "quota"}}), true);

  // Unlike an edit, an action waits for the extension, so its error comes back in this very reply.
  extension_->refuseNext("performAction", fp::Error{fp::kFileProviderErrorDomain, -1004, "Failed"});
  EXPECT_EQ(refused("finder.action", Json{{"action", "x"}, {"items", {"Docs"}}}).code, -1004);
}

TEST_F(ServiceFinderTest, BadRequestsAreRefusedClearly) {
  struct Case {
    const char* op;
    Json args;
    std::int64_t code;
  };
  // The cases fail at different stages: finding the domain, checking an argument's type, looking
  // up the item, and, for the folder outside the domain, in the model itself. The unknown
  // operation gets as far as the last branch.
  const Case cases[] = {
      {"finder.stat", Json{{"path", "missing"}}, fp::code::kNoSuchFile},
      {"finder.stat", Json{{"path", "/etc/passwd"}}, fp::code::kNoSuchFile},
      {"finder.stat", Json{{"path", 5}}, fp::code::kFileWriteUnknown},
      {"finder.ls", Json{{"path", "missing"}}, fp::code::kNoSuchFile},
      {"finder.ls", Json{{"pageSize", 0}}, fp::code::kFileWriteUnknown},
      {"finder.mkdir", Json{{"path", "a/../../out"}}, fp::code::kFileWriteInvalidFileName},
      {"finder.mv", Json{{"path", "a"}}, fp::code::kFileWriteUnknown},
      {"finder.action", Json{{"action", "x"}, {"items", "Docs"}}, fp::code::kFileWriteUnknown},
      {"finder.bogus", Json::object(), fp::code::kNoSuchFile},
      {"finder.stat", Json{{"domainId", "nope"}, {"path", ""}}, fp::code::kNoSuchItem},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refused(c.op, c.args).code, c.code) << c.op << " " << c.args.dump();
  }
  // The refused mkdir must also have left nothing on disk outside the domain's folder.
  EXPECT_FALSE(fs::exists(home_.home() / "Library/CloudStorage/out"));

  // Without a domain named, the only one is meant; with two, one must be named. A domain that no
  // extension serves answers that it cannot be reached.
  addDomain("E", "Other");
  // "E" makes the choice of a domain ambiguous, so a request that worked without a name before is
  // now refused.
  EXPECT_EQ(refused("finder.ls", Json::object()).code, fp::code::kNoSuchItem);
  EXPECT_EQ(refused("finder.ls", Json{{"domainId", "E"}}).code, fp::code::kServerUnreachable);
}

}  // namespace
