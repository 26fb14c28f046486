// The control socket's server in the running stand-in, and `kiv-syncpeer ctl`, its client.
#include "testing/syncpeer/cloudcontrol.h"

#include <thrift/transport/TServerTransport.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "shared/IPC/ipclimits.h"
#include "shared/IPC/ipctransport.h"
#include "testing/syncpeer/cloudpeer.h"
#include "testing/syncpeer/uiftux.h"
#include "testing/syncpeer/uishare.h"
#include "testing/thriftjson/peerlog.h"

namespace kiv::peers {

namespace fs = std::filesystem;
using apache::thrift::transport::TTransportException;
using nlohmann::json;

namespace cloud {

namespace {

// Compared after each read has been appended, so the buffer can pass it by up to one read of 4096
// bytes before the request is refused.
constexpr size_t kMaxControlLine = 64 * 1024;
// Bounds each single read, not the whole request. The server handles one connection at a time, so
// a client that connects and stays silent would otherwise block the others.
constexpr int kControlReadTimeoutMs = 5000;
// The failed changes a summarized rescan still lists.
constexpr size_t kSummaryFailures = 20;

// A rescan told in counts, for clouds too big for an answer that lists every change.
json summarizeRescan(const json& changes) {
  // Changes without a result count as failures too. Failures past the limit are left out of the
  // list but still show in the counts: of 100 changes with 70 applied, the answer says changed 100
  // and applied 70 and lists 20 of the 30 failures.
  json failures = json::array();
  size_t applied = 0;
  for (const auto& change : changes) {
    if (change.value("result", "") == "applied") {
      ++applied;
    } else if (failures.size() < kSummaryFailures) {
      failures.push_back(change);
    }
  }
  return {{"ok", true}, {"changed", changes.size()}, {"applied", applied}, {"failures", std::move(failures)}};
}

}  // namespace

CloudControlServer::CloudControlServer(fs::path socket, CloudControlCommands& commands,
                                       thriftjson::PeerLog& log)
    : socket_(std::move(socket)), commands_(commands), log_(log) {}

// The order matters: interrupt() joins the thread, and only then may close() reset transport_,
// which serve() uses without a lock.
CloudControlServer::~CloudControlServer() {
  interrupt();
  close();
}

// Listens before the thread starts, so a client can connect as soon as this returns, and a failure
// to listen reaches the caller while there is no thread to join yet.
void CloudControlServer::start() {
  transport_ = kiv::ipc::createServerTransport(socket_.string());
  transport_->listen();
  thread_ = std::thread([this] { serve(); });
}

// Wakes the waiting accept() and joins the thread, which finishes a request it is handling first.
// commands_.stopping() should hold by then, or serve() logs the interruption as an error and
// requests a stop with 1. The serving thread must not call this, since it can't join itself;
// `quit` therefore goes through requestStop().
void CloudControlServer::interrupt() {
  if (transport_) {
    transport_->interrupt();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

void CloudControlServer::close() {
  if (transport_) {
    transport_->close();
    transport_.reset();
  }
}

// Takes one request per connection, one connection after the other, so the commands run on this
// thread and never overlap each other. A long command keeps later clients waiting.
void CloudControlServer::serve() {
  for (;;) {
    std::shared_ptr<apache::thrift::transport::TTransport> connection;
    try {
      connection = transport_->accept();
    } catch (const TTransportException& e) {
      // Asked before the error is looked at, because a wanted stop also arrives here as an
      // exception from accept().
      if (commands_.stopping()) {
        return;
      }
      // These two concern a single wait or a single client, and the listener still works. After
      // any other error the loop ends and a stop is requested, rather than leaving a process that
      // can no longer be controlled.
      if (e.getType() == TTransportException::TIMED_OUT ||
          e.getType() == TTransportException::CLIENT_DISCONNECT) {
        continue;
      }
      log_.emit({{"event", "error"}, {"service", "control"}, {"error", e.what()}});
      commands_.requestStop(1);
      return;
    }
    // A failure here, such as an overlong request or a broken connection, costs only this client
    // its answer; the loop goes on.
    try {
      handle(*connection);
    } catch (const std::exception& e) {
      log_.emit({{"event", "error"}, {"service", "control"}, {"error", e.what()}});
    }
    // The client reads until the end of the stream, so this close is what tells it that the answer
    // is complete.
    connection->close();
  }
}

void CloudControlServer::handle(apache::thrift::transport::TTransport& connection) {
  if (auto* socket = dynamic_cast<apache::thrift::transport::TSocket*>(&connection)) {
    socket->setRecvTimeout(kControlReadTimeoutMs);
  }
  std::string line;
  char buffer[4096];
  // The end of the stream ends the request as well, so a last newline isn't required.
  while (line.find('\n') == std::string::npos) {
    const auto n = connection.read(reinterpret_cast<uint8_t*>(buffer), sizeof buffer);
    if (n == 0) {
      break;
    }
    line.append(buffer, n);
    if (line.size() > kMaxControlLine) {
      throw std::runtime_error("a control request longer than " + std::to_string(kMaxControlLine) + " bytes");
    }
  }
  // Without a newline find() gives npos and the whole text stays. Whatever follows the first
  // newline is ignored.
  line = line.substr(0, line.find('\n'));
  json answer;
  json request;
  std::string command;
  // Bad JSON, a request that is no object and a missing or non-string command all end with an
  // empty command, which the last branch below answers as unknown.
  try {
    request = json::parse(line);
    command = request.at("command").get<std::string>();
  } catch (const json::exception&) {
    command.clear();
  }
  log_.emit({{"event", "control"}, {"command", command}});
  bool quit = false;
  if (command == "rescan") {
    try {
      json changes = commands_.rescanNow();
      if (request.value("summary", false)) {
        answer = summarizeRescan(changes);
      } else {
        answer = {{"ok", true}, {"changes", std::move(changes)}};
      }
    } catch (const std::exception& e) {
      answer = {{"ok", false}, {"error", e.what()}};
    }
  } else if (command == "fail-next-download") {
    commands_.failNextDownload();
    answer = {{"ok", true}};
  } else if (command == "overrun-next-download") {
    commands_.overrunNextDownload();
    answer = {{"ok", true}};
  } else if (command == "hold-events") {
    commands_.holdEvents();
    answer = {{"ok", true}};
  } else if (command == "hold-downloads" || command == "release-downloads") {
    commands_.holdDownloads(command == "hold-downloads");
    answer = {{"ok", true}};
  } else if (command == "hold-ui-search" || command == "release-ui-search") {
    commands_.holdUiSearch(command == "hold-ui-search");
    answer = {{"ok", true}};
  } else if (command == "dump") {
    answer = {{"ok", true}, {"dump", commands_.dump()}};
  } else if (command == "quit") {
    answer = {{"ok", true}};
    // Only noted here: the stop is requested after the answer has been written and flushed, so the
    // client still learns that its command was accepted.
    quit = true;
  } else if (command == "fail-ui") {
    try {
      commands_.failUiCall(request.at("method").get<std::string>());
      answer = {{"ok", true}};
    } catch (const std::exception& e) {
      answer = {{"ok", false}, {"error", e.what()}};
    }
  } else if (command == "request-feedback") {
    try {
      commands_.requestFeedback(request.at("reason").get<int32_t>());
      answer = {{"ok", true}};
    } catch (const std::exception& e) {
      answer = {{"ok", false}, {"error", e.what()}};
    }
  } else if (command == "ftux") {
    try {
      // The scenario's UI calls come back through the callback and take the same way as the `ui`
      // command.
      answer = {{"ok", true},
                {"calls", playFtuxScenario(request.value("scenario", json()),
                                           [this](const std::string& method, const json& args) {
                                             return commands_.callUiNow(method, args);
                                           })}};
    } catch (const std::exception& e) {
      answer = {{"ok", false}, {"error", e.what()}};
    }
  } else if (command == "call" || command == "shell" || command == "ui") {
    try {
      const auto method = request.at("method").get<std::string>();
      const json args = request.value("args", json::object());
      answer = {{"ok", true},
                {"reply", command == "call"    ? commands_.callEngineNow(method, args)
                          : command == "shell" ? commands_.callShellNow(method, args)
                                               : commands_.callUiNow(method, args)}};
    } catch (const std::exception& e) {
      answer = {{"ok", false}, {"error", e.what()}};
    }
  } else {
    // Dumping the name as JSON quotes and escapes it, so an empty command shows as "".
    answer = {{"ok", false}, {"error", "unknown command " + json(command).dump()}};
  }
  // A dump without indentation escapes line breaks inside strings, so the answer is exactly one
  // line.
  const auto text = answer.dump() + "\n";
  connection.write(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  connection.flush();
  if (quit) {
    commands_.requestStop(0);
  }
}

}  // namespace cloud

// `ctl` finds the server through this path alone, so the server has to be given the same one for
// the same base folder.
fs::path cloudControlSocket(const fs::path& base) {
  return base / "syncpeer.ctl";
}

// Turns the command line into one request line, sends it and prints the answer. Returns 2 for a
// command line it refuses, before any connection is made, 1 when the exchange fails or the answer
// isn't ok, and 0 otherwise.
int runCloudControl(int argc, char** argv) {
  fs::path base;
  std::string command;
  std::vector<std::string> operands;  // of `call`, `shell` and `ui`: the method and its arguments
  bool summary = false;               // `rescan --summary`: counts of the changes, not the changes
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Tested first, so the option may stand before or after the command; given twice, the last
    // folder counts.
    if (arg == "--cloud" && i + 1 < argc) {
      base = argv[++i];
    } else if (command.empty() && arg.rfind("--", 0) != 0) {
      command = arg;
    } else if (command == "rescan" && arg == "--summary" && !summary) {
      summary = true;
    } else if ((command == "call" || command == "shell" || command == "ui") && operands.size() < 2) {
      // Each group of commands has its own limit of operands. One too many, or any operand for a
      // command not named here, falls through to the error below.
      operands.push_back(arg);
    } else if (command == "share" && operands.size() < 5) {
      operands.push_back(arg);
    } else if ((command == "fail-ui" || command == "ftux" || command == "request-feedback") &&
               operands.empty()) {
      operands.push_back(arg);
    } else if ((command == "prompt" || command == "close-prompt" || command == "notify") &&
               operands.size() < 2) {
      operands.push_back(arg);
    } else {
      std::cerr << "kiv-syncpeer ctl: unexpected " << arg << "\n";
      return 2;
    }
  }
  // `prompt TYPE [DATA-JSON]`, `close-prompt TYPE ID` and `notify TYPE [DATA-JSON]` are SyncToUI
  // calls spelled short.
  const bool promptCommand = command == "prompt" || command == "close-prompt" || command == "notify";
  json promptArgs;
  if (promptCommand && !operands.empty()) {
    try {
      promptArgs[command == "notify" ? "notificationType" : "promptType"] = std::stoi(operands[0]);
      if (command == "prompt" || command == "notify") {
        // Parsing without exceptions yields a discarded value for bad JSON. That is no object, so
        // promptOk turns it down later.
        promptArgs["data"] = operands.size() > 1 ? json::parse(operands[1], nullptr, false) : json::object();
      } else if (operands.size() > 1) {
        promptArgs["requestId"] = std::stoi(operands[1]);
      }
    } catch (const std::exception&) {
      // Null makes promptOk false, so a type or id that is no number ends in the usage text.
      promptArgs = nullptr;
    }
  }
  if (command == "share") {
    try {
      promptArgs = cloud::sharePromptArgs(operands);
    } catch (const std::invalid_argument& e) {
      std::cerr << "kiv-syncpeer ctl: " << e.what() << "\n";
      return 2;
    }
  }
  const bool withArgs = command == "call" || command == "shell" || command == "ui";
  const bool withMethod = withArgs || command == "fail-ui";
  const bool promptOk =
      !promptCommand || (promptArgs.is_object() && promptArgs.value("data", json::object()).is_object() &&
                         (command != "close-prompt" || promptArgs.contains("requestId")));
  std::optional<int32_t> reason;
  if (command == "request-feedback" && !operands.empty()) {
    try {
      std::size_t used = 0;
      // stoi stops at the first character that is no digit, so the count of characters used is
      // compared: "12abc" gives 12 with 2 of 5 used and is refused.
      reason = std::stoi(operands[0], &used);
      if (used != operands[0].size()) {
        reason.reset();
      }
    } catch (const std::exception&) {
      reason.reset();
    }
  }
  if (base.empty() || command.empty() || ((withMethod || command == "ftux") && operands.empty()) ||
      !promptOk || (command == "request-feedback" && !reason)) {
    std::cerr << "usage: kiv-syncpeer ctl --cloud DIR "
                 "rescan [--summary]|fail-next-download|overrun-next-download|hold-events|dump|quit\n"
              << "       kiv-syncpeer ctl --cloud DIR hold-downloads|release-downloads\n"
              << "       kiv-syncpeer ctl --cloud DIR hold-ui-search|release-ui-search\n"
              << "       kiv-syncpeer ctl --cloud DIR call|shell|ui METHOD [ARGS-JSON]\n"
              << "       kiv-syncpeer ctl --cloud DIR fail-ui METHOD\n"
              << "       kiv-syncpeer ctl --cloud DIR prompt TYPE [DATA-JSON] | close-prompt TYPE ID\n"
              << "       kiv-syncpeer ctl --cloud DIR notify TYPE [DATA-JSON]\n"
              << "       kiv-syncpeer ctl --cloud DIR share ITEM-ID ITEM-TYPE ACTION TOKEN EXPIRY-S\n"
              << "       kiv-syncpeer ctl --cloud DIR ftux SCENARIO-FILE\n"
              << "       kiv-syncpeer ctl --cloud DIR request-feedback REASON\n";
    return 2;
  }
  json message{{"command", command}};
  if (command == "share") {
    message = {{"command", "ui"}, {"method", "showPrompt"}, {"args", promptArgs}};
  }
  if (promptCommand) {
    // The server knows no prompt commands, so the message is replaced whole by a `ui` call:
    // `prompt 3 {"a":1}` sends method showPrompt with args {"promptType":3,"data":{"a":1}}.
    message = {{"command", "ui"},
               {"method", command == "prompt"   ? "showPrompt"
                          : command == "notify" ? "showNotification"
                                                : "closePrompt"},
               {"args", promptArgs}};
  }
  if (withMethod) {
    message["method"] = operands[0];
  }
  if (reason) {
    message["reason"] = *reason;
  }
  if (summary) {
    message["summary"] = true;
  }
  if (command == "ftux") {
    std::ifstream in(operands[0]);
    // The file is read here and its content sent, so it counts towards the server's limit for a
    // request line. A file that can't be opened is treated like one with bad JSON.
    message["scenario"] = in.is_open() ? json::parse(in, nullptr, false) : json(json::value_t::discarded);
    if (message["scenario"].is_discarded()) {
      std::cerr << "kiv-syncpeer ctl: " << operands[0] << " is no JSON scenario\n";
      return 2;
    }
  }
  if (withArgs) {
    message["args"] = operands.size() > 1 ? json::parse(operands[1], nullptr, false) : json::object();
    if (!message["args"].is_object()) {
      std::cerr << "kiv-syncpeer ctl: the arguments of a call are one JSON object\n";
      return 2;
    }
  }
  try {
    auto channel = kiv::ipc::createClient(cloudControlSocket(base).string());
    channel.socket->open();  // checks that the stand-in runs as our user
    const auto request = message.dump() + "\n";
    channel.socket->write(reinterpret_cast<const uint8_t*>(request.data()),
                          static_cast<uint32_t>(request.size()));
    std::string answer;
    char buffer[65536];
    for (;;) {
      const auto n = channel.socket->read(reinterpret_cast<uint8_t*>(buffer), sizeof buffer);
      if (n == 0) {
        break;
      }
      answer.append(buffer, n);
      if (answer.size() > static_cast<size_t>(kiv::ipc::kMaxMessageBytes)) {
        throw std::runtime_error("the answer is too long");
      }
    }
    // An empty or cut answer throws here and ends with status 1.
    const auto reply = json::parse(answer);
    if (command == "dump" && reply.contains("dump")) {
      std::cout << reply["dump"].dump(2) << "\n";
    } else if ((command == "prompt" || command == "share") && reply.value("ok", false)) {
      // The request id the menu-bar application handed out.
      std::cout << reply["reply"]["result"].value("success", json()).dump() << "\n";
    } else {
      std::cout << reply.dump() << "\n";
    }
    // A refusal by the server is printed to standard output like any answer; only the status tells
    // it apart from success.
    return reply.value("ok", false) ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "kiv-syncpeer ctl: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace kiv::peers
