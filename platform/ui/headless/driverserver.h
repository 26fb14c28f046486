// The headless backend's door for tests: a Unix-domain socket on which a test process asks for the
// window tree, presses controls by accessibility identifier, answers alerts and sets their check
// boxes, one JSON object per line each way.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kiv::platform::ui::headless {

// Requests: {"op":"tree"}, {"op":"click","id":ID}, {"op":"answerAlert","button":N},
// {"op":"check","id":ID,"on":BOOL (true when left out)}; a control's inputs (Application::input):
// {"op":"type","id":ID,"text":TEXT}, {"op":"key","id":ID,"key":"up"|"down"|"escape"|"return"},
// {"op":"select","id":ID,"row":N}, {"op":"scrollToEnd","id":ID} and
// {"op":"input","id":ID,"name":NAME,"argument":TEXT}; like a click, each runs after the reply.
// The running open panel: {"op":"choosePanel","path":P,"directory":BOOL}, {"op":"cancelPanel"};
// the tree carries the running panels as "panels".
// Replies: {"ok":true} with "tree" for a tree, or {"ok":false,"error":TEXT}. A click answers once
// the control is found; its action runs right after, on the main thread, so that an action that
// runs a modal alert does not hold the reply back.
// The server runs on the application's main run loop (no thread of its own): requests are served
// between the main thread's other work, inside modal loops too. The socket file is made 0600 and
// only a peer of our own uid is served; a line longer than 64 KiB ends its connection.
class DriverServer {
 public:
  // Listens at `path`. A socket file of ours left there is replaced; anything else at the path is
  // left alone and the constructor throws std::runtime_error, as for any failure to listen.
  explicit DriverServer(const std::string& path);
  ~DriverServer();
  DriverServer(const DriverServer&) = delete;
  DriverServer& operator=(const DriverServer&) = delete;

  // A server at $KIV_UI_DRIVER when that is set and not empty, else nullptr. Throws as the
  // constructor does.
  static std::unique_ptr<DriverServer> fromEnvironment();

  // A request of a drawing backend: {"op": op, ...} is answered by the handler's reply (which
  // should hold "ok"), on the main thread. A handler that throws std::exception answers
  // {"ok":false,"error":what}. Main thread only; the built-in operations cannot be replaced.
  using Operation = std::function<nlohmann::json(const nlohmann::json& request)>;
  static void addOperation(const std::string& op, Operation handler);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kiv::platform::ui::headless
