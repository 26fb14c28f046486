// How the library reaches kivfpd: one connection per request, asynchronously through the library's
// I/O thread or blocking on the caller's thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/fileprovider.h"
#include "platform/fileprovider/protocol.h"

namespace kiv::platform::fileprovider::client {

// The daemon's answer: a result (JSON null when it has none) or an error. No daemon at the socket,
// or one of another user, gives Cocoa 4099; a daemon that closes the connection before its answer
// is complete gives Cocoa 4097.
struct Reply {
  wire::Json result;
  std::optional<Error> error;
};

// Sends the request from the library's I/O thread and hands the reply to `done` exactly once, on a
// completion thread of the library: never inside this call, never on the I/O thread. Completion
// threads are a pool that grows while every thread is busy, so a completion may block on another
// call of this library (a call made on a completion thread may complete on that thread once it is
// free again). A completion that throws ends the program with a report.
void callAsync(wire::Json request, std::function<void(Reply)> done);

// Sends the request and waits for the reply on the calling thread.
Reply call(const wire::Json& request);

// Stops the completion threads: see fileprovider::stopCompletions().
std::vector<std::string> stopCompletions();

}  // namespace kiv::platform::fileprovider::client
