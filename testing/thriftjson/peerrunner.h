// The common body of the stand-in peer programs: serves their services through logging
// processors, runs scripted calls to the other side, and stops cleanly on a signal.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace apache::thrift {
class TProcessor;
}

namespace kiv::thriftjson {

// Where a channel's socket lies: the user's home folder or the application-group container.
enum class SocketFolder { Home, GroupContainer };

struct ServedService {
  std::string service;
  SocketFolder folder;
  std::string pipe;
  std::function<std::shared_ptr<apache::thrift::TProcessor>()> makeProcessor;
};

struct CalledService {
  std::string service;
  SocketFolder folder;
  std::string pipe;
};

struct PeerSpec {
  std::string program;
  std::string summary;  // one line for --help
  std::vector<ServedService> served;
  std::vector<CalledService> called;
};

// The application group whose container holds the extension's sockets.
inline constexpr const char* kAppGroupId = "Q5RT8N2VXL.k";

// Parses the command line, runs until stopped and returns the exit status.
int runPeer(const PeerSpec& spec, int argc, char** argv);

}  // namespace kiv::thriftjson
