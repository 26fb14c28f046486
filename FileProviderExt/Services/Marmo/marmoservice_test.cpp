// The enumeration service through a real endpoint, as the control tool calls it, over the
// extension's enumerators and a scripted engine.
#include "FileProviderExt/Services/Marmo/marmoservice.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "FileProviderExt/IWorkUtils/iworkmanager.h"
#include "FileProviderExt/Services/servicesmanager.h"
#include "FileProviderExt/enumerationtestsupport.h"

namespace kiv::extension {
namespace {

namespace fp = kiv::platform::fileprovider;
namespace xpc = kiv::platform::xpc;
using test::kFolder;
using test::records;

// Runs each listing over the full path: a source makes an endpoint, the proxy connects to it, and
// the extension's enumerators read from the scripted engine. The inherited fixture supplies the
// engine, the enumerator manager and the log.
class MarmoServiceTest : public test::EnumerationTest {
 protected:
  // A new endpoint of the service's source, as the framework hands it out.
  xpc::Endpoint endpoint() {
    // The source is a local that is gone before anyone connects. That works because the listener's
    // delegate holds its own reference to the manager.
    MarmoServiceSource source(xpc::kMarmoServiceName, manager_);
    std::optional<fp::Error> error;
    const auto text = source.makeListenerEndpoint(error);
    EXPECT_FALSE(error);
    return *xpc::Endpoint::fromText(text.value_or(""));
  }
  xpc::MarmoServiceProxy::Answer ask(const std::string& container) {
    return xpc::MarmoServiceProxy::enumerate(endpoint(), container);
  }

  kiv::test::TempDir runtime_;
  // Declared after runtime_, whose path it reads, so that XDG_RUNTIME_DIR names a directory
  // belonging to this test alone.
  kiv::test::ScopedEnv runtimeEnv_{"XDG_RUNTIME_DIR", runtime_.path().string()};
};

TEST_F(MarmoServiceTest, AFolderComesAsOneDocumentOfItsPages) {
  // With 200 records to a page, 450 fill two pages and leave 50 for a third.
  engine_->listings[kFolder] = records(kFolder, 450);
  const auto answer = ask(std::to_string(kFolder));
  ASSERT_FALSE(answer.error) << answer.error->code;
  ASSERT_TRUE(answer.data);
  // rfind from position 0 can match only at the very start, so this is a prefix check. It pins the
  // key order and indentation of the text, which decoding would not notice.
  EXPECT_EQ(answer.data->rfind("{\n  \"totalItems\": 450,\n  \"totalPages\": 3,\n  \"pages\": [\n", 0), 0u)
      << answer.data->substr(0, 200);
  const auto listing = marmo::decode(*answer.data);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->totalItems, 450u);
  ASSERT_EQ(listing->pages.size(), 3u);
  const std::pair<std::int64_t, std::uint64_t> expected[] = {{0, 200}, {1, 200}, {2, 50}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(listing->pages[i].page, expected[i].first);
    EXPECT_EQ(listing->pages[i].itemCount, expected[i].second);
    EXPECT_EQ(listing->pages[i].items.size(), expected[i].second);
  }
  // The last of 450 records has index 449; its inode is 100 more, 549. Finding it at the end shows
  // that the order held across the page breaks.
  EXPECT_EQ(listing->pages[2].items.back(), (marmo::Item{549, "f449"}));
  // The service asked for no page size of its own.
  for (const auto& request : engine_->copy(engine_->pageRequests)) {
    EXPECT_EQ(request.suggestedPageSize, 200);
  }
}

TEST_F(MarmoServiceTest, EmptyPagesCountForNothingAndFailuresSendNothingGathered) {
  // No errorDomain means that the call must succeed with an empty listing, and errorCode is then
  // not looked at.
  struct Case {
    const char* name;
    std::vector<TarnelToFpeNodeMetadata> listing;
    std::string container;
    std::optional<std::string> errorDomain;
    std::int64_t errorCode;
  };
  auto badThirdPage = records(kFolder, 450);
  // Index 420 lies on the third page, which holds 400 to 449, so two good pages have been gathered
  // by the time the conversion fails.
  badThirdPage[420] = test::tarnelRecord(0, kFolder, "no inode");
  const std::vector<Case> cases = {
      {"empty folder", {}, std::to_string(kFolder), std::nullopt, 0},
      {"trash", {}, fp::kTrashContainerItemIdentifier, "NSCocoaErrorDomain", 3328},
      {"an item without inode on the third page", badThirdPage, std::to_string(kFolder),
       "com.kiv.desktop.kivfileprovider.EnumerationError", 0},
  };
  for (const auto& c : cases) {
    engine_->listings[kFolder] = c.listing;
    const auto answer = ask(c.container);
    if (!c.errorDomain) {
      ASSERT_TRUE(answer.data) << c.name;
      // An empty folder is a success with a document of its own, not an error or a missing answer.
      EXPECT_EQ(marmo::decode(*answer.data), (marmo::EnumeratedItems{0, 0, {}})) << c.name;
      continue;
    }
    EXPECT_FALSE(answer.data) << c.name;
    ASSERT_TRUE(answer.error) << c.name;
    EXPECT_EQ(answer.error->domain, *c.errorDomain) << c.name;
    EXPECT_EQ(answer.error->code, c.errorCode) << c.name;
  }
  // The log outlives the loop, so the count covers all three cases: only the last one logs the
  // line, and it stops at its first bad item.
  EXPECT_EQ(log_.count("Couldn't convert itemIdentifier '0' into a valid inodeId"), 1);
}

// Each caller asks for an endpoint of its own, as a client asks the framework for the service: an
// endpoint ends with its first connection, so a second caller on a shared one is turned away once
// the first is answered.
TEST_F(MarmoServiceTest, CallsAtTheSameTimeEachGetTheirOwnDocument) {
  constexpr std::int64_t kOther = kFolder + 1;
  // The two sizes differ, so an answer that went to the wrong caller, or mixed both folders, would
  // show in the totals. The texts "40" and "41" below are the identifiers of kFolder and kOther.
  engine_->listings[kFolder] = records(kFolder, 250);
  engine_->listings[kOther] = records(kOther, 30, 1000);
  const auto forFirst = endpoint();
  const auto forSecond = endpoint();
  // The async policy forces a thread for each call. Under the default policy a call could be put
  // off until get, and the two would then run one after the other.
  auto first =
      std::async(std::launch::async, [&] { return xpc::MarmoServiceProxy::enumerate(forFirst, "40"); });
  auto second =
      std::async(std::launch::async, [&] { return xpc::MarmoServiceProxy::enumerate(forSecond, "41"); });
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a.data && b.data);
  EXPECT_EQ(marmo::decode(*a.data)->totalItems, 250u);
  EXPECT_EQ(marmo::decode(*b.data)->totalItems, 30u);
}

TEST_F(MarmoServiceTest, OnlyTheTextTrueOffersTheServiceLastInTheList) {
  // With the first two managers null, the Marmo source is the only one that can appear in the
  // list.
  ServicesManager services(nullptr, nullptr, std::make_shared<MarmoManager>(manager_));
  const struct {
    std::optional<kp::Value> value;
    bool offered;
  } cases[] = {{kp::Value("true"), true},
               {kp::Value("True"), false},
               {kp::Value("1"), false},
               {kp::Value(true), false},
               {std::nullopt, false}};
  for (const auto& c : cases) {
    kp::Dict config;
    if (c.value) {
      config["FpeMarmoServiceEnabledOverride"] = *c.value;
    }
    // The file is rewritten for each case while the same ServicesManager stays in use, so a
    // setting remembered from an earlier request would fail the later cases.
    kp::writePlistAtomic(container_.path() / "config.plist", config);
    int calls = 0;
    services.supportedServiceSources("17", [&](auto sources, auto error) {
      ++calls;
      EXPECT_FALSE(error);
      // A failed ASSERT inside the lambda returns from the lambda only; the check of the call
      // count after it still runs.
      ASSERT_EQ(sources.has_value(), c.offered);  // none, never an empty list
      if (sources) {
        ASSERT_EQ(sources->size(), 1u);
        EXPECT_EQ(sources->back()->serviceName(), xpc::kMarmoServiceName);
      }
    });
    // Checked straight after the request, so the completion must run exactly once and before
    // supportedServiceSources returns.
    EXPECT_EQ(calls, 1);
  }
}

// An iWork manager whose answers the test sets: "doc" is a document, "bad" cannot be told.
class ScriptedIWork final : public IWorkManager {
 public:
  std::shared_ptr<fp::ServiceSource> serviceSource(const std::string& identifier) override {
    if (identifier == "bad") {
      throw FpeError(fp::kFileProviderErrorDomain, fp::code::kServerUnreachable);
    }
    // Null is the ordinary answer for an item that is no document and leaves the other sources on
    // offer. An exception means that the question could not be answered, and it fails the request
    // as a whole.
    return identifier == "doc" ? source : nullptr;
  }
  // Any source with a distinct name will do, because the test asks only for serviceName. The null
  // manager is therefore not used.
  const std::shared_ptr<fp::ServiceSource> source =
      std::make_shared<MarmoServiceSource>(xpc::kIWorkCollaborationServiceName, nullptr);
};

TEST_F(MarmoServiceTest, TheDocumentsSourceComesFirstAndItsFailureEndsTheRequest) {
  kp::writePlistAtomic(container_.path() / "config.plist",
                       {{"FpeMarmoServiceEnabledOverride", kp::Value("true")}});
  ServicesManager services(std::make_shared<ScriptedIWork>(), nullptr,
                           std::make_shared<MarmoManager>(manager_));
  // For "doc" both sources come, the document's before Marmo's; for "17" Marmo's comes alone. For
  // "bad" the service is still switched on, yet no source is offered and the error is delivered
  // instead.
  const struct {
    const char* item;
    std::vector<std::string> names;
    std::optional<std::int64_t> error;
  } cases[] = {
      {"doc", {xpc::kIWorkCollaborationServiceName, xpc::kMarmoServiceName}, std::nullopt},
      {"17", {xpc::kMarmoServiceName}, std::nullopt},
      {"bad", {}, fp::code::kServerUnreachable},
  };
  for (const auto& c : cases) {
    int calls = 0;
    services.supportedServiceSources(c.item, [&](auto sources, std::optional<FpeError> error) {
      ++calls;
      std::vector<std::string> names;
      for (const auto& source : sources.value_or(std::vector<std::shared_ptr<ServiceSource>>())) {
        names.push_back(source->serviceName());
      }
      EXPECT_EQ(names, c.names) << c.item;
      // A failed request must leave the list absent, which value_or above would hide by turning it
      // into an empty one.
      EXPECT_EQ(sources.has_value(), !c.names.empty()) << c.item;
      EXPECT_EQ(error ? std::optional(error->code()) : std::nullopt, c.error) << c.item;
    });
    EXPECT_EQ(calls, 1) << c.item;
  }
  EXPECT_TRUE(log_.contains("Failed to get service source for bad: "));
}

}  // namespace
}  // namespace kiv::extension
