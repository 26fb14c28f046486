/*
 * Turns each call of the public interface into one JSON request to the daemon and unpacks the
 * reply into typed results. Calls that take a completion go through client::callAsync, while
 * forDomain, the two directory lookups, downloadingStatus and coordinateReading block on
 * client::call. A manager keeps nothing but the Domain it was made from and sends that identifier
 * along, so it is the daemon that decides at each call whether the domain is still known. Errors
 * in a reply are passed on unchanged.
 */
#include "platform/fileprovider/fileprovider.h"

#include <system_error>
#include <utility>

#include "platform/fileprovider/client.h"
#include "platform/fileprovider/protocol.h"

namespace fs = std::filesystem;

namespace kiv::platform::fileprovider {

namespace {

using wire::Json;

// Serves the operations whose answer is just success or an error: the reply's result is ignored
// and its error, empty on success, goes to the completion. The completion is moved into the
// lambda, which owns it until the reply comes. An empty completion is allowed, hence the test
// before the call, since calling an empty std::function throws.
void send(const std::string& op, Json args, Completion completion) {
  client::callAsync(wire::request(op, std::move(args)),
                    [completion = std::move(completion)](client::Reply reply) {
                      if (completion) {
                        completion(reply.error);
                      }
                    });
}

// Returns a path exactly when `error` ends up empty. `error` is overwritten on success too, so a
// caller may reuse a variable that still holds the error of an earlier call.
std::optional<fs::path> pathOf(const client::Reply& reply, std::optional<Error>& error) {
  error = reply.error;
  if (reply.error) {
    return std::nullopt;
  }
  // Tested first because get<std::string>() throws on a value of another type.
  if (!reply.result.is_string()) {
    error = wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown, "the daemon gave no path");
    return std::nullopt;
  }
  return fs::path(reply.result.get<std::string>());
}

// Made by Manager::forDomain from the daemon's description of the domain, not from the caller's,
// so domain() also carries an identifier that the framework assigned. That description is a
// snapshot: later changes to the registered domain do not show in it.
class ManagerImpl : public Manager {
 public:
  explicit ManagerImpl(Domain domain) : Manager(std::move(domain)) {}

  void signalEnumerator(const ItemIdentifier& container, Completion completion) override {
    send("signalEnumerator", args(container), std::move(completion));
  }
  void evictItem(const ItemIdentifier& item, Completion completion) override {
    send("evictItem", args(item), std::move(completion));
  }
  void waitForChangesOnItemsBelow(const ItemIdentifier& item, Completion completion) override {
    send("waitForChangesOnItemsBelow", args(item), std::move(completion));
  }
  void disconnect(const std::string& reason, unsigned options, Completion completion) override {
    send("disconnect", args(reason, options), std::move(completion));
  }
  void reconnect(Completion completion) override { send("reconnect", args(), std::move(completion)); }
  void waitForStabilization(Completion completion) override {
    send("waitForStabilization", args(), std::move(completion));
  }
  void getUserVisibleURL(const ItemIdentifier& item, URLCompletion completion) override {
    client::callAsync(wire::request("getUserVisibleURL", args(item)),
                      [completion = std::move(completion)](client::Reply reply) {
                        std::optional<Error> error;
                        const auto url = pathOf(reply, error);
                        if (completion) {
                          completion(url, error);
                        }
                      });
  }
  void signalErrorResolved(const Error& error, Completion completion) override {
    // The argument is a short text such as "NSFileProviderErrorDomain -1004"; the complete error,
    // with its description, travels beside it under "error".
    Json a = args(error.domain + " " + std::to_string(error.code));
    a["error"] = wire::toJson(error);
    send("signalErrorResolved", std::move(a), std::move(completion));
  }
  void claimKnownFolders(unsigned folders, const std::string& reason, Completion completion) override {
    // The folder bits travel as the options and the reason as the argument: claimKnownFolders(3,
    // "claim") sends options 3 and argument "claim".
    send("claimKnownFolders", args(reason, folders), std::move(completion));
  }
  void releaseKnownFolders(unsigned folders, const std::string& reason, Completion completion) override {
    send("releaseKnownFolders", args(reason, folders), std::move(completion));
  }

  std::optional<fs::path> stateDirectoryURL(std::optional<Error>& error) override {
    return pathOf(client::call(wire::request("stateDirectoryURL", args())), error);
  }
  std::optional<fs::path> temporaryDirectoryURL(std::optional<Error>& error) override {
    return pathOf(client::call(wire::request("temporaryDirectoryURL", args())), error);
  }

 private:
  // Builds the body that the manager's requests share. All three keys are present even when an
  // operation has no use for them, so reconnect sends an empty argument and options 0. The domain
  // is named by its identifier alone.
  Json args(const std::string& argument = {}, unsigned options = 0) const {
    return Json{{"domainId", domain().identifier}, {"argument", argument}, {"options", options}};
  }
};

}  // namespace

void Manager::addDomain(const Domain& domain, Completion completion) {
  // The whole domain is sent, not just its identifier, because the identifier may be empty and the
  // daemon then has to go by name and volume.
  send("addDomain", Json{{"domain", wire::toJson(domain)}}, std::move(completion));
}

void Manager::removeDomain(const Domain& domain, RemovalMode mode, RemovalCompletion completion) {
  client::callAsync(
      wire::request("removeDomain",
                    Json{{"domain", wire::toJson(domain)}, {"options", static_cast<int>(mode)}}),
      [completion = std::move(completion)](client::Reply reply) {
        std::optional<fs::path> preserved;
        // is_object() has to come first, since value() throws on anything else. The null default
        // makes a missing "preserved" read like one that is not a string: no folder was kept,
        // which is not an error.
        if (!reply.error && reply.result.is_object() && reply.result.value("preserved", Json()).is_string()) {
          preserved = reply.result["preserved"].get<std::string>();
        }
        if (completion) {
          completion(preserved, reply.error);
        }
      });
}

void Manager::getDomains(DomainsCompletion completion) {
  client::callAsync(wire::request("getDomains"), [completion = std::move(completion)](client::Reply reply) {
    std::vector<Domain> domains;
    std::optional<Error> error = reply.error;
    if (!error && reply.result.is_array()) {
      // The conversion is all or nothing. One malformed entry clears the domains already read and
      // becomes an error, so the completion does not get a partial list and the exception does not
      // leave the callback.
      try {
        for (const auto& entry : reply.result) {
          domains.push_back(wire::domainFromJson(entry));
        }
      } catch (const Json::exception& e) {
        domains.clear();
        error = wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown, e.what());
      }
    }
    if (completion) {
      completion(domains, error);
    }
  });
}

std::shared_ptr<Manager> Manager::forDomain(const Domain& domain) {
  const client::Reply reply =
      client::call(wire::request("forDomain", Json{{"domain", wire::toJson(domain)}}));
  // A refused domain, an unreachable daemon and a malformed answer all end in null; the reason is
  // not handed out.
  if (reply.error || !reply.result.is_object()) {
    return nullptr;
  }
  try {
    return std::make_shared<ManagerImpl>(wire::domainFromJson(reply.result));
  } catch (const Json::exception&) {
    return nullptr;
  }
}

void Manager::getIdentifierForUserVisibleFile(const fs::path& path, IdentifierCompletion completion) {
  std::error_code ec;
  // A relative path is resolved here, against this process's working directory, which the daemon
  // need not share. If that fails, the path goes out as it was given. lexically_normal() then
  // folds "a/../b" into "b" by text alone, without following symbolic links.
  fs::path absolute = fs::absolute(path, ec);
  if (ec) {
    absolute = path;
  }
  client::callAsync(wire::request("finder.stat", Json{{"path", absolute.lexically_normal().string()}}),
                    [completion = std::move(completion)](client::Reply reply) {
                      if (!completion) {
                        return;
                      }
                      const Json& stat = reply.result;
                      // Both the item and its domain must be strings for the lookup to count. The
                      // daemon's own error takes precedence; the "malformed" one is made only when
                      // the reply carried none.
                      if (reply.error || !stat.is_object() || !stat.value("identifier", Json()).is_string() ||
                          !stat.value("domain", Json()).is_string()) {
                        completion(std::nullopt, std::nullopt,
                                   reply.error ? reply.error
                                               : wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown,
                                                                 "malformed answer to an item lookup"));
                        return;
                      }
                      completion(stat["identifier"].get<std::string>(), stat["domain"].get<std::string>(),
                                 std::nullopt);
                    });
}

std::optional<DownloadingStatus> downloadingStatus(const fs::path& path, std::optional<Error>& error) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  const client::Reply reply =
      client::call(wire::request("downloadingStatus", Json{{"argument", (ec ? path : absolute).string()}}));
  error = reply.error;
  // A reply without an error whose result is not a string means that the item has no status, as
  // for a folder: the function then returns empty and `error` stays empty too.
  if (reply.error || !reply.result.is_string()) {
    return std::nullopt;
  }
  const std::string status = reply.result.get<std::string>();
  if (status == "Current") {
    return DownloadingStatus::Current;
  }
  if (status == "Downloaded") {
    return DownloadingStatus::Downloaded;
  }
  // Any string other than the two above counts as not downloaded.
  return DownloadingStatus::NotDownloaded;
}

std::optional<Error> coordinateReading(const fs::path& path,
                                       const std::function<void(const fs::path&)>& accessor) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) {
    absolute = path;
  }
  const client::Reply reply =
      client::call(wire::request("coordinateReading", Json{{"argument", absolute.string()}}));
  if (reply.error) {
    return reply.error;
  }
  // Outside every domain the daemon has nothing to fetch, so the file's existence is checked here.
  // A missing "inDomain" counts as false. For an item in a domain the successful reply is enough.
  if (reply.result.is_object() && !reply.result.value("inDomain", false) && !fs::exists(absolute, ec)) {
    return wire::makeError(kCocoaErrorDomain, code::kNoSuchFile, "No item at " + absolute.string());
  }
  if (accessor) {
    // The accessor gets the path as the caller wrote it, not the absolute one, and runs on the
    // calling thread before this function returns, so it may capture the caller's locals by
    // reference.
    accessor(path);
  }
  return std::nullopt;
}

void getServicesForItem(const fs::path& path, ServicesCompletion completion) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) {
    absolute = path;
  }
  client::callAsync(wire::request("finder.services", Json{{"path", absolute.lexically_normal().string()}}),
                    [completion = std::move(completion)](client::Reply reply) {
                      if (!completion) {
                        return;
                      }
                      // A null result without an error is a valid answer: the completion gets
                      // neither services nor an error.
                      if (reply.error || reply.result.is_null()) {
                        completion(std::nullopt, reply.error);
                        return;
                      }
                      std::optional<std::vector<ItemService>> services;
                      std::optional<Error> error;
                      // If the conversion throws, the assignment never happens, so `services`
                      // stays empty and the completion gets the error alone.
                      try {
                        services = wire::itemServicesFromJson(reply.result);
                      } catch (const std::exception& e) {
                        error = wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown, e.what());
                      }
                      completion(services, error);
                    });
}

std::vector<std::string> stopCompletions() {
  return client::stopCompletions();
}

}  // namespace kiv::platform::fileprovider
