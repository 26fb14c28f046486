#include "shared/IPC/protocolkeeper.h"

#include <gtest/gtest.h>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <memory>
#include <vector>

namespace kiv::ipc {
namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TMemoryBuffer;

std::shared_ptr<TProtocol> newProtocol() {
  return std::make_shared<TBinaryProtocol>(std::make_shared<TMemoryBuffer>());
}

// The keeper frees a connection's protocols only when the library holds none of them and enough
// newer connections have come; a connection that lasts keeps its protocols, however many follow.
TEST(ProtocolKeeperTest, FreesOnlyEndedConnectionsOlderThanTheNewest) {
  ProtocolKeeper keeper(2);
  std::vector<std::weak_ptr<TProtocol>> seen;
  std::shared_ptr<TProtocol> lasting;  // the library's reference to the first connection
  for (int i = 0; i < 5; ++i) {
    auto input = newProtocol();
    auto output = i % 2 ? newProtocol() : input;  // some servers use one protocol both ways
    seen.push_back(input);
    if (i == 0) {
      lasting = input;
    }
    keeper.createContext(input, output);
  }
  EXPECT_FALSE(seen[0].expired()) << "a live connection's protocols were freed";
  EXPECT_TRUE(seen[1].expired());
  EXPECT_TRUE(seen[2].expired());
  EXPECT_FALSE(seen[3].expired()) << "one of the newest connections was freed";
  EXPECT_FALSE(seen[4].expired());

  lasting.reset();
  keeper.createContext(newProtocol(), newProtocol());
  EXPECT_TRUE(seen[0].expired()) << "an ended connection was kept";
}

}  // namespace
}  // namespace kiv::ipc
