/*
 * Runs each protocol end to end: a stub service is exported on an anonymous listener, and a proxy
 * talks to it over a real connection. The stubs answer with fixed values chosen so that a swapped,
 * lost or altered slot would show. Completions hand their values to promises, and the test thread
 * waits on the futures with a time limit that is reported as a failure when it passes.
 */
#include "platform/xpc/protocols.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <tuple>

#include "testing/support/testsupport.h"

namespace kiv::platform::xpc {
namespace {

using kiv::test::kWaitTimeout;
using namespace std::chrono_literals;

// Serves one exported object on an anonymous listener and connects a proxy's connection to it.
struct Served {
  // Members are built in the order of declaration, so the directory exists and the variable points
  // to it before the listener is created; they are torn down in reverse.
  kiv::test::TempDir runtime;
  kiv::test::ScopedEnv env{"XDG_RUNTIME_DIR", runtime.path().string()};
  std::shared_ptr<Listener> listener = Listener::anonymous();
  ConnectionPtr connection;

  Served(const Interface& interface, std::shared_ptr<ExportedObject> object) {
    // The captures copy the interface and the shared pointer, because the delegate runs when a
    // connection comes in, after the constructor's parameters may be gone.
    listener->setDelegate([interface, object](const ConnectionPtr& accepted) {
      accepted->setExportedInterface(interface);
      accepted->setExportedObject(object);
      return true;
    });
    // The listener has its delegate before it starts, and the connection its interface before it
    // is resumed, so no message can meet a half-configured side.
    listener->resume();
    connection = Connection::toEndpoint(listener->endpoint());
    connection->setRemoteObjectInterface(interface);
    connection->resume();
  }
  ~Served() {
    connection->invalidate();
    listener->invalidate();
  }
};

template <class T>
T await(std::future<T> future) {
  EXPECT_EQ(future.wait_for(kWaitTimeout), std::future_status::ready);
  // Returning the call's result directly also works when T is void, which the token check below
  // relies on.
  return future.get();
}

// The identifier picks the answer: "bad" gives an error, "silent" gives neither data nor error,
// and anything else gives data.
class Lister final : public MarmoServiceProtocol {
 public:
  void enumerateItemsForContainer(const std::string& identifier, EnumerationCompletion completion) override {
    if (identifier == "bad") {
      completion(std::nullopt, Error{"Marmo", 1, {{"message", "no inode"}}});
    } else if (identifier == "silent") {
      completion(std::nullopt, std::nullopt);
    } else {
      // The last byte, 0xff, can never occur in UTF-8, so the data only arrives intact if it
      // travels as raw bytes and not as text.
      completion(std::string("{\"id\":\"") + identifier + "\"}\xff", std::nullopt);
    }
  }
};

TEST(XpcProtocols, MarmoAnswersDataOrErrorNeverBoth) {
  Served served(MarmoServiceProtocol::interface(), exportMarmoService(std::make_shared<Lister>()));
  MarmoServiceProxy proxy(served.connection);
  using Answer = std::pair<std::optional<std::string>, std::optional<Error>>;
  // Turns the asynchronous call into a blocking one. The promise is shared because the completion
  // is stored in a std::function, which must be copyable.
  auto ask = [&](const std::string& identifier) {
    auto promise = std::make_shared<std::promise<Answer>>();
    proxy.enumerateItemsForContainer(identifier, [promise](auto data, auto error) {
      promise->set_value({std::move(data), std::move(error)});
    });
    return await(promise->get_future());
  };
  const Answer listed = ask("2");
  EXPECT_EQ(listed.first, std::string("{\"id\":\"2\"}\xff"));  // bytes as they are
  EXPECT_FALSE(listed.second);
  const Answer failed = ask("bad");
  EXPECT_FALSE(failed.first);
  EXPECT_EQ(failed.second, (Error{"Marmo", 1, {{"message", "no inode"}}}));
  // A service that answers with neither reaches the caller as an error.
  const Answer silent = ask("silent");
  EXPECT_FALSE(silent.first);
  ASSERT_TRUE(silent.second);
  // This error does not come from the stub: the proxy makes it when a well-formed reply has both
  // slots empty.
  EXPECT_EQ(silent.second->code, kCoderReadCorrupt);

  // An identifier of the wrong kind is refused where it enters.
  std::promise<Arguments> refused;
  // Sent on the connection directly, since the proxy's signature only lets a string through; the
  // integer 2 stands where the exporter expects a text.
  served.connection->send(
      MarmoServiceProtocol::kEnumerateItems, {Value(std::int64_t{2})},
      [&](Arguments values) { refused.set_value(std::move(values)); }, nullptr);
  const Arguments values = await(refused.get_future());
  // A refusal keeps the shape of a normal reply: an empty data slot, then the error in slot 1.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(errorFromValue(values[1])->code, kCoderReadCorrupt);
}

class Office final : public OfficeServiceProtocol {
 public:
  // Echoes the URL, with "nil" in place of a missing one, so the caller can see what reached the
  // service.
  void retrievePropertiesAtItem(const std::optional<std::string>& url, PropertiesReply reply) override {
    reply(Dict{{"supportsCoauth", Data{{1}}}, {"url", url.value_or("nil")}});
  }
};

TEST(XpcProtocols, OfficePropertiesKeepTheirBytes) {
  Served served(OfficeServiceProtocol::interface(), exportOfficeService(std::make_shared<Office>()));
  OfficeServiceProxy proxy(served.connection);
  // One round with a URL and one without: the second proves that nullopt crosses as an empty slot
  // and is not refused.
  for (const std::optional<std::string>& url :
       {std::optional<std::string>("file:///a.docx"), std::optional<std::string>()}) {
    std::promise<std::optional<Dict>> promise;
    proxy.retrievePropertiesAtItem(url, [&](std::optional<Dict> properties, std::optional<Error> error) {
      EXPECT_FALSE(error);
      promise.set_value(std::move(properties));
    });
    EXPECT_EQ(await(promise.get_future()),
              (Dict{{"supportsCoauth", Data{{1}}}, {"url", url.value_or("nil")}}));
  }
}

// Answers each fetch at once, inside the call. Some methods return a null progress, which does no
// harm because the exporter drops the return value.
class Document final : public collaborationProtocol {
 public:
  // Two different numbers, so that swapped slots would be noticed.
  void fetchVersionAndCapabilities(VersionCompletion completion) override { completion(1, 62, std::nullopt); }
  void setEnvironmentType(std::uint64_t type) override { environment.set_value(type); }
  std::shared_ptr<Progress> fetchCollaborationToken(TokenCompletion completion) override {
    // The missing document identifier sits between two filled slots and so checks that the later
    // ones keep their places.
    completion("com.kiv.drive", std::nullopt, "secret", expiration, std::nullopt);
    return std::make_shared<Progress>(1);
  }
  std::shared_ptr<Progress> fetchLatestRevision(ErrorCompletion completion) override {
    completion(Error{"NSURLErrorDomain", -1009, {}});
    return nullptr;
  }
  std::shared_ptr<Progress> refreshSharingState(ErrorCompletion completion) override {
    completion(std::nullopt);
    return nullptr;
  }
  std::shared_ptr<Progress> fetchPrivacyState(PrivacyCompletion completion) override {
    completion(true, false, "https://example.invalid/privacy", std::nullopt);
    return nullptr;
  }
  void documentIsInUse(double timeout) override { inUse.set_value(timeout); }
  void fetchFileProviderIdentifier(TextCompletion completion) override {
    completion("com.kiv.drive", std::nullopt);
  }
  void fetchURLForSharingFile(TextCompletion completion) override {
    completion(std::nullopt, Error{"NSURLErrorDomain", -1100, {}});
  }

  // Whole seconds that a double holds exactly in either epoch, so the round trip can be compared
  // for equality.
  Date expiration = Date(std::chrono::seconds(1'800'000'000));
  std::promise<std::uint64_t> environment;
  // A promise takes one value only and a second `set_value` throws, so a timeout that should have
  // been dropped cannot slip by unnoticed.
  std::promise<double> inUse;
};

TEST(XpcProtocols, CollaborationCarriesEveryKindOfAnswer) {
  auto document = std::make_shared<Document>();
  Served served(collaborationProtocol::interface(), exportCollaboration(document));
  collaborationProtocolProxy proxy(served.connection);

  std::promise<std::pair<std::uint64_t, std::uint64_t>> version;
  proxy.fetchVersionAndCapabilities([&](std::uint64_t v, std::uint64_t c, std::optional<Error> error) {
    EXPECT_FALSE(error);
    version.set_value({v, c});
  });
  EXPECT_EQ(await(version.get_future()), std::make_pair(std::uint64_t{1}, std::uint64_t{62}));

  std::promise<void> token;
  const auto progress = proxy.fetchCollaborationToken(
      [&](auto provider, auto documentId, auto accessToken, auto expiration, auto error) {
        EXPECT_EQ(provider, "com.kiv.drive");
        EXPECT_FALSE(documentId);  // absent stays absent
        EXPECT_EQ(accessToken, "secret");
        EXPECT_EQ(expiration, document->expiration);
        EXPECT_FALSE(error);
        token.set_value();
      });
  await(token.get_future());
  // Already 1 at this point, because the proxy's wrapper updates the count before it calls the
  // completion that releases the wait.
  EXPECT_EQ(progress->completedUnitCount(), 1);

  std::promise<std::optional<Error>> revision;
  proxy.fetchLatestRevision([&](std::optional<Error> error) { revision.set_value(error); });
  EXPECT_EQ(await(revision.get_future()), (Error{"NSURLErrorDomain", -1009, {}}));

  std::promise<std::tuple<bool, bool, std::optional<std::string>>> privacy;
  proxy.fetchPrivacyState([&](bool owner, bool user, std::optional<std::string> url, std::optional<Error>) {
    privacy.set_value({owner, user, url});
  });
  // The two flags differ, which would reveal a swap.
  EXPECT_EQ(await(privacy.get_future()),
            std::make_tuple(true, false, std::optional<std::string>("https://example.invalid/privacy")));

  // One-way messages: a timeout that is not a finite span never reaches the document.
  proxy.documentIsInUse(-1);
  proxy.documentIsInUse(std::numeric_limits<double>::infinity());
  // The only one of the three within the allowed range; had -1 or infinity reached the document
  // first, the future would hold that value instead of 30.5.
  proxy.documentIsInUse(30.5);
  EXPECT_EQ(await(document->inUse.get_future()), 30.5);
  proxy.setEnvironmentType(2);
  EXPECT_EQ(await(document->environment.get_future()), 2u);

  std::promise<std::pair<std::optional<std::string>, std::optional<Error>>> sharing;
  proxy.fetchURLForSharingFile([&](auto url, auto error) { sharing.set_value({url, error}); });
  const auto shared = await(sharing.get_future());
  EXPECT_FALSE(shared.first);
  EXPECT_EQ(shared.second->code, -1100);
}

}  // namespace
}  // namespace kiv::platform::xpc
