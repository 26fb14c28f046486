// kivfpd: the per-user File Provider daemon, and `kivfpd ctl ...`, its test controls for scripts.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/fileprovider/client.h"
#include "platform/fileprovider/control.h"
#include "platform/fileprovider/daemon.h"
#include "platform/fileprovider/fuse/presentation.h"
#include "platform/fileprovider/host/extensionhosts.h"
#include "platform/fileprovider/protocol.h"
#include "platform/fileprovider/service.h"
#include "platform/fileprovider/servicestate.h"

namespace fp = kiv::platform::fileprovider;
using fp::wire::Json;

namespace {

constexpr const char* kUsage =
    "usage: kivfpd                 serve the user's File Provider domains\n"
    "       kivfpd ctl COMMAND     test controls of a running kivfpd:\n"
    "  ping | domains | records | clear-records | clear-injections | drop-held\n"
    "  register-provider APP [EXTENSION] | unregister-provider APP\n"
    "  inject OPERATION [--domain ID] [--delay-ms N] [--error DOMAIN CODE [TEXT]] [--never] [--times N]\n"
    "  set-item DOMAIN ID PATH [--dataless] [--dirty] [--pending] [--content TEXT]\n"
    "  remove-item DOMAIN ID | items DOMAIN | set-user-enabled DOMAIN 0|1\n"
    "  fetch-answer materialize|never|fail [DOMAIN CODE [TEXT]]\n";

// Callers count on this not returning: after need() or a failed option check, the code goes on to
// index the arguments without another test.
[[noreturn]] void usage() {
  std::fputs(kUsage, stderr);
  std::exit(2);
}

// The whole text must be the number. stoll stops at the first character it can't use, so "12x"
// gives used = 2 against a size of 3 and is refused. Text with no number, or one out of range,
// throws and ends at the same message. A minus sign is accepted, so negative error codes can be
// given.
long long number(const std::string& text) {
  try {
    std::size_t used = 0;
    const long long value = std::stoll(text, &used);
    if (used == text.size()) {
      return value;
    }
  } catch (const std::exception&) {
  }
  std::fprintf(stderr, "kivfpd: not a number: %s\n", text.c_str());
  std::exit(2);
}

// Returns 1 when the daemon cannot start; a normal stop ends the process from inside, with status
// 0. The order matters: listen() creates the service that the hosts and the presentation are then
// attached to, and requests are accepted only once both are in place.
int serve() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  // Blocked before any thread starts, so every thread inherits the mask and the signals reach
  // only the descriptor.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // Becomes readable when one of the blocked signals is pending. Server::serve() only polls it and
  // never reads the signal, since every one of the three means the same stop.
  const int stopFd = ::signalfd(-1, &stops, SFD_CLOEXEC);
  if (stopFd < 0) {
    std::fprintf(stderr, "kivfpd: signalfd: %s\n", std::strerror(errno));
    return 1;
  }
  fp::daemon::Server server;
  try {
    server.listen();
  } catch (const fp::daemon::ServeError& e) {
    std::fprintf(stderr, "kivfpd: %s\n", e.what());
    return 1;
  }
  // Each domain's extension runs in a kivfpext process, started beside this program on the first
  // call that needs it.
  std::error_code ec;
  // Taken from /proc, not from argv, so the result doesn't depend on how the program was called:
  // for /opt/kiv/kivfpd the helper is /opt/kiv/kivfpext.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  fp::host::ExtensionHosts hosts(self.parent_path() / "kivfpext");
  // Both callbacks hold hosts by reference and can run on request threads, so hosts must live as
  // long as the service serves. This must also come before server.serve(), which starts those
  // threads.
  server.service().setLinkSource(
      [&hosts](const fp::store::DomainRecord& domain) { return hosts.linkFor(domain); },
      [&hosts](const std::string& domainIdentifier) { hosts.stop(domainIdentifier); });
  // Each domain's folder shows its replica to every program, where FUSE is usable.
  fp::fuse::Presentation presentation(
      server.service().state(), [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  // Changes a killed run left unconfirmed go out again, from the replicas as presented now.
  server.service().state()->resumeChanges();
  std::fprintf(stderr, "kivfpd: serving %s\n", server.socketPath().c_str());
  // Clients that connected since listen() have waited in the socket's backlog and are accepted
  // from here on. When this returns, the state is frozen and the socket file is gone, so the
  // unmounting below meets no new change.
  server.serve(stopFd);
  // The mounts go before the process: programs using them see the plain folders again.
  presentation.end();
  // _Exit runs no destructors and flushes no stdio buffers, so the buffers are flushed here.
  std::fflush(nullptr);
  // Request threads may still be parked; ending here spares them a destruction under their feet.
  std::_Exit(0);
}

// Takes the words after "ctl", with the command at a[0]. The provider commands act at once and
// return; the others only fill op and args for the one request at the end. The exit status is 0
// for success, 1 for an error reply and 2 for wrong usage.
int ctl(const std::vector<std::string>& a) {
  if (a.empty()) {
    usage();
  }
  const std::string& command = a[0];
  // Counts the operands after the command: need(2) asks for at least three words in all.
  const auto need = [&](std::size_t n) {
    if (a.size() < n + 1) {
      usage();
    }
  };
  std::string op;
  Json args = Json::object();
  // Returns before any request is made, so it works with no daemon running. Without an EXTENSION
  // the path passed on is empty.
  if (command == "register-provider") {
    need(1);
    fp::control::registerProvider(a[1], a.size() > 2 ? a[2] : std::string());
    return 0;
  }
  if (command == "unregister-provider") {
    need(1);
    fp::control::unregisterProvider(a[1]);
    return 0;
  }
  if (command == "ping" || command == "domains" || command == "records" || command == "clear-records" ||
      command == "clear-injections" || command == "drop-held") {
    // The last case needs no test: the condition above lets in six words, and five are matched
    // before it.
    op = command == "ping"               ? "ping"
         : command == "domains"          ? "ctl.domains"
         : command == "records"          ? "ctl.records"
         : command == "clear-records"    ? "ctl.clearRecords"
         : command == "clear-injections" ? "ctl.clearInjections"
                                         : "ctl.dropHeld";
  } else if (command == "inject") {
    need(1);
    op = "ctl.inject";
    args["operation"] = a[1];
    // Options start after the operation at a[1]. Each one that takes a value steps i over it, and
    // one whose value is missing fails its size check and ends in usage(). Options not given leave
    // their keys out of the request.
    for (std::size_t i = 2; i < a.size(); ++i) {
      if (a[i] == "--never") {
        args["neverAnswer"] = true;
      } else if (a[i] == "--domain" && i + 1 < a.size()) {
        args["domain"] = a[++i];
      } else if (a[i] == "--delay-ms" && i + 1 < a.size()) {
        args["delayMs"] = number(a[++i]);
      } else if (a[i] == "--times" && i + 1 < a.size()) {
        args["times"] = number(a[++i]);
      } else if (a[i] == "--error" && i + 2 < a.size()) {
        // For "inject addDomain --error D 4 gone --times 2", i is 2 at "--error", the domain is
        // a[3] and the code a[4]. After i += 2, "gone" at a[5] is taken as the text and the loop
        // goes on at "--times". A next word that begins with "--" is read as an option, so the
        // text is optional and can't begin that way.
        Json error{{"domain", a[i + 1]}, {"code", number(a[i + 2])}, {"description", ""}};
        i += 2;
        if (i + 1 < a.size() && a[i + 1].rfind("--", 0) != 0) {
          error["description"] = a[++i];
        }
        args["error"] = error;
      } else {
        usage();
      }
    }
  } else if (command == "set-item") {
    need(3);
    op = "ctl.setItem";
    // An item counts as materialized unless "--dataless" says otherwise, while dirty and pending
    // are sent only when given.
    Json item{{"identifier", a[2]}, {"path", a[3]}, {"materialized", true}};
    for (std::size_t i = 4; i < a.size(); ++i) {
      if (a[i] == "--dataless") {
        item["materialized"] = false;
      } else if (a[i] == "--dirty") {
        item["dirty"] = true;
      } else if (a[i] == "--pending") {
        item["pending"] = true;
      } else if (a[i] == "--content" && i + 1 < a.size()) {
        item["content"] = a[++i];
      } else {
        usage();
      }
    }
    args = Json{{"domainId", a[1]}, {"item", item}};
  } else if (command == "remove-item") {
    need(2);
    op = "ctl.removeItem";
    args = Json{{"domainId", a[1]}, {"identifier", a[2]}};
  } else if (command == "items") {
    need(1);
    op = "ctl.items";
    args = Json{{"domainId", a[1]}};
  } else if (command == "set-user-enabled") {
    need(2);
    op = "ctl.setUserEnabled";
    // "1" and "true" enable; another word disables.
    args = Json{{"domainId", a[1]}, {"enabled", a[2] == "1" || a[2] == "true"}};
  } else if (command == "fetch-answer") {
    need(1);
    op = "ctl.setFetchAnswer";
    args["answer"] = a[1];
    // Here "fail" must name its domain and code, whereas control::setFetchAnswer() fills in a
    // default error.
    if (a[1] == "fail") {
      need(3);
      args["error"] =
          Json{{"domain", a[2]}, {"code", number(a[3])}, {"description", a.size() > 4 ? a[4] : ""}};
    }
  } else {
    usage();
  }
  const fp::client::Reply reply = fp::client::call(fp::wire::request(op, std::move(args)));
  if (reply.error) {
    std::fprintf(stderr, "kivfpd: %s (%s %lld)\n", reply.error->description.c_str(),
                 reply.error->domain.c_str(), static_cast<long long>(reply.error->code));
    return 1;
  }
  // A null result prints nothing and still succeeds. Results go to stdout and errors to stderr, so
  // a script can parse stdout as JSON.
  if (!reply.result.is_null()) {
    std::cout << reply.result.dump(2) << '\n';
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    return serve();
  }
  if (args[0] == "ctl") {
    try {
      // Drops "ctl" so that the command is at index 0. Exceptions end as a message and status 1,
      // such as the one registerProvider() throws for an application id that is not a single path
      // component.
      return ctl(std::vector<std::string>(args.begin() + 1, args.end()));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kivfpd: %s\n", e.what());
      return 1;
    }
  }
  usage();
}
