/*
 * Listens on a Unix socket and answers each line of JSON with one line, acting on the application
 * from its main loop. A connection passes from accept() into the clients map; read() gathers its
 * bytes, cuts them into lines, gives each to serve() and sends the reply before taking the next.
 * serve() tries the built-in requests first and then the handlers registered through
 * addOperation(). The connections and the handlers belong to the main thread, which is why the
 * destructor hands the closing of clients over to it.
 */
#include "platform/ui/headless/driverserver.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/dispatch/clock.h"
#include "platform/foundation/socket.h"
#include "platform/ui/core/application.h"
#include "platform/ui/core/fakewebview.h"
#include "platform/ui/core/openpanel.h"

namespace kiv::platform::ui::headless {

namespace {

// Limits what a client may leave buffered without a newline: 65,536 bytes still pass, one more
// drops the connection.
constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Reads errno, so it must run before any cleanup call that could change it.
std::runtime_error failure(const std::string& what, const std::string& path) {
  return std::runtime_error("UI driver socket " + path + ": " + what + ": " + std::strerror(errno));
}

// A socket file of our uid that nobody listens on any more; anything else is left alone.
bool isStaleSocketOfOurs(const std::string& path) {
  // lstat looks at the path itself, so a symbolic link is not taken for a socket even when it
  // points to one.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
    return false;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  const sockaddr_un address = kp::unixAddress(path);
  // Only a refused connection proves that nobody listens. Success means a live server, and any
  // other error leaves the question open, so both keep the file.
  const bool refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                       errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

bool sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Built on first use, so a handler can be registered before any server exists.
std::map<std::string, DriverServer::Operation>& backendOperations() {
  static std::map<std::string, DriverServer::Operation> operations;  // main thread only
  return operations;
}

// A built-in request whose needed field is absent or of the wrong type mostly falls through to the
// registered handlers and, if none has its name, ends as "unknown request"; {"op":"click"} without
// an id does so.
nlohmann::json serve(const std::string& line) {
  nlohmann::json request;
  try {
    request = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    return {{"ok", false}, {"error", std::string("not JSON: ") + e.what()}};
  }
  const std::string op = request.is_object() ? request.value("op", "") : "";
  Application& app = Application::shared();
  if (op == "tree") {
    auto tree = app.tree();
    tree["panels"] = OpenPanel::shownPanels();
    return {{"ok", true}, {"tree", tree}};
  }
  // The running open panel: {"op":"choosePanel","path":P,"directory":BOOL (true when left out)}
  // confirms a path, answered ok when the panel took it; {"op":"cancelPanel"} cancels.
  if (op == "choosePanel" || op == "cancelPanel") {
    auto panel = OpenPanel::current();
    if (!panel) {
      return {{"ok", false}, {"error", "no open panel"}};
    }
    if (op == "cancelPanel") {
      panel->cancel();
      return {{"ok", true}};
    }
    // Checked after cancelPanel has been dealt with, since that needs no path.
    if (!request.contains("path") || !request["path"].is_string()) {
      return {{"ok", false}, {"error", "no path"}};
    }
    // When given, only a JSON true means a directory; 1 or "true" counts as false.
    const bool directory = !request.contains("directory") || request["directory"] == true;
    if (panel->choose(request["path"].get<std::string>(), directory)) {
      return {{"ok", true}};
    }
    return {{"ok", false}, {"error", panel->toJson().value("error", "not a choice the panel takes")}};
  }
  if (op == "click" && request.contains("id") && request["id"].is_string()) {
    const std::string id = request["id"];
    if (app.click(id)) {
      return {{"ok", true}};
    }
    return {{"ok", false}, {"error", "no control " + id}};
  }
  if (op == "answerAlert" && request.contains("button") && request["button"].is_number_integer()) {
    if (app.answerAlert(request["button"].get<int>())) {
      return {{"ok", true}};
    }
    return {{"ok", false}, {"error", "no alert with that button"}};
  }
  if (op == "check" && request.contains("id") && request["id"].is_string()) {
    const std::string id = request["id"];
    // Unlike "directory" above, a value that is not a boolean counts as true here.
    const bool on = request.contains("on") && request["on"].is_boolean() ? request["on"].get<bool>() : true;
    if (app.check(id, on)) {
      return {{"ok", true}};
    }
    return {{"ok", false}, {"error", "no check box " + id}};
  }
  if (op == "web") {
    return FakeWebView::drive(request);
  }
  // {"op":"advanceClock","ms":N}: moves the manual clock of a process started with
  // KIV_DISPATCH_CLOCK=manual; what falls due runs after this answer.
  if (op == "advanceClock" && request.contains("ms") && request["ms"].is_number_integer()) {
    auto* manual = dispatch::manualClock();
    const auto ms = request["ms"].get<long long>();
    if (manual == nullptr || ms < 0) {
      return {{"ok", false}, {"error", manual == nullptr ? "no manual clock" : "negative time"}};
    }
    manual->advance(std::chrono::milliseconds(ms));
    return {{"ok", true}};
  }
  // The inputs of text fields and tables: {"op":"type","id","text"}, {"op":"key","id","key"},
  // {"op":"select","id","row"}, {"op":"scrollToEnd","id"}, and any input by name:
  // {"op":"input","id","name","argument"}.
  static const std::map<std::string, std::pair<std::string, std::string>> kInputs{
      {"type", {"type", "text"}},
      {"key", {"key", "key"}},
      {"select", {"select", "row"}},
      {"scrollToEnd", {"scrollToEnd", ""}},
  };
  // The table turns a request into an input name and the field holding its argument:
  // {"op":"select","id":"t","row":3} becomes input("t", "select", "3").
  const auto named = kInputs.find(op);
  if ((named != kInputs.end() || op == "input") && request.contains("id") && request["id"].is_string()) {
    const std::string id = request["id"];
    std::string name;
    std::string argument;
    if (named != kInputs.end()) {
      name = named->second.first;
      const std::string& field = named->second.second;
      // A field left out still makes the input, with an empty argument; one that is neither a
      // string nor an integer, such as 1.5 or true, is refused.
      if (!field.empty() && request.contains(field)) {
        const auto& value = request[field];
        if (value.is_string()) {
          argument = value.get<std::string>();
        } else if (value.is_number_integer()) {
          argument = std::to_string(value.get<long long>());
        } else {
          return {{"ok", false}, {"error", "bad " + field}};
        }
      }
    } else {
      // Here an argument that is not a string is replaced by an empty one rather than refused.
      name = request.value("name", "");
      argument = request.contains("argument") && request["argument"].is_string()
                     ? request["argument"].get<std::string>()
                     : std::string();
    }
    if (app.input(id, name, argument)) {
      return {{"ok", true}};
    }
    return {{"ok", false}, {"error", "no input " + name + " on " + id}};
  }
  const auto& operations = backendOperations();
  if (const auto it = operations.find(op); it != operations.end()) {
    // A handler may report failure by throwing: the text becomes the reply's error and the
    // connection stays open.
    try {
      return it->second(request);
    } catch (const std::exception& e) {
      return {{"ok", false}, {"error", e.what()}};
    }
  }
  return {{"ok", false}, {"error", "unknown request"}};
}

}  // namespace

// A second handler for the same name replaces the first.
void DriverServer::addOperation(const std::string& op, Operation handler) {
  backendOperations()[op] = std::move(handler);
}

// Shared so that it can outlive the DriverServer until its clients are closed. The reader
// callbacks hold bare pointers to it, so their sources must be removed before the last reference
// goes.
struct DriverServer::State {
  std::string path;
  int listenFd = -1;
  dispatch::RunLoop::SourceId listenSource = 0;
  struct Client {
    dispatch::RunLoop::SourceId source = 0;
    std::string buffer;
  };
  std::map<int, Client> clients;  // main thread only

  void accept() {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      return;
    }
    try {
      kp::requireSameUid(fd);
    } catch (const std::exception&) {
      ::close(fd);
      return;
    }
    // The entry exists before the reader is added, because read() looks the client up by
    // descriptor; the source id is kept for drop().
    Client& client = clients[fd];
    client.source = Application::shared().mainLoop().addReader(fd, [this, fd] { read(fd); });
  }

  // Does nothing for an unknown descriptor, so a repeated drop cannot close a number the system
  // has since given to another connection. The source goes before the descriptor is closed, so the
  // loop does not watch a closed one.
  void drop(int fd) {
    auto it = clients.find(fd);
    if (it == clients.end()) {
      return;
    }
    Application::shared().mainLoop().removeSource(it->second.source);
    clients.erase(it);
    ::close(fd);
  }

  // Takes at most 4,096 bytes per call, so a longer request builds up in the client's buffer over
  // several calls, while one call may also complete several requests.
  void read(int fd) {
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      return;
    }
    if (n <= 0) {
      drop(fd);
      return;
    }
    auto it = clients.find(fd);
    if (it == clients.end()) {
      return;
    }
    it->second.buffer.append(chunk, static_cast<std::size_t>(n));
    for (;;) {
      it = clients.find(fd);  // serving may not drop it, but stays safe if it ever does
      if (it == clients.end()) {
        return;
      }
      std::string& buffer = it->second.buffer;
      const auto end = buffer.find('\n');
      if (end == std::string::npos) {
        if (buffer.size() > kMaxLineBytes) {
          drop(fd);
        }
        return;
      }
      // Copied and removed before serving, so nothing refers to the buffer if serving drops the
      // client. With {"op":"tree"}, a newline and the start of another request buffered, end is
      // 13, 14 bytes go, and the start waits for the next read.
      const std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      // Texts shown may hold bytes that are not UTF-8 (a peer's); they travel as U+FFFD.
      const std::string reply = serve(line).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      if (!sendAll(fd, reply + "\n")) {
        drop(fd);
        return;
      }
    }
  }
};

DriverServer::DriverServer(const std::string& path) : state_(std::make_shared<State>()) {
  state_->path = path;
  const sockaddr_un address = kp::unixAddress(path);
  // bind() fails on a path that exists, so a leftover socket is removed first. A live server's
  // socket stays, and the constructor then throws.
  if (isStaleSocketOfOurs(path)) {
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw failure("socket", path);
  }
  // Keeps group and others out from the moment bind() creates the file, before chmod() sets the
  // exact mode. The mask belongs to the whole process, so it is restored at once, whether bind()
  // worked or not.
  const mode_t old = ::umask(0077);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(old);
  if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    // Built before close(), while errno still tells which step failed.
    const auto error = failure("cannot listen", path);
    ::close(fd);
    throw error;
  }
  state_->listenFd = fd;
  State* state = state_.get();
  state_->listenSource = Application::shared().mainLoop().addReader(fd, [state] { state->accept(); });
}

// The listening source is removed before its descriptor is closed. The socket file stays on disk;
// a later server on the same path removes it as stale.
DriverServer::~DriverServer() {
  auto& loop = Application::shared().mainLoop();
  loop.removeSource(state_->listenSource);
  ::close(state_->listenFd);
  // Connections are the main thread's: closed there, at once when this is the main thread; the
  // block keeps the state alive for their callbacks until then.
  auto closeAll = [state = state_] {
    // drop() erases the entry, so the loop takes the first one afresh each time instead of keeping
    // an iterator.
    while (!state->clients.empty()) {
      state->drop(state->clients.begin()->first);
    }
  };
  if (loop.isCurrent()) {
    closeAll();
  } else {
    loop.perform(std::move(closeAll));
  }
}

// Gives null when the variable is unset or empty; a socket that cannot be set up throws from the
// constructor through to the caller.
std::unique_ptr<DriverServer> DriverServer::fromEnvironment() {
  const char* path = std::getenv("KIV_UI_DRIVER");
  if (!path || !*path) {
    return nullptr;
  }
  return std::make_unique<DriverServer>(path);
}

}  // namespace kiv::platform::ui::headless
