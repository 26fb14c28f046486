// What kivfpd does with a request: the domains and items of the user, the waits on pending items,
// and the test controls (injected failures and delays, recorded calls, item set-up).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/fileprovider/host/extensionlink.h"
#include "platform/fileprovider/protocol.h"
#include "platform/fileprovider/store.h"

namespace kiv::platform::fileprovider::daemon {

struct ServiceState;

// Thread-safe: every request runs on its own thread; state changes are serialised by one mutex,
// which no request holds while it waits.
class Service {
 public:
  // Loads the user's domains. Throws when the state cannot be read.
  Service();
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The reply to one request from the connection `fd`, or std::nullopt when the connection is to be
  // closed without one (a held call, or a peer that went away while its call waited).
  std::optional<wire::Json> handle(int fd, const wire::Json& request);

  // How the daemon reaches the extension serving a domain (null when none does). Until it is set,
  // no extension serves any domain: signalled enumerations are only recorded, and the file
  // manager's requests that need the extension fail with kServerUnreachable. `stop` ends the
  // extension of a removed domain; it runs on a thread of its own, as ending a process may wait.
  void setLinkSource(std::function<std::shared_ptr<host::ExtensionLink>(const store::DomainRecord&)> source,
                     std::function<void(const std::string&)> stop = {});

  // Takes the state lock for good, so the process can end without a half-made change. Calls that
  // arrive later block; the caller ends the process.
  void freeze();

  // The state behind the requests, for the daemon's parts that serve the same domains (the
  // mounts of their folders).
  const std::shared_ptr<ServiceState>& state() const { return state_; }

 private:
  // Records the call and applies what a test injected for it: no value to go on with the call,
  // else the reply to give instead (std::nullopt: none, close the connection).
  std::optional<std::optional<wire::Json>> record(int fd, const std::string& op, const std::string& app,
                                                  const wire::Json& args);
  std::optional<wire::Json> wait(int fd, const std::string& op, const wire::Json& args);
  std::optional<wire::Json> coordinateReading(int fd, const wire::Json& args);
  // The file manager's requests ("finder.*", servicefinder.cpp).
  std::optional<wire::Json> finder(int fd, const std::string& op, const wire::Json& args);

  std::shared_ptr<ServiceState> state_;
};

}  // namespace kiv::platform::fileprovider::daemon
