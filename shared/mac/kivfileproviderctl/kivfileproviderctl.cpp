/*
 * Takes one command line from its words to the printed JSON document. run() parses the words
 * against commandTree(), passes the chosen command to listDomains, removeDomain or enumerate, and
 * prints what document() makes of the record that comes back. Those three functions reach the
 * system only through a Backend; systemBackend() builds the real one, which turns completions into
 * calls that block. A failed operation travels as the error text inside its record, so it changes
 * the document and not the exit status.
 */
#include "shared/mac/kivfileproviderctl/kivfileproviderctl.h"

#include <future>
#include <memory>
#include <ostream>

#include <nlohmann/json.hpp>

#include "shared/logging/log.h"

namespace kiv::ctl {

namespace {

namespace fp = platform::fileprovider;
using Ordered = nlohmann::ordered_json;

// Given by enumerate both when the lookup brings no list of services and when the list lacks the
// wanted name. The tests compare this text.
constexpr char kServiceNotFound[] = "Error, did not find com.kiv.desktop.kivfileproviderMarmoService";

// A completion turned into a value the calling thread waits for; the completion may come on any
// thread, once.
template <class T>
class Awaited {
 public:
  // The returned function holds its own reference to the promise, so the completion never depends
  // on this object still being there.
  std::function<void(T)> setter() {
    return [promise = promise_](T value) { promise->set_value(std::move(value)); };
  }
  // Works once per object: a promise gives out its future a single time, and a second call would
  // throw. It waits without a time limit, so the completion has to come.
  T get() { return promise_->get_future().get(); }

 private:
  // Shared, because std::function needs a callable that can be copied and a promise can only be
  // moved. It also keeps the promise alive while the completion is still returning from set_value
  // and the waiting thread has already gone on.
  std::shared_ptr<std::promise<T>> promise_ = std::make_shared<std::promise<T>>();
};

// Forward slashes are written escaped, as the system's JSON writer does unless told otherwise. A
// "/" occurs only inside strings, so every one of them is escaped.
std::string printed(const Ordered& json) {
  const std::string text = json.dump(2, ' ', false, Ordered::error_handler_t::replace);
  std::string out;
  // Leaves room for one slash in sixteen characters: 1600 characters reserve 1700. More slashes
  // only cost a reallocation.
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '/') {
      out += "\\/";
    } else {
      out += c;
    }
  }
  return out;
}

// The totals and each page's itemCount are passed on as the listing holds them, not counted again
// from the items.
Ordered listingJson(const marmo::EnumeratedItems& listing) {
  Ordered pages = Ordered::array();
  for (const auto& page : listing.pages) {
    Ordered items = Ordered::array();
    for (const auto& item : page.items) {
      // nlohmann::json reads braces that hold only pairs starting with a string as an object, and
      // the ordered form keeps the pairs in the order given here.
      items.push_back(Ordered{{"inodeId", item.inodeId}, {"itemName", item.itemName}});
    }
    pages.push_back(Ordered{{"page", page.page}, {"items", std::move(items)}, {"itemCount", page.itemCount}});
  }
  return Ordered{
      {"totalItems", listing.totalItems}, {"totalPages", listing.totalPages}, {"pages", std::move(pages)}};
}

// Prefers the helper's own words, then those of the underlying error. The result is empty when
// neither has any, so a caller that needs a text must supply one.
std::string describe(const FPEUtil::Error& error) {
  if (!error.description.empty()) {
    return error.description;
  }
  return error.underlying ? error.underlying->description : std::string();
}

// Leaves success at its default of false and the listing unset, so a failure prints no
// "enumeratedItems" member.
EnumerationResult failed(std::string error) {
  EnumerationResult result;
  result.error = std::move(error);
  return result;
}

// The text of a failure: the framework's description, or a word on what failed when it gave none.
std::string describe(const fp::Error& error, const char* what) {
  // With domain "D", code 1 and no description, "The service lookup" gives "The service lookup
  // failed (D 1)".
  return !error.description.empty()
             ? error.description
             : std::string(what) + " failed (" + error.domain + " " + std::to_string(error.code) + ")";
}

// The system's localized description of an error that crossed a connection: its own words when it
// carries them, else the generic sentence with what the debugging note says.
std::string describe(const platform::xpc::Error& error) {
  if (const auto it = error.userInfo.find("NSLocalizedDescription"); it != error.userInfo.end()) {
    return it->second;
  }
  // Code 4097 of NSCocoaErrorDomain with the debugging note "lost" gives "The operation couldn't
  // be completed. (NSCocoaErrorDomain error 4097.) lost".
  std::string text =
      "The operation couldn't be completed. (" + error.domain + " error " + std::to_string(error.code) + ".)";
  if (const auto it = error.userInfo.find("NSDebugDescription"); it != error.userInfo.end()) {
    text += " " + it->second;
  }
  return text;
}

}  // namespace

Backend systemBackend() {
  Backend backend;
  backend.listDomains = [](double timeout) {
    std::optional<FPEUtil::Error> error;
    auto domains = FPEUtil::listExistingDomainsWithTimeout(timeout, &error);
    return Backend::Domains{std::move(domains), std::move(error)};
  };
  backend.removeDomain = [](const std::string& name, double timeout, bool preserve) {
    std::optional<FPEUtil::Error> error;
    const int result = FPEUtil::removeFpe(name, timeout, preserve, false, std::nullopt, &error);
    return std::make_pair(result, std::move(error));
  };
  backend.servicesForItem = [](const std::filesystem::path& path) {
    Awaited<Backend::Services> answer;
    // The completion's references are copied into a record before it returns, so the waiting
    // thread owns what it gets.
    fp::getServicesForItem(path, [set = answer.setter()](const auto& services, const auto& error) {
      set(Backend::Services{services, error});
    });
    return answer.get();
  };
  backend.identifierForItem = [](const std::filesystem::path& path) {
    Awaited<Backend::Identifier> answer;
    fp::Manager::getIdentifierForUserVisibleFile(
        path, [set = answer.setter()](const auto& identifier, const auto&, const auto& error) {
          set(Backend::Identifier{identifier, error});
        });
    return answer.get();
  };
  backend.enumerate = [](const std::string& endpoint, const std::string& container) {
    const auto parsed = platform::xpc::Endpoint::fromText(endpoint);
    // An endpoint text that cannot be parsed is answered in the form of a failed call. Since the
    // error carries NSLocalizedDescription, describe() prints this sentence unchanged.
    if (!parsed) {
      return platform::xpc::MarmoServiceProxy::Answer{
          std::nullopt, platform::xpc::Error{fp::kCocoaErrorDomain,
                                             fp::code::kConnectionInvalid,
                                             {{"NSLocalizedDescription",
                                               "The enumeration service's endpoint is not usable."}}}};
    }
    return platform::xpc::MarmoServiceProxy::enumerate(*parsed, container);
  };
  return backend;
}

DomainListResults listDomains(const Backend& backend) {
  auto [domains, error] = backend.listDomains(kTimeoutSeconds);
  DomainListResults result;
  // The presence of a list decides success; an error that came along with a list is dropped.
  if (domains) {
    result.success = true;
    // Creates the list even when there are no domains, so that the document shows an empty array
    // instead of leaving the member out.
    result.domains.emplace();
    for (const auto& domain : *domains) {
      result.domains->push_back({domain.identifier, domain.displayName, domain.isHidden, domain.userEnabled,
                                 domain.isDisconnected});
    }
    return result;
  }
  const std::string text = error ? describe(*error) : std::string();
  // Makes sure that a failed listing has a reason, also when the error is missing or has no words.
  result.error = text.empty() ? std::string("The File Provider domains could not be listed.") : text;
  return result;
}

RemoveResult removeDomain(const Backend& backend, const std::string& name, bool preserveContent) {
  const auto [code, error] = backend.removeDomain(name, kTimeoutSeconds, preserveContent);
  RemoveResult result;
  // Codes 0, 2 and 3 settle the result by themselves, whatever error the helper sent with them.
  switch (code) {
    case 0:
      result.success = true;
      break;
    case 2:
      result.error = "Command timed out.";
      break;
    case 3:
      result.error = "Preserve content unsupported on this release of macOS.";
      break;
    default:
      // Without an error from the helper the document holds only "success": false.
      if (error) {
        result.error = describe(*error);
      }
      break;
  }
  return result;
}

// Each step returns at its first failure, so the service is called only once both the endpoint and
// the container are known.
EnumerationResult enumerate(const Backend& backend, Operation operation, const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // A relative path is taken from the current folder: "Docs/a.txt" in /x becomes /x/Docs/a.txt. If
  // that folder cannot be determined, the path goes on as given.
  const std::filesystem::path url = ec ? path : absolute;

  const auto services = backend.servicesForItem(url);
  if (services.error) {
    return failed(describe(*services.error, "The service lookup"));
  }
  std::optional<std::string> endpoint;
  if (services.services) {
    for (const auto& service : *services.services) {
      if (service.name == platform::xpc::kMarmoServiceName) {
        // Only the wanted service's error counts; those of other services are passed over. A match
        // with neither error nor endpoint ends in the not-found text below.
        if (service.error) {
          return failed(describe(*service.error, "The service's connection"));
        }
        endpoint = service.endpoint;
        break;
      }
    }
  }
  if (!endpoint) {
    return failed(kServiceNotFound);
  }

  // For the working set the path has served its purpose by finding the service; the container is
  // this fixed identifier.
  std::string container = fp::kWorkingSetContainerItemIdentifier;
  if (operation == Operation::item) {
    const auto identifier = backend.identifierForItem(url);
    if (identifier.error || !identifier.identifier) {
      return failed(identifier.error
                        ? describe(*identifier.error, "The item lookup")
                        : std::string("The item lookup answered with neither an item nor an error."));
    }
    container = *identifier.identifier;
  }

  const auto answer = backend.enumerate(*endpoint, container);
  if (answer.error) {
    return failed(describe(*answer.error));
  }
  if (!answer.data) {
    return failed("The enumeration service answered with neither items nor an error.");
  }
  std::string why;
  // On failure decode() leaves its reason in `why`, which becomes part of the error text.
  auto listing = marmo::decode(*answer.data, &why);
  if (!listing) {
    return failed("The enumeration service's answer could not be read: " + why + ".");
  }
  EnumerationResult result;
  result.success = true;
  result.enumeratedItems = std::move(*listing);
  return result;
}

std::string document(const DomainListResults& result) {
  Ordered json{{"success", result.success}};
  if (result.error) {
    json["error"] = *result.error;
  }
  if (result.domains) {
    Ordered domains = Ordered::array();
    for (const auto& d : *result.domains) {
      domains.push_back(Ordered{{"identifier", d.identifier},
                                {"displayName", d.displayName},
                                {"hidden", d.hidden},
                                {"enabled", d.enabled},
                                {"disconnected", d.disconnected}});
    }
    json["domains"] = std::move(domains);
  }
  return printed(json);
}

std::string document(const RemoveResult& result) {
  Ordered json{{"success", result.success}};
  if (result.error) {
    json["error"] = *result.error;
  }
  return printed(json);
}

std::string document(const EnumerationResult& result) {
  Ordered json{{"success", result.success}};
  if (result.error) {
    json["error"] = *result.error;
  }
  if (result.enumeratedItems) {
    json["enumeratedItems"] = listingJson(*result.enumeratedItems);
  }
  return printed(json);
}

const CommandSpec& commandTree() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const CommandSpec root = [] {
    // The bare braces follow CommandSpec's member order: name, abstract, version, subcommands,
    // flags, group, positionals. A member inserted in that struct shifts the values after it in
    // all of these initializers.
    CommandSpec list{"list", "Lists any registered domains to which we have access.", {}, {}, {}, {}, {}};
    CommandSpec remove{
        "remove",
        "Removes the specified domain.",
        {},
        {},
        {{"preserve-content", "Should unsynced content be preserved when the domain is removed?"}},
        {},
        {{"domain-name", "The domain to be removed."}}};
    CommandSpec domain{"domain", "Commands that operate on File Provider Domains", {}, {list, remove}, {}, {},
                       {}};
    CommandSpec enumerate{
        "enumerate",
        "Enumerate working set or an item given its path",
        {},
        {},
        {},
        ExclusiveFlagGroup{
            {{"working-set", ""}, {"item", ""}},
            "Use --working-set to enumerate the working set, otherwise use --item to enumerate a "
            "folder / file"},
        {{"path",
          "The item's path to be enumerated, or the root folder path for a working set enumeration"}}};
    return CommandSpec{
        "", "Useful tools for operating on Kiv File Provider Domains", kVersion, {domain, enumerate}, {}, {},
        {}};
  }();
  return root;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Backend& backend) {
  const Invocation invocation = parse(commandTree(), "kivfileproviderctl", args);
  switch (invocation.kind) {
    case Invocation::Kind::help:
    case Invocation::Kind::version:
      out << invocation.text << std::flush;
      return 0;
    case Invocation::Kind::usageError:
      err << invocation.text << std::flush;
      return kExitUsage;
    case Invocation::Kind::run:
      break;
  }
  std::string text;
  const auto& command = invocation.command;
  // These names must match commandTree(). Whatever is neither list nor remove is run as enumerate,
  // so a new command needs its own branch ahead of the last one.
  if (command == std::vector<std::string>{"domain", "list"}) {
    text = document(listDomains(backend));
  } else if (command == std::vector<std::string>{"domain", "remove"}) {
    // at(0) relies on the tree declaring a required positional for this command: parse() reports a
    // usage error when it is missing.
    text = document(
        removeDomain(backend, invocation.positionals.at(0), invocation.flags.count("preserve-content")));
  } else {
    // The exclusive group lets exactly one of the two flags through, so the absence of "item"
    // means "working-set".
    const Operation operation = invocation.flags.count("item") ? Operation::item : Operation::workingSet;
    const auto result = enumerate(backend, operation, invocation.positionals.at(0));
    if (!result.success) {
      // The error can be dereferenced because every unsuccessful return of enumerate goes through
      // failed(), which sets it.
      KIV_LOG_ERROR << "Enumeration failed: " << *result.error;
    }
    text = document(result);
  }
  out << text << "\n" << std::flush;
  return 0;
}

}  // namespace kiv::ctl
