// The control tool kivfileproviderctl: lists and removes the product's File Provider domains and
// enumerates a folder or the working set through the extension's enumeration service. Every
// command that runs prints one JSON document on standard output, also when its operation failed;
// logs go to standard error, so that standard output holds only the document and the line about
// preserved content.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fileprovider/fileprovider.h"
#include "platform/xpc/protocols.h"
#include "shared/mac/enumerationlisting.h"
#include "shared/mac/fpeutil.h"
#include "shared/mac/kivfileproviderctl/argumentparser.h"

namespace kiv::ctl {

inline constexpr char kVersion[] = "1.0.0";
// Each call on the domain helper waits at most this long.
inline constexpr double kTimeoutSeconds = 30.0;

struct ListedDomains {
  std::string identifier;
  std::string displayName;
  bool hidden = false;
  bool enabled = false;
  bool disconnected = false;
};

struct DomainListResults {
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::vector<ListedDomains>> domains;
};

struct RemoveResult {
  bool success = false;
  std::optional<std::string> error;
};

struct EnumerationResult {
  bool success = false;
  std::optional<std::string> error;
  std::optional<marmo::EnumeratedItems> enumeratedItems;
};

enum class Operation { workingSet, item };

// What the commands ask of the system, each blocking until it answers. The system's own form is
// systemBackend(); tests put their answers in its place.
struct Backend {
  using Domains =
      std::pair<std::optional<std::vector<platform::fileprovider::Domain>>, std::optional<FPEUtil::Error>>;
  std::function<Domains(double timeoutSeconds)> listDomains;
  std::function<std::pair<int, std::optional<FPEUtil::Error>>(const std::string& name, double timeoutSeconds,
                                                              bool preserve)>
      removeDomain;
  struct Services {
    std::optional<std::vector<platform::fileprovider::ItemService>> services;
    std::optional<platform::fileprovider::Error> error;
  };
  std::function<Services(const std::filesystem::path&)> servicesForItem;
  struct Identifier {
    std::optional<platform::fileprovider::ItemIdentifier> identifier;
    std::optional<platform::fileprovider::Error> error;
  };
  std::function<Identifier(const std::filesystem::path&)> identifierForItem;
  // One call on the service behind the endpoint.
  std::function<platform::xpc::MarmoServiceProxy::Answer(const std::string& endpoint,
                                                         const std::string& container)>
      enumerate;
};
Backend systemBackend();

DomainListResults listDomains(const Backend& backend);
RemoveResult removeDomain(const Backend& backend, const std::string& name, bool preserveContent);
EnumerationResult enumerate(const Backend& backend, Operation operation, const std::filesystem::path& path);

// The documents as printed: pretty JSON, members in the records' order, optional members only when
// they hold a value, every "/" written as "\/".
std::string document(const DomainListResults& result);
std::string document(const RemoveResult& result);
std::string document(const EnumerationResult& result);

// The command tree the tool declares.
const CommandSpec& commandTree();

// The whole tool: parses `args` (without the program's name), runs the command and returns the
// exit status: 0 when a command printed its document (whatever it says), or for help and version;
// kExitUsage for a usage error, with nothing on `out`.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const Backend& backend = systemBackend());

}  // namespace kiv::ctl
