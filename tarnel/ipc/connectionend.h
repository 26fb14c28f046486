// What a processor of the engine's servers may ask to hear: that a connection it served ended.
#pragma once

namespace kiv {

// A processor that finishes work of a connection after a call returned implements this; the
// engine's server (SimpleListeningServer) calls it on the serving thread once each connection
// has ended, before it serves the next one or returns.
class ConnectionEnd {
 public:
  virtual ~ConnectionEnd() = default;
  // Returns once the work of the connection that ended is done.
  virtual void connectionEnded() = 0;
};

}  // namespace kiv
