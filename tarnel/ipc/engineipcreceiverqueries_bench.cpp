// Measures `getAllSyncableChildItemMetadatasByParentInode` of a folder with many children over the
// real SyncToTarnel channel (EngineIpcManager, the receiver wrapper, the File Provider receiver
// over the real file tree, content cache and tarnelfs.db) against the raw limit of the same
// answer: a plain Unix-domain socket whose server sends the Thrift binary encoding of the same
// records, which the client decodes, in the same run. Prints both times and their ratio with the
// target (at most 1.5) for a folder of 100,000 and one of 1,000,000 children, whose answer passes
// the 64 MiB that a peer's message may hold.
//
//   engineipcreceiverqueries_bench [children, default 100000 then 1000000] [rounds, default 5]
#include <thrift/TConfiguration.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SyncToTarnel.h"
#include "shared/IPC/ipcbenchsupport.h"
#include "shared/IPC/ipctransport.h"
#include "shared/IPC/messagebuffer.h"
#include "shared/logging/logger.h"
#include "tarnel/fpe/cache/downloaderimpl.h"
#include "tarnel/ipc/engineipcmanager.h"
#include "tarnel/ipc/fpe/fpeengineipcreceivertestsupport.h"
#include "tarnel_constants.h"

namespace kiv {
namespace {

namespace bench = ipc::bench;
namespace fs = boost::filesystem;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;

std::string encode(const std::vector<NodeMetadata>& records) {
  auto buffer = std::make_shared<ipc::MessageBuffer>();
  ipc::MessageBufferProtocol protocol(buffer);
  protocol.writeListBegin(apache::thrift::protocol::T_STRUCT, static_cast<std::uint32_t>(records.size()));
  for (const NodeMetadata& record : records) {
    record.write(&protocol);
  }
  protocol.writeListEnd();
  return std::string(reinterpret_cast<const char*>(buffer->data()), buffer->size());
}

std::vector<NodeMetadata> decode(std::string& bytes) {
  // Thrift's default configuration would stop at 100 MB.
  auto config = std::make_shared<apache::thrift::TConfiguration>(ipc::kMaxEngineMessageBytes);
  auto buffer = std::make_shared<TMemoryBuffer>(reinterpret_cast<std::uint8_t*>(bytes.data()),
                                                static_cast<std::uint32_t>(bytes.size()),
                                                TMemoryBuffer::OBSERVE, config);
  TBinaryProtocol protocol(buffer);
  apache::thrift::protocol::TType type{};
  std::uint32_t size = 0;
  protocol.readListBegin(type, size);
  std::vector<NodeMetadata> records(size);
  for (NodeMetadata& record : records) {
    record.read(&protocol);
  }
  protocol.readListEnd();
  return records;
}

// The raw limit: each connection starts with a mode byte; 'r' is answered with the reply's
// length (8 bytes) and the encoded records, 'q' ends the server.
class RawReplyServer {
 public:
  RawReplyServer(const std::string& path, std::string reply)
      : path_(path),
        reply_(std::move(reply)),
        listener_(bench::detail::listenAt(path)),
        thread_([this] { serve(); }) {}
  ~RawReplyServer() {
    const int fd = bench::detail::connectTo(path_);
    bench::detail::writeAll(fd, "q", 1);
    ::close(fd);
    thread_.join();
    ::close(listener_);
  }
  RawReplyServer(const RawReplyServer&) = delete;
  RawReplyServer& operator=(const RawReplyServer&) = delete;

  // Asks, receives and decodes the records; connecting counts, as the channel's call is timed
  // over an open connection but its server has to frame and write the whole answer.
  double askSeconds(std::size_t& count) {
    return bench::seconds([&] {
      const int fd = bench::detail::connectTo(path_);
      bench::detail::writeAll(fd, "r", 1);
      std::uint64_t size = 0;
      readExactly(fd, reinterpret_cast<char*>(&size), sizeof(size));
      std::string bytes(size, '\0');
      readExactly(fd, bytes.data(), bytes.size());
      ::close(fd);
      count = decode(bytes).size();
    });
  }

 private:
  static void readExactly(int fd, char* data, std::size_t size) {
    for (std::size_t got = 0; got < size;) {
      const std::size_t read = bench::detail::readSome(fd, data + got, size - got);
      if (read == 0) {
        std::fprintf(stderr, "raw reply cut short\n");
        std::exit(1);
      }
      got += read;
    }
  }

  void serve() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      char mode = 0;
      bench::detail::readSome(fd, &mode, 1);
      if (mode != 'r') {
        ::close(fd);
        return;
      }
      const std::uint64_t size = reply_.size();
      bench::detail::writeAll(fd, reinterpret_cast<const char*>(&size), sizeof(size));
      bench::detail::writeAll(fd, reply_.data(), reply_.size());
      ::close(fd);
    }
  }

  std::string path_;
  std::string reply_;
  int listener_;
  std::thread thread_;
};

using Engine = test::SchedulingEngine;

constexpr double kTarget = 1.5;

// Best of `rounds` for a folder of `children`, raw and through the engine; false when an answer
// came short.
bool measure(std::size_t children, int rounds) {
  namespace fs = boost::filesystem;
  const fs::path root(bench::makeTempFolder("queriesbench").string());
  // The channel's sockets live in the home folder.
  ::setenv("HOME", root.c_str(), 1);

  double bestRaw = 1e300;
  double bestEngine = 1e300;
  std::size_t engineCount = 0;
  std::size_t rawCount = 0;
  std::size_t replyBytes = 0;
  {
    Engine engine(root);
    // The folder's children live in the tree and the cache, as after a listing; the query reads
    // nothing else.
    const FSFolderPtr folder = engine.receiverParts->addFolder("big");
    {
      CheckableMutexLock lock(engine.engineMutex);
      for (std::size_t i = 0; i < children; ++i) {
        const FSFilePtr file = engine.tree->addFile(folder, "file " + std::to_string(i) + ".txt", {});
        engine.cache->CoreCache::createCacheFile(*file, i);
      }
    }
    EngineIpcManager manager(engine.ipcSender, engine.engineParts->receiver, "Bench", engine.exitSignal,
                             engine.engineMutex);
    manager.startServer();

    // The sync application's side reads the engine's answers, which may pass a peer's limit.
    ipc::ClientChannel channel =
        ipc::createClient(EngineIpcManager::getFullPipeName("Bench", g_tarnel_constants.SyncToTarnelPipeName),
                          ipc::kConnectTimeoutMs, ipc::kEngineReadLimits);
    channel.transport->open();
    SyncToTarnelClient client(channel.protocol);

    std::string reply;
    {
      std::vector<NodeMetadata> answer;
      client.getAllSyncableChildItemMetadatasByParentInode(answer, folder->getInodeId().toIpc());
      reply = encode(answer);
    }
    replyBytes = reply.size();
    RawReplyServer raw((root / "raw.sock").string(), std::move(reply));

    for (int round = 0; round < rounds; ++round) {
      bestRaw = std::min(bestRaw, raw.askSeconds(rawCount));
      bestEngine = std::min(bestEngine, bench::seconds([&] {
                              std::vector<NodeMetadata> records;
                              client.getAllSyncableChildItemMetadatasByParentInode(
                                  records, folder->getInodeId().toIpc());
                              engineCount = records.size();
                            }));
    }
    channel.transport->close();
  }
  fs::remove_all(root);
  if (engineCount != children || rawCount != children) {
    std::fprintf(stderr, "expected %zu records, the engine answered %zu and the raw server %zu\n", children,
                 engineCount, rawCount);
    return false;
  }

  const double ratio = bestEngine / bestRaw;
  std::printf("%zu children (%zu bytes of records), best of %d rounds\n", children, replyBytes, rounds);
  std::printf("raw socket reply + decode:                      %8.1f ms\n", bestRaw * 1000);
  std::printf("getAllSyncableChildItemMetadatasByParentInode:  %8.1f ms\n", bestEngine * 1000);
  std::printf("ratio (engine / raw): %.3f (target <= %.1f: %s)\n", ratio, kTarget,
              ratio <= kTarget ? "met" : "not met");
  std::fflush(stdout);
  return true;
}

}  // namespace
}  // namespace kiv

int main(int argc, char** argv) {
  using namespace kiv;
  std::vector<std::size_t> sizes{100000, 1000000};
  if (argc > 1) {
    sizes = {std::strtoull(argv[1], nullptr, 10)};
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  logging::detail::setEnabledLevel(logging::Level::warning);
  for (const std::size_t children : sizes) {
    if (!measure(children, rounds)) {
      return 1;
    }
  }
  return 0;
}
