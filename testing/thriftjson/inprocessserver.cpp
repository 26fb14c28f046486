/*
 * Builds a peer server from the given processor and socket path and hands it to a serving-thread
 * member, so that serving lasts as long as the object.
 */
#include "testing/thriftjson/inprocessserver.h"

#include <thrift/server/TThreadedServer.h>

#include "testing/thriftjson/peerserver.h"

namespace kiv::thriftjson {

InProcessServer::InProcessServer(std::shared_ptr<apache::thrift::TProcessor> processor,
                                 const std::filesystem::path& socket)
    // Refusals go to our log.
    : serving_(makePeerServer(std::move(processor), createPeerServerSocket(socket.string(), nullptr)),
               "InProcessServer") {}

InProcessServer::~InProcessServer() = default;

}  // namespace kiv::thriftjson
