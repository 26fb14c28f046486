#include "testing/thriftjson/peerrunner.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <thrift/server/TServerFramework.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TServerTransport.h>
#include <thrift/transport/TTransportException.h>
#include <unistd.h>

#include <boost/core/null_deleter.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/make_shared.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/foundation/paths.h"
#include "shared/IPC/ipctransport.h"
#include "shared/IPC/serverthread.h"
#include "shared/IPC/socketpath.h"
#include "shared/logging/logsink.h"
#include "testing/thriftjson/codec.h"
#include "testing/thriftjson/eventfd.h"
#include "testing/thriftjson/loggingprocessor.h"
#include "testing/thriftjson/peerclient.h"
#include "testing/thriftjson/peerlog.h"
#include "testing/thriftjson/peerserver.h"

namespace kiv::thriftjson {

namespace {

using apache::thrift::server::TThreadedServer;
using apache::thrift::transport::TServerTransport;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;
using nlohmann::json;

struct Options {
  std::string product;
  // In command-line order, with the steps of a --script file put in where the option stands.
  std::vector<json> steps;
  bool stdinControl = false;
  bool exitWhenDone = false;
  std::chrono::milliseconds connectTimeout{20000};
  // The engine's descriptions beside the shell's; the first --schema replaces them.
  std::vector<std::filesystem::path> schemaJson{KIV_THRIFTJSON_SCHEMA_JSON_DIR,
                                                KIV_THRIFTJSON_SCHEMA_SHELL_DIR};
  bool schemaGiven = false;
  std::filesystem::path schemaXml = KIV_THRIFTJSON_SCHEMA_XML_DIR;
};

// Used for a bad command line, which ends in status 2, and also inside runStep, where it is
// reported as the step's error.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void printUsage(const PeerSpec& spec, std::ostream& out) {
  out << "usage: " << spec.program << " --product NAME [options]\n"
      << spec.summary << "\n\n"
      << "  --product NAME             product name in the socket file names (required)\n"
      << "  --call [SERVICE.]METHOD JSON  send a call; JSON holds the arguments by name\n"
      << "  --script FILE              send the steps of a JSON array: {\"call\": M, \"args\": {..}}\n"
      << "                             or {\"await\": M, \"timeout\": seconds} (wait until M arrives)\n"
      << "  --stdin-control            then read one step per line from standard input;\n"
      << "                             the end of input stops the peer\n"
      << "  --exit-when-done           stop after the steps; exit status 1 if one failed\n"
      << "  --connect-timeout SECONDS  how long to wait for the other side's socket (20)\n"
      << "  --schema DIR --schema-xml DIR  descriptions of the interface files (--schema repeats)\n"
      << "Binary values are base64; enumerations by name or number. Every message that crosses\n"
      << "a socket is printed as one JSON line; SIGTERM or SIGINT stops the peer (status 0).\n";
}

json parseJson(const std::string& text, const std::string& what) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    throw UsageError(what + " is not valid JSON: " + e.what());
  }
}

Options parseOptions(int argc, char** argv) {
  Options o;
  auto need = [&](int& i, int count) {
    // i is the option's own index: with argc 4, --call at index 2 would need indexes 3 and 4, and
    // 2 + 2 >= 4 throws.
    if (i + count >= argc) {
      throw UsageError(std::string(argv[i]) + " needs " + std::to_string(count) + " value(s)");
    }
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--product") {
      need(i, 1);
      o.product = argv[++i];
    } else if (arg == "--call") {
      need(i, 2);
      const std::string method = argv[i + 1];
      json args = parseJson(argv[i + 2], "the arguments of " + method);
      o.steps.push_back({{"call", method}, {"args", std::move(args)}});
      i += 2;
    } else if (arg == "--script") {
      need(i, 1);
      const std::string path = argv[++i];
      std::ifstream in(path);
      if (!in) {
        throw UsageError("cannot read " + path);
      }
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      json steps = parseJson(text, path);
      if (!steps.is_array()) {
        throw UsageError(path + " must hold a JSON array of steps");
      }
      for (auto& s : steps) {
        o.steps.push_back(std::move(s));
      }
    } else if (arg == "--stdin-control") {
      o.stdinControl = true;
    } else if (arg == "--exit-when-done") {
      o.exitWhenDone = true;
    } else if (arg == "--connect-timeout") {
      need(i, 1);
      try {
        // Fractions count: 0.25 becomes 250 ms. std::stod throws for text without a number and for
        // one out of range, and both end as a usage error.
        o.connectTimeout = std::chrono::milliseconds(static_cast<int64_t>(std::stod(argv[++i]) * 1000));
      } catch (const std::exception&) {
        throw UsageError("--connect-timeout needs a number of seconds");
      }
    } else if (arg == "--schema") {
      need(i, 1);
      // The flag goes up with the first --schema, which drops the two defaults; later ones add to
      // the list.
      if (!std::exchange(o.schemaGiven, true)) {
        o.schemaJson.clear();
      }
      o.schemaJson.emplace_back(argv[++i]);
    } else if (arg == "--schema-xml") {
      need(i, 1);
      o.schemaXml = argv[++i];
    } else {
      throw UsageError("unknown option " + arg);
    }
  }
  if (o.product.empty()) {
    throw UsageError("--product is required");
  }
  // The engine's own rule: the name becomes part of socket and folder names.
  try {
    kiv::ipc::checkProductName(o.product);
  } catch (const std::invalid_argument& e) {
    throw UsageError(std::string("--product is invalid: ") + e.what());
  }
  return o;
}

std::filesystem::path folderOf(SocketFolder folder) {
  return folder == SocketFolder::Home ? kp::homeFolder() : kp::groupContainer(kAppGroupId);
}

// A served service's listening socket that names the failure when accepting fails: the server
// takes no further connections after it, and a peer that went on regardless would leave the other
// side waiting in silence.
class WatchedServerTransport : public TServerTransport {
 public:
  // onFailure runs on the accepting thread, before the exception goes on to the server, so it must
  // not throw one of its own in its place.
  WatchedServerTransport(std::shared_ptr<TServerTransport> socket,
                         std::function<void(const std::string&)> onFailure)
      : socket_(std::move(socket)), onFailure_(std::move(onFailure)) {}

  bool isOpen() const override { return socket_->isOpen(); }
  void listen() override { socket_->listen(); }
  void interrupt() override { socket_->interrupt(); }
  void interruptChildren() override { socket_->interruptChildren(); }
  THRIFT_SOCKET getSocketFD() override { return socket_->getSocketFD(); }
  void close() override { socket_->close(); }

 protected:
  std::shared_ptr<TTransport> acceptImpl() override {
    try {
      return socket_->accept();
    } catch (const TTransportException& e) {
      // The server goes on after these two; any other kind ends its accept loop.
      if (e.getType() != TTransportException::TIMED_OUT &&
          e.getType() != TTransportException::CLIENT_DISCONNECT) {
        onFailure_(e.what());
      }
      throw;
    }
  }

 private:
  std::shared_ptr<TServerTransport> socket_;
  std::function<void(const std::string&)> onFailure_;
};

// Held by unique_ptr, because callbacks keep a pointer to it and the atomic member makes it
// immovable.
struct Server {
  std::string service;
  std::filesystem::path socket;
  std::unique_ptr<kiv::ipc::ServerThread> serving;
  std::optional<struct stat> identity;  // of our socket file, to remove only our own
  std::atomic<bool> failed{false};      // its failure was reported
};

// clients_ and servers_ are filled before the worker starts and not changed afterwards, which is
// why they are read without a lock. The spec, the codec and the log are held by reference and must
// outlive the peer.
class Peer {
 public:
  Peer(const PeerSpec& spec, Options options, const Codec& codec, PeerLog& log)
      : spec_(spec), options_(std::move(options)), codec_(codec), log_(log) {}

  ~Peer() { stopAll(); }  // on every way out, so that no thread outlives its objects

  // Returns 1 when setup fails, otherwise status_, which is still -1 if a signal ended the run
  // before any status was requested.
  int run(int signalFd) {
    try {
      for (const auto& c : spec_.called) {
        const auto path = kiv::ipc::socketPath(folderOf(c.folder).string(), options_.product, c.pipe);
        clients_.push_back(
            std::make_unique<PeerClient>(codec_, c.service, path.string(), log_, options_.connectTimeout));
      }
    } catch (const std::exception& e) {
      report(e.what());
      return 1;
    }
    // The servers are started before the steps, since a call may make the other side connect back,
    // and an await needs a server to receive what it waits for.
    if (!startServers()) {
      return 1;
    }
    // Steps can block for long, so they run apart from the thread that watches for signals.
    std::thread worker([this] {
      // A dying worker stops the peer with a report and a failure status, never silently.
      try {
        work();
      } catch (const std::exception& e) {
        fatal(e.what());
      } catch (...) {
        fatal("unknown exception");
      }
    });

    pollfd fds[2] = {{signalFd, POLLIN, 0}, {stopRequested_.fd(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) > 0 || errno != EINTR) {
        break;
      }
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      // Reading takes the signal off the descriptor and tells which one it was; a stop through
      // stopRequested_ alone logs no such line.
      if (::read(signalFd, &info, sizeof info) == sizeof info) {
        try {
          log_.emit({{"event", "stopping"}, {"signal", strsignal(static_cast<int>(info.ssi_signo))}});
        } catch (...) {
          // Stopping matters more than saying so.
        }
      }
    }
    // Comes before the join: the worker may be waiting for a reply, a received call or standard
    // input, and stopAll ends all three waits.
    stopAll();
    worker.join();
    return status_;
  }

 private:
  bool startServers() {
    for (const auto& s : spec_.served) {
      auto server = std::make_unique<Server>();
      server->service = s.service;
      // Stays valid when the unique_ptr is moved into servers_ below.
      Server* raw = server.get();
      std::shared_ptr<TThreadedServer> threaded;
      try {
        server->socket = kiv::ipc::socketPath(folderOf(s.folder).string(), options_.product, s.pipe).string();
        auto processor = std::make_shared<LoggingProcessor>(s.makeProcessor(), codec_, s.service, log_);
        const std::string service = s.service;
        auto socket = std::make_shared<WatchedServerTransport>(
            createPeerServerSocket(server->socket.string(),
                                   [this, service](const std::string& reason) { refused(service, reason); }),
            [this, raw](const std::string& what) {
              serverFailed(*raw, "stopped accepting connections: " + what);
            });
        threaded = makePeerServer(processor, socket);
      } catch (const std::exception& e) {
        // Servers started earlier are stopped by the destructor through stopAll.
        log_.emit({{"event", "error"}, {"service", s.service}, {"error", e.what()}});
        return false;
      }
      try {
        server->serving = std::make_unique<kiv::ipc::ServerThread>(
            threaded, s.service, [this, raw](std::exception_ptr error) {
              if (error) {
                // Failed after it had started: the peer cannot go on.
                fatal(raw->service + " server: " + kiv::ipc::ServerThread::describe(error));
              } else {
                // Ended on its own: reported already when accepting failed, otherwise here.
                serverFailed(*raw, "stopped accepting connections");
              }
            });
      } catch (...) {
        report(s.service + " server: " + kiv::ipc::ServerThread::describe(std::current_exception()));
        return false;
      }
      // Added only once serving is set, because stopAll calls stop on it without checking.
      servers_.push_back(std::move(server));
      struct stat st;
      // lstat, so that a symbolic link put at the path is compared as itself rather than by its
      // target. Without an identity the file is left in place at the stop.
      if (::lstat(raw->socket.c_str(), &st) == 0) {
        raw->identity = st;
      }
      log_.emit({{"event", "listening"}, {"service", s.service}, {"socket", raw->socket.string()}});
    }
    return true;
  }

  // Never throws: it runs where a second exception would end the process unreported.
  void report(const std::string& what) noexcept {
    try {
      log_.emit({{"event", "error"}, {"error", what}});
    } catch (...) {
      std::fprintf(stderr, "%s: %s\n", spec_.program.c_str(), what.c_str());
    }
  }

  // A connection closed at once, beyond the connections served at the same time. Never throws: it
  // runs on the accepting thread.
  void refused(const std::string& service, const std::string& reason) noexcept {
    try {
      log_.emit({{"event", "refused"}, {"service", service}, {"reason", reason}});
    } catch (...) {
      std::fprintf(stderr, "%s: %s server refused a connection: %s\n", spec_.program.c_str(), service.c_str(),
                   reason.c_str());
    }
  }

  // Callable from the worker and from server threads: it only requests the stop and leaves stopAll
  // to the main thread.
  void fatal(const std::string& what) noexcept {
    report(what);
    requestStop(1);
  }

  // A server that no longer takes connections outside a stop: the peer cannot go on. Once per
  // server.
  void serverFailed(Server& server, const std::string& what) noexcept {
    // One failed accept can come here twice, first from the transport and then when the server
    // thread ends; the exchange lets only the first report through. During a stop the servers are
    // meant to end, so nothing is reported.
    if (stopping_ || server.failed.exchange(true)) {
      return;
    }
    try {
      log_.emit({{"event", "error"}, {"service", server.service}, {"error", what}});
    } catch (...) {
      std::fprintf(stderr, "%s: %s server %s\n", spec_.program.c_str(), server.service.c_str(), what.c_str());
    }
    requestStop(1);
  }

  void requestStop(int status) {
    // Only the first request finds -1 and sets the status: after fatal has stored 1, a request
    // with 0 at the end of input changes nothing.
    int expected = -1;
    status_.compare_exchange_strong(expected, status);
    stopRequested_.raise();
  }

  void stopAll() noexcept {
    // run calls this and the destructor calls it again, so the second call returns at once.
    if (stopped_) {
      return;
    }
    stopped_ = true;
    // Set before anything is woken, so that the worker and the servers take the errors that follow
    // as part of the stop.
    stopping_ = true;
    // Ends an await step; interrupt below ends a call, and stdinWake_ the wait for input.
    log_.stop();
    for (auto& c : clients_) {
      c->interrupt();
    }
    stdinWake_.raise();
    for (auto& s : servers_) {
      s->serving->stop();
      struct stat st;
      // Another process may have put its own socket at the same path meanwhile; device and inode
      // tell the two files apart.
      if (s->identity && ::lstat(s->socket.c_str(), &st) == 0 && st.st_dev == s->identity->st_dev &&
          st.st_ino == s->identity->st_ino) {
        ::unlink(s->socket.c_str());
      }
    }
  }

  void work() {
    // At most 1, since the first failed step ends the loop.
    int failures = 0;
    for (const auto& step : options_.steps) {
      if (!runStep(step)) {
        ++failures;
        break;  // later steps of a script build on the earlier ones
      }
    }
    // A stop may have cut the steps short, so no "done" line is written.
    if (stopping_) {
      return;
    }
    if (!options_.steps.empty() || options_.exitWhenDone) {
      log_.emit({{"event", "done"}, {"failed", failures}});
    }
    // Input control takes precedence over --exit-when-done. With neither, the worker ends here and
    // the servers go on until a signal or a failure.
    if (options_.stdinControl) {
      readStdin();
      requestStop(0);
    } else if (options_.exitWhenDone) {
      requestStop(failures ? 1 : 0);
    }
  }

  void readStdin() {
    std::string pending;
    char buffer[4096];
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stdinWake_.fd(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      // Checked before the input, so that a stop is not delayed by lines still unread.
      if (fds[1].revents & POLLIN) {
        return;
      }
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return;
      }
      // A read may end inside a line; the rest stays in pending until its newline comes. With
      // "A\nB" read, A is handled and B is kept.
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
          continue;
        }
        json step;
        try {
          step = json::parse(line);
        } catch (const json::exception& e) {
          log_.emit({{"event", "error"}, {"error", std::string("not a JSON step: ") + e.what()}});
          continue;
        }
        // A failed step is logged by runStep and reading goes on, unlike in work, where it ends
        // the list.
        runStep(step);
      }
    }
  }

  // Performs one step on the worker thread and returns whether it succeeded; outside a stop, a
  // standard exception becomes an "error" line that carries the step.
  bool runStep(const json& step) {
    try {
      if (!step.is_object()) {
        throw UsageError("a step must be a JSON object");
      }
      // A step holding both keys is taken as a call.
      if (step.contains("call")) {
        const auto target = step.at("call").get<std::string>();
        auto [client, method] = clientFor(target);
        client->call(method, step.value("args", json::object()));
        return true;
      }
      if (step.contains("await")) {
        const auto method = step.at("await").get<std::string>();
        const auto seconds = step.value("timeout", 20.0);
        // A timeout of 1.5 becomes 1500 ms. False also comes back when the log is stopped; the
        // exception then thrown is not logged below, as stopping_ is already set.
        if (!log_.awaitReceived(method, std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)))) {
          throw UsageError("no " + method + " arrived within " + json(seconds).dump() + " s");
        }
        return true;
      }
      throw UsageError("a step needs \"call\" or \"await\"");
    } catch (const std::exception& e) {
      if (!stopping_) {  // a step cut short by the stop is no failure of its own
        log_.emit({{"event", "error"}, {"step", step}, {"error", e.what()}});
      }
      return false;
    }
  }

  std::pair<PeerClient*, std::string> clientFor(const std::string& target) {
    // The last dot divides, so a service name may hold dots itself: "a.b.run" is service "a.b" and
    // method "run".
    const auto dot = target.rfind('.');
    if (dot != std::string::npos) {
      const auto service = target.substr(0, dot);
      for (auto& c : clients_) {
        if (c->service() == service) {
          // The method is not looked up here; PeerClient::call refuses one that does not fit the
          // schema.
          return {c.get(), target.substr(dot + 1)};
        }
      }
      throw UsageError(spec_.program + " does not call the service " + service);
    }
    PeerClient* found = nullptr;
    // The search goes on after a match, since a second match makes the bare name ambiguous.
    for (auto& c : clients_) {
      if (codec_.schema().function(codec_.schema().service(c->service()), target)) {
        if (found) {
          throw UsageError("both " + found->service() + " and " + c->service() + " have " + target +
                           "; name it as Service.method");
        }
        found = c.get();
      }
    }
    if (!found) {
      std::string services;
      for (auto& c : clients_) {
        services += (services.empty() ? "" : ", ") + c->service();
      }
      throw UsageError("unknown method '" + target + "' (called services: " + services + ")");
    }
    return {found, target};
  }

  const PeerSpec& spec_;
  Options options_;
  const Codec& codec_;
  PeerLog& log_;
  std::vector<std::unique_ptr<Server>> servers_;
  std::vector<std::unique_ptr<PeerClient>> clients_;
  EventFd stopRequested_;
  EventFd stdinWake_;
  // Stays -1 until a stop is requested with a status.
  std::atomic<int> status_{-1};
  std::atomic<bool> stopping_{false};
  bool stopped_ = false;  // main thread only
};

// Our log records and Thrift's own messages, one line each in the engine's format: standard
// output carries nothing but the JSON lines, for the programs that read them.
void logToStandardError() {
  using Backend = boost::log::sinks::text_ostream_backend;
  auto backend = boost::make_shared<Backend>();
  // std::cerr is not owned, hence the deleter that does nothing.
  backend->add_stream(boost::shared_ptr<std::ostream>(&std::cerr, boost::null_deleter()));
  backend->auto_flush(true);
  boost::log::add_common_attributes();
  kiv::logging::LogSink<Backend> sink(backend);  // the logging core keeps it registered
  kiv::ipc::routeThriftOutputToLog();
}

}  // namespace

int runPeer(const PeerSpec& spec, int argc, char** argv) {
  // Looked for before anything else, so help is printed even when the other arguments are wrong.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      printUsage(spec, std::cout);
      return 0;
    }
  }
  logToStandardError();
  Options options;
  // Optional, because it is loaded inside the try block but used by the codec after it.
  std::optional<Schema> schema;
  try {
    options = parseOptions(argc, argv);
    schema = Schema::load(options.schemaJson, options.schemaXml);
  } catch (const std::exception& e) {
    std::cerr << spec.program << ": " << e.what() << " (see --help)\n";
    return 2;
  }

  // Signals are taken from a descriptor, so every thread started below inherits the mask.
  const int signalFd = openStopSignalFd();
  if (signalFd < 0) {
    std::cerr << spec.program << ": signalfd: " << std::strerror(errno) << "\n";
    return 1;
  }

  // The codec and the log are declared outside the try block so that they outlive the peer, which
  // keeps references to both.
  Codec codec(*schema);
  PeerLog log(std::cout);
  int status = 1;
  try {
    Peer peer(spec, std::move(options), codec, log);
    status = peer.run(signalFd);
  } catch (const std::exception& e) {
    log.emit({{"event", "error"}, {"error", e.what()}});
    status = 1;
  }
  ::close(signalFd);
  // A stop by signal alone leaves -1, which counts as success.
  return status < 0 ? 0 : status;
}

}  // namespace kiv::thriftjson
