// A Thrift server on our trusted transport, run on a thread of the test itself, for tests that
// play one side of a channel in-process against a stand-in peer.
#pragma once

#include <filesystem>
#include <memory>

#include "shared/IPC/serverthread.h"

namespace apache::thrift {
class TProcessor;
}

namespace kiv::thriftjson {

class InProcessServer {
 public:
  // Returns once the server listens on `socket`; throws when it cannot.
  InProcessServer(std::shared_ptr<apache::thrift::TProcessor> processor, const std::filesystem::path& socket);
  // Stops serving and waits for the serving thread.
  ~InProcessServer();
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

 private:
  ipc::ServerThread serving_;
};

}  // namespace kiv::thriftjson
