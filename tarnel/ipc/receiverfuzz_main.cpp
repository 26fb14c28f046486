// libFuzzer target for the engine's receivers: bytes as the sync application and the File
// Provider extension would send them, read through our message-bounded transport and limited
// binary protocol into the processors the engine serves them with (SyncToTarnelChunkProcessor
// over EngineIpcReceiverWrapper, the generated FileProviderExtensionToTarnel processor over
// FpeIpcReceiverWrapper), whose handlers are the real receivers over a real tarnelfs.db, content
// cache and file tree. Any crash, sanitizer report, hang or escape of an exception other than
// Thrift's own is a finding.
//
// An input is a run of connections, each a selector byte (even: the sync application's
// SyncToTarnel, odd: the extension's FileProviderExtensionToTarnel), a little-endian 16-bit length
// and that many bytes of calls. Every input gets a fresh engine in a fresh folder, with the same
// small tree: folders "docs" (listed) and "docs/deep" (not listed), files "a.txt" (its contents
// cached) and "docs/b.bin", so that inode numbers and download request ids repeat from input to
// input. Paths that reach the disk (the extension's temporary folder and content paths, copy and
// zip destinations) are kept inside the engine's folder: a path that begins with "/fuzzroot" is
// taken below it, any other is replaced by a path below it.
//
// Clang only, and not part of CI's build:
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//     -DKIV_BUILD_FUZZERS=ON -DKIV_BUILD_BENCHMARKS=OFF \
//     -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined"
//   ninja -C build-fuzz receiver_fuzz
//   KIV_FUZZ_WRITE_SEEDS=corpus build-fuzz/tarnel/receiver_fuzz   # writes the seed calls, exits
//   build-fuzz/tarnel/receiver_fuzz -max_len=16384 -timeout=10 -entropic=0 -jobs=4 -workers=4 corpus
// TMPDIR on a tmpfs (each input's engine lives in a folder of its own) roughly doubles the speed.
// A handler that lets an exception of a kind it does not expect reach the channel is printed once
// per process, to standard error or, with KIV_FUZZ_REPORT=<file> (for -fork, which drops the
// jobs' output), appended to that file.
#include <thrift/Thrift.h>
#include <thrift/transport/TBufferTransports.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FileProviderExtensionToTarnel.h"
#include "SyncToTarnel.h"
#include "shared/IPC/ipctransport.h"
#include "shared/IPC/messageboundedtransport.h"
#include "shared/logging/logcapture.h"
#include "tarnel/ipc/engineipcreceiverwrapper.h"
#include "tarnel/ipc/fpe/fpeengineipcreceivertestsupport.h"
#include "tarnel/ipc/fpe/fpeipcreceiverwrapper.h"
#include "tarnel/ipc/fpe/fpepeertestsupport.h"
#include "tarnel/ipc/synctotarnelprocessor.h"
#include "tarnel/model/filetree/filetree.h"
#include "testing/support/testsupport.h"

namespace kiv {
namespace {

namespace fs = boost::filesystem;
using apache::thrift::transport::TMemoryBuffer;

// Stands in the inputs for the engine's folder, whose real path differs from input to input and so
// cannot be written into a seed.
constexpr const char* kPeerRoot = "/fuzzroot";

// A peer's path, kept below `root`.
std::string confined(const fs::path& root, const std::string& path) {
  // With the prefix, the rest of the path is kept: "/fuzzroot/tmp/content" becomes `root` +
  // "/tmp/content". Without it the peer's text is dropped altogether: "/etc" becomes `root` +
  // "/outside".
  const std::string prefix = kPeerRoot;
  std::string rest;
  if (path.compare(0, prefix.size(), prefix) == 0) {
    rest = path.substr(prefix.size());
  } else {
    rest = "/outside";
  }
  const fs::path candidate = (root.string() + rest);
  for (const fs::path& part : candidate.lexically_normal()) {
    if (part == "..") {
      return (root / "outside").string();
    }
  }
  return candidate.string();
}

// Stands between the processor and the engine's own wrapper. It rewrites the destination paths of
// the copy calls and leaves the other calls to the base, so the code under test still does the
// translation of failures.
class ConfinedSyncWrapper : public EngineIpcReceiverWrapper {
 public:
  ConfinedSyncWrapper(std::shared_ptr<SyncToTarnelHandler> receiver, fs::path root)
      : EngineIpcReceiverWrapper(std::move(receiver)), root_(std::move(root)) {}
  void copyFile(NodeMetadata& _return, const int64_t fileInodeId, const std::string& destSysPath) override {
    // The call is qualified with the base class; without that it would come back to this override
    // and recurse without end.
    EngineIpcReceiverWrapper::copyFile(_return, fileInodeId, confined(root_, destSysPath));
  }
  void copyFileToTempStorage(FileCopyResult& _return, const int64_t fileInodeId,
                             const std::string& fallbackDestSysPath) override {
    EngineIpcReceiverWrapper::copyFileToTempStorage(_return, fileInodeId,
                                                    confined(root_, fallbackDestSysPath));
  }

 private:
  fs::path root_;
};

// The same for the extension's calls: it rewrites the temporary folder, the content paths and the
// zip paths. A new call that carries a disk path needs an override here, or the fuzzer's bytes
// would choose where on the machine the engine works.
class ConfinedFpeWrapper : public FpeIpcReceiverWrapper {
 public:
  ConfinedFpeWrapper(std::shared_ptr<FileProviderExtensionToTarnelIf> receiver, ExitSignal& exitSignal,
                     fs::path root)
      : FpeIpcReceiverWrapper(std::move(receiver), exitSignal), root_(std::move(root)) {}
  void fpeReady(const FpeReadyParams& readyParams) override {
    // The parameter is const, so the change is made in a copy.
    FpeReadyParams params = readyParams;
    // Only a field that the peer sent is rewritten. Filling in an absent one would hide the case
    // in which the extension gives no temporary folder.
    if (params.__isset.tempStorageDir) {
      params.tempStorageDir = confined(root_, params.tempStorageDir);
    }
    FpeIpcReceiverWrapper::fpeReady(params);
  }
  int64_t itemCreated(const FpeNodeMetadata& fpeNodeMetadata) override {
    return FpeIpcReceiverWrapper::itemCreated(confinedContent(fpeNodeMetadata));
  }
  void itemModified(const FpeNodeMetadata& fpeNodeMetadata) override {
    FpeIpcReceiverWrapper::itemModified(confinedContent(fpeNodeMetadata));
  }
  int64_t zipFolderContents(const std::string& contentPath, const std::string& pathToZip) override {
    // The two paths are rewritten independently, so one may keep its tail below the engine's
    // folder while the other falls back to "/outside".
    return FpeIpcReceiverWrapper::zipFolderContents(confined(root_, contentPath), confined(root_, pathToZip));
  }
  int64_t unzipPackage(const std::string& contentPath, const std::string& pathToUnzip) override {
    return FpeIpcReceiverWrapper::unzipPackage(confined(root_, contentPath), confined(root_, pathToUnzip));
  }

 private:
  // Shared by itemCreated and itemModified. A record without a content path stays without one, so
  // the handlers still meet that case.
  FpeNodeMetadata confinedContent(const FpeNodeMetadata& metadata) const {
    FpeNodeMetadata copy = metadata;
    if (copy.__isset.contentPath) {
      copy.contentPath = confined(root_, copy.contentPath);
    }
    return copy;
  }
  fs::path root_;
};

// What lives for the whole run: HOME and the application-group container.
struct Process {
  test::ExtensionContainer container;
  // Parent of the "run-N" folders, one of which is made for each input.
  test::TempDir roots;
  // One factory serves both the engine's side and the seed writer, so seeds are encoded in the
  // protocol that `serve` decodes.
  std::shared_ptr<apache::thrift::protocol::TProtocolFactory> protocols = ipc::createProtocolFactory();
};

// Built on the first call, which LLVMFuzzerInitialize makes before any input. The object is never
// deleted, so the reference stays valid until the process ends, even while other static objects
// are being destroyed.
Process& process() {
  static Process* const instance = new Process();
  return *instance;
}

// One input's engine with its seeded tree and its two processors.
struct Engine {
  // Builds the tree in a fixed order, with "docs" before the two nodes placed in it. The order is
  // part of the corpus format: inputs name nodes by inode number, so adding, removing or
  // reordering nodes here can make saved inputs point at other nodes.
  explicit Engine(const fs::path& folder) : root(folder), engine(folder) {
    test::FpeIpcReceiverParts& parts = *engine.receiverParts;
    fs::create_directories(root / "tmp");
    docs = parts.addFolder("docs");
    deep = parts.addFolder("deep", docs, false);
    a = parts.addFile("a.txt");
    b = parts.addFile("b.bin", docs);
    // Gives "a.txt" 12 bytes of cached contents that count as not yet uploaded. "b.bin" gets none,
    // which is why the download seed asks for that file.
    test::writeDirtyContents(*engine.cache, engine.engineMutex, a, "hello, world");
    {
      // As after the extension's first full report of what the system holds: calls that wait for
      // the cache to be ready go on at once.
      CheckableMutexLock lock(engine.engineMutex);
      engine.cache->updateMaterializedItemsTracker({}, {}, true);
    }
    {
      // The block closes the stream, so the 12 bytes are on disk before a call can read them.
      // Seeds reach the file as "/fuzzroot/tmp/content".
      std::ofstream content((root / "tmp" / "content").string());
      content << "new contents";
    }
    // Both processors serve the receivers of the same engine, so a call on one channel can change
    // what the other channel sees, as when the extension asks for a download and the sync
    // application delivers it.
    syncProcessor = std::make_shared<SyncToTarnelChunkProcessor>(
        std::make_shared<ConfinedSyncWrapper>(engine.engineParts->receiver, root), &engine.ipcSender);
    fpeProcessor = std::make_shared<FileProviderExtensionToTarnelProcessor>(
        std::make_shared<ConfinedFpeWrapper>(parts.receiver, engine.exitSignal, root));
  }
  // The processors were handed `engine.ipcSender` and `engine.exitSignal`, which belong to
  // `engine`, so they are released before it is destroyed.
  ~Engine() {
    syncProcessor.reset();
    fpeProcessor.reset();
  }

  // Serves one connection's bytes as the engine's server thread would.
  void serve(bool fromExtension, const std::uint8_t* data, std::size_t size) {
    // OBSERVE makes the buffer read `data` in place without copying or owning it, so the bytes
    // must stay valid until this method returns. The const_cast only satisfies the constructor's
    // parameter type. The narrowing loses nothing, because the 16-bit length of a connection keeps
    // `size` at 65535 or less.
    auto incoming = std::make_shared<TMemoryBuffer>(const_cast<std::uint8_t*>(data),
                                                    static_cast<std::uint32_t>(size), TMemoryBuffer::OBSERVE);
    // Wrapped around the raw bytes so that the limits of the transport are exercised too, not just
    // the handlers.
    auto input = std::make_shared<ipc::MessageBoundedTransport>(incoming, ipc::kBufferBytes,
                                                                ipc::createConfiguration());
    // Collects the replies, which nobody reads.
    auto output = std::make_shared<TMemoryBuffer>();
    auto inputProtocol = process().protocols->getProtocol(input);
    auto outputProtocol = process().protocols->getProtocol(output);
    apache::thrift::TProcessor& processor =
        fromExtension ? static_cast<apache::thrift::TProcessor&>(*fpeProcessor) : *syncProcessor;
    try {
      // One pass serves one call. The connection ends when `process` returns false or when reading
      // fails, for instance because the bytes run out. Dropping the reply after each call keeps a
      // long connection from piling up output.
      while (processor.process(inputProtocol, outputProtocol, nullptr)) {
        output->resetBuffer();
      }
    } catch (const apache::thrift::TException&) {
      // The connection would end here, which is the expected outcome of most inputs.
    }
    // The sync processor serves the later connections of the input as well, so it has to be told
    // where one stops. This comes after the catch clause, so a connection cut short by malformed
    // bytes is ended in the same way.
    if (!fromExtension) {
      syncProcessor->connectionEnded();
    }
  }

  fs::path root;
  // Declared before the nodes and the processors. Members are destroyed in reverse order, so those
  // go first and the engine after them.
  test::SchedulingEngine engine;
  // The nodes are kept so that writeSeeds can ask for their inode numbers.
  FSFolderPtr docs;
  FSFolderPtr deep;
  FSFilePtr a;
  FSFilePtr b;
  std::shared_ptr<SyncToTarnelChunkProcessor> syncProcessor;
  std::shared_ptr<FileProviderExtensionToTarnelProcessor> fpeProcessor;
};

// The number by which a peer names the node in its calls.
std::int64_t ipcId(const FSNodePtr& node) {
  return node->getInodeId().toIpc();
}

// The calls of one connection, as a generated client writes them.
template <typename Client>
std::string calls(const std::function<void(Client&)>& write) {
  // The send_ half of a generated call only writes the request and does not wait for an answer, so
  // many calls can be strung together in one buffer with no server behind it. Callers have to name
  // Client, since it cannot be deduced from a lambda.
  auto buffer = std::make_shared<TMemoryBuffer>();
  Client client(process().protocols->getProtocol(buffer));
  write(client);
  return buffer->getBufferAsString();
}

// Appends one connection in the layout that LLVMFuzzerTestOneInput reads; the two must change
// together. For the extension, 300 bytes of calls (0x012c) give the header bytes 1, 0x2c, 0x01,
// then the calls.
void addConnection(std::string& input, bool fromExtension, const std::string& bytes) {
  // The length field has 16 bits, so a longer run is cut at 65535 bytes, possibly in the middle of
  // a call.
  const std::size_t size = bytes.size() > 0xffff ? 0xffff : bytes.size();
  input += static_cast<char>(fromExtension ? 1 : 0);
  input += static_cast<char>(size & 0xff);
  input += static_cast<char>(size >> 8);
  input.append(bytes, 0, size);
}

// A record with fixed timestamps, so that seeds come out the same from run to run. `vpath` is "/"
// plus the name, whatever the parent. Values are taken unchecked, because seeds pass negative
// sizes and odd names on purpose.
NodeMetadata nodeMetadata(const std::string& name, std::int64_t inode, std::int64_t parent, std::int64_t size,
                          ItemType::type type) {
  NodeMetadata m;
  m.name = name;
  m.vpath = "/" + name;
  m.type = type;
  m.inodeId = inode;
  m.parentId = parent;
  m.size = size;
  m.createdAtTimestamp = 1700000000;
  m.modifiedAtTimestamp = 1700000000;
  m.isLocked = false;
  return m;
}

// The __set_ methods also mark an optional field as present; a plain assignment would leave it out
// of the encoded record. `inodeId` has no such mark and is simply assigned. The type is FILE until
// a caller sets another.
FpeNodeMetadata fpeNodeMetadata(std::int64_t inode, const std::string& name, std::int64_t parent,
                                std::int64_t size, const std::string& contentPath) {
  FpeNodeMetadata m;
  m.inodeId = inode;
  m.__set_type(ItemType::FILE);
  m.__set_name(name);
  m.__set_parentId(parent);
  m.__set_size(size);
  m.__set_createdAtTimestamp(1700000000);
  m.__set_modifiedAtTimestamp(1700000000);
  // An empty path means that the field is absent, which is a different case from a present but
  // empty one.
  if (!contentPath.empty()) {
    m.__set_contentPath(contentPath);
  }
  return m;
}

// Writes the seed inputs into `folder`.
void writeSeeds(const fs::path& folder) {
  // Encodes the calls without serving them. The engine built here is only asked for its inode
  // numbers, which hold for later inputs because their engines build the same tree in the same
  // order.
  fs::create_directories(folder);
  test::TempDir scratch;
  Engine engine(fs::path(scratch.path().string()) / "seed");
  const std::int64_t root = FileTree::getRootFolderInodeId().toIpc();
  const std::int64_t docs = ipcId(engine.docs);
  const std::int64_t deep = ipcId(engine.deep);
  const std::int64_t a = ipcId(engine.a);
  const std::int64_t b = ipcId(engine.b);
  // Used both as an inode and as a request id that the engine is not expected to know.
  const std::int64_t unknown = 987654321;
  // Nine bytes, with the length given because the sixth is zero and would end the string early.
  // They combine a slash, "..", a zero byte and bytes that are not valid UTF-8: 0xff never occurs
  // there, and 0xc3 must not be followed by 0x28.
  const std::string odd("\xff\xfe/..\0x\xc3\x28", 9);
  // Put in front of the extension's calls. The folder it names becomes the engine's own "tmp",
  // where the constructor left the file "content".
  const std::string ready = calls<FileProviderExtensionToTarnelClient>([](auto& c) {
    FpeReadyParams params;
    params.identifier = "domain";
    params.__set_tempStorageDir(std::string(kPeerRoot) + "/tmp");
    c.send_fpeReady(params);
  });
  // The sync application's first call: the engine refuses creations before it.
  const std::string engineReady = calls<SyncToTarnelClient>([](auto& c) {
    AppInfo info;
    info.userName = "user";
    c.send_engineReady(info);
  });
  // Each entry is an input of its own and so meets a fresh engine; within an entry, later
  // connections see what the earlier ones did.
  std::vector<std::string> seeds;

  // Lookups of known, unknown, negative and huge inodes and of odd names.
  {
    // This connection goes without `engineReady`, so the lookups are answered in the state before
    // the sync application has reported itself.
    std::string input;
    addConnection(
        input, false, calls<SyncToTarnelClient>([&](auto& c) {
          for (const std::int64_t id : {root, docs, deep, a, b, unknown, std::int64_t{-1}, INT64_MAX}) {
            c.send_getItemMetadataByInode(id);
            c.send_getPathByInode(id);
            c.send_getAncestorInodesByInode(id);
            c.send_getAllSyncableChildItemMetadatasByParentInode(id);
            c.send_getFileId(id);
            c.send_getMarkForOffline(id);
          }
          c.send_getItemMetadataByParentInodeAndName(root, "a.txt");
          c.send_getItemMetadataByParentInodeAndName(docs, odd);
          c.send_getItemMetadataByPath("/docs/b.bin");
          c.send_getItemMetadataByPath(odd);
          // The lists mix known and unknown inodes, so that one bad entry has to be dealt with
          // beside good ones.
          c.send_getDirectHiddenStates({a, b, unknown, -5});
          c.send_getAllHiddenDescendants({root, docs, unknown});
        }));
    seeds.push_back(input);
  }
  // The extension's download of a file, its chunks (in order, past the end, at negative and huge
  // offsets), its completion twice and chunks after it, and chunks of unknown requests.
  {
    std::string input;
    // The extension's connection has to come first: its fetch of "b.bin" asks for the download to
    // which the chunks in the next connection are addressed, as request 0.
    addConnection(input, true, ready + calls<FileProviderExtensionToTarnelClient>([&](auto& c) {
                                 c.send_getItem(b);
                                 c.send_getItemByParentAndName(docs, "b.bin");
                                 c.send_fetchItemContentsAsync(b);
                                 c.send_fetchItemContentsAsync(unknown);
                               }));
    addConnection(input, false, engineReady + calls<SyncToTarnelClient>([&](auto& c) {
                                  c.send_reportDownloadStarting(0);
                                  // Ten bytes at offset 0, so the six bytes at offset 10 that
                                  // follow continue without a gap and bring the file to 16.
                                  c.send_sendFileData(0, "0123456789", 0);
                                  c.send_sendFileDataAsync(0, "abcdef", 10);
                                  c.send_sendFileData(0, "zz", -4);
                                  // Two bytes at INT64_MAX - 1 would end at INT64_MAX + 1, so
                                  // offset plus length does not fit a signed 64-bit number.
                                  c.send_sendFileData(0, "zz", INT64_MAX - 1);
                                  c.send_reportDownloadComplete(0, "checksum");
                                  // The second completion and the chunk after it arrive for a
                                  // request that has already been reported as complete.
                                  c.send_reportDownloadComplete(0, "checksum");
                                  c.send_sendFileData(0, "late", 0);
                                  c.send_sendFileDataAsync(unknown, "x", 0);
                                  c.send_sendFileData(-1, "x", 0);
                                  DownloadError error;
                                  error.requestId = 1;
                                  error.reason = DownloadErrorReason::type(1);
                                  error.shouldRemoveRequestId = true;
                                  // The same error is sent twice; the first report asks for the
                                  // request id to be removed, so the second may find nothing under
                                  // it.
                                  c.send_reportDownloadError(error);
                                  c.send_reportDownloadError(error);
                                }));
    seeds.push_back(input);
  }
  // Changes from the sync application: creations, edits, moves, deletions with odd names and sizes.
  {
    // The order matters: the deletions come last, since the edits, moves and copies before them
    // need nodes that still exist.
    std::string input;
    addConnection(input, false,
                  engineReady + calls<SyncToTarnelClient>([&](auto& c) {
                    c.send_createItem(nodeMetadata("new.txt", 0, root, 12, ItemType::FILE), root);
                    c.send_createItem(nodeMetadata(odd, 0, docs, -1, ItemType::FILE), docs);
                    // The record names "deep" as the parent while the call's own argument names an
                    // unknown folder, so the two disagree.
                    c.send_createItem(nodeMetadata("folder", 0, deep, 0, ItemType::FOLDER), unknown);
                    c.send_createItemCommitted(unknown);
                    c.send_editItem(a, nodeMetadata("a.txt", a, root, INT64_MAX, ItemType::FILE));
                    // The folder "docs" is edited with a file's type and with the name that
                    // "a.txt" already has in the same folder.
                    c.send_editItem(docs, nodeMetadata("a.txt", docs, root, 0, ItemType::FILE));
                    c.send_moveItem(a, docs, root, "a2.txt", "a.txt");
                    // Moves "docs" into "deep", which lies inside "docs", and so asks for a cycle
                    // in the tree.
                    c.send_moveItem(docs, deep, root, "docs", "docs");
                    // The new name holds a slash, which a single name in the tree may not have.
                    c.send_moveItem(b, root, docs, "x/y", "b.bin");
                    c.send_setItemMutability(b, false);
                    c.send_writeHiddenState(b, true);
                    c.send_setMarkForOffline(docs, true);
                    c.send_setBackgroundDownloadRequired(a, true);
                    c.send_pruneItem(deep, -1, docs);
                    c.send_detachFolder(deep);
                    c.send_clearCache(a);
                    c.send_copyFile(a, std::string(kPeerRoot) + "/copy");
                    c.send_copyFileToTempStorage(a, std::string(kPeerRoot) + "/staged");
                    c.send_moveItemToConflictCopy(a, root, "a.txt");
                    c.send_copyFileToConflictCopy(a);
                    c.send_readOnlyEditRecovery(a, nodeMetadata("a.txt", a, root, 1, ItemType::FILE),
                                                " (copy)");
                    c.send_forbiddenMoveRecovery(b, root, docs, "b.bin", "b.bin", " (moved)");
                    c.send_resolveOrReserveInodeForKivId("kiv-id", ItemType::FILE);
                    c.send_deleteItem(b);
                    c.send_deleteItem(docs);
                    // The root folder has no parent, so its deletion is a case apart from the two
                    // before it.
                    c.send_deleteItem(root);
                  }));
    seeds.push_back(input);
  }
  // Uploads, fetches, events and switches from the sync application.
  {
    // These calls mostly report on work that this engine never started, such as uploads, folder
    // fetches and zip requests, so the handlers have to cope with ids they did not hand out.
    std::string input;
    addConnection(input, false, engineReady + calls<SyncToTarnelClient>([&](auto& c) {
                                  c.send_reportUploadStarting(7, a);
                                  c.send_reportUploadProgress(a, -100);
                                  c.send_reportUploadSucceeded(7, a);
                                  // Repeats the success of upload 7, whose first report may
                                  // already have closed it.
                                  c.send_reportUploadSucceeded(7, a);
                                  c.send_reportFolderFetched(deep);
                                  FolderFetchError fetchError;
                                  fetchError.folderInodeId = unknown;
                                  c.send_reportFolderFetchError(fetchError);
                                  // The ids run from -1 to INT64_MAX, so a handler that uses one
                                  // as an index or adds to it meets both ends.
                                  c.send_reportFileLevelEventsCompleted({1, -1, INT64_MAX});
                                  c.send_reportFileLevelEventSuccessfullyCompleted({2});
                                  c.send_reportFlesProcessed(-1);
                                  c.send_checkForMFOContent(docs);
                                  c.send_eagerlyCacheIfNecessary(a, "cookie");
                                  c.send_retryDownloadForItem(b, DownloadReason::type(0));
                                  c.send_reportUnprocessedMovesAndRenames({a, unknown});
                                  c.send_zipFolderContentsResponse(3, ZipUnzipErrorReason::type(0), "hash");
                                  c.send_unzipPackageResponse(4, ZipUnzipErrorReason::type(0));
                                  c.send_itemIconStatusChanged("/a.txt", SyncIconOverlay::type(1),
                                                               ProblemItemReason::type(0));
                                  c.send_collabStateChanged(a);
                                  c.send_sendItemState(a, {SyncIconOverlay::type(1)});
                                  c.send_sendDeleteApprovalResponse(docs, DeleteFolderApproval::type(0));
                                  c.send_claimKnownFolders(docs);
                                  c.send_releaseKnownFolders();
                                  c.send_enableMarkForOffline(true);
                                  c.send_enableHideUnhide(true);
                                  c.send_sendUserBlockedProcess("process");
                                  c.send_sendServerBlockedProcesses({"one", ""});
                                  c.send_getOpenFileHandles();
                                  c.send_maybeDoShellNotification(a);
                                }));
    seeds.push_back(input);
  }
  // Changes and enumerations from the extension.
  {
    std::string input;
    addConnection(input, true, ready + calls<FileProviderExtensionToTarnelClient>([&](auto& c) {
                                 // The size 12 agrees with the 12 bytes of "new contents" in the
                                 // file, so this is the well-formed creation; the next one has an
                                 // odd name, an unknown parent and size -1.
                                 c.send_itemCreated(fpeNodeMetadata(0, "made.txt", docs, 12,
                                                                    std::string(kPeerRoot) + "/tmp/content"));
                                 // When the input is served, ConfinedFpeWrapper replaces this path
                                 // by the engine's folder plus "/outside" before the handler sees
                                 // it.
                                 c.send_itemCreated(fpeNodeMetadata(0, odd, unknown, -1, "/etc/passwd"));
                                 c.send_itemModified(fpeNodeMetadata(a, "a.txt", root, INT64_MAX, ""));
                                 c.send_itemDeleted(b, false);
                                 c.send_itemDeleted(docs, true);
                                 EnumerationRequest request;
                                 request.folderInodeId = root;
                                 // A marker below zero and the largest page size test the paging
                                 // arithmetic at its ends; the change request further down asks
                                 // for batches of size 0.
                                 request.pageMarker = -1;
                                 request.suggestedPageSize = INT64_MAX;
                                 request.enumeratorIdentifier = "e";
                                 c.send_enumerateFolderItemsAsync(request);
                                 c.send_enumerateWorkingSetItemsAsync(request);
                                 ChangeEnumerationRequest changes;
                                 changes.folderInodeId = docs;
                                 changes.syncAnchor = INT64_MAX;
                                 changes.suggestedBatchSize = 0;
                                 changes.enumeratorIdentifier = "e";
                                 c.send_enumerateFolderChangesAsync(changes);
                                 c.send_enumerateWorkingSetChangesAsync(changes);
                                 c.send_registerEnumerator("e", docs);
                                 // The enumerator "e" was registered for "docs", so here the
                                 // identifier is known and the folder does not fit it.
                                 c.send_unregisterEnumerator("e", unknown);
                                 c.send_getItemSyncAnchor(unknown);
                                 c.send_getWorkingSetSyncAnchor();
                                 c.send_updateMaterializedSet({a, unknown}, {b}, false);
                                 c.send_cancelDownload(a);
                                 c.send_getReservedInodeLookup(unknown);
                                 c.send_setPreference(odd, true);
                                 c.send_getPreference(odd, false);
                                 c.send_zipFolderContents(std::string(kPeerRoot) + "/tmp/z", "/etc");
                                 c.send_importDidFinish();
                                 c.send_getUnsyncedKnownFolderItems();
                               }));
    seeds.push_back(input);
  }

  // Times and sizes at the ends of their range, from both peers.
  {
    std::string input;
    addConnection(input, false, engineReady + calls<SyncToTarnelClient>([&](auto& c) {
                                  // The value serves as size, as both timestamps and as part of
                                  // the name, so the rounds create differently named files, for
                                  // example "t-1".
                                  for (const std::int64_t time : {INT64_MAX, INT64_MIN, std::int64_t{-1}}) {
                                    NodeMetadata m = nodeMetadata("t" + std::to_string(time), 0, root, time,
                                                                  ItemType::FILE);
                                    m.createdAtTimestamp = time;
                                    m.modifiedAtTimestamp = time;
                                    c.send_createItem(m, root);
                                    // The record just sent for the creation is turned into an edit
                                    // of "a.txt", which keeps its extreme size and times.
                                    m.inodeId = a;
                                    m.name = "a.txt";
                                    c.send_editItem(a, m);
                                    c.send_pruneItem(deep, time, docs);
                                    c.send_reportUploadProgress(a, time);
                                  }
                                }));
    addConnection(input, true, ready + calls<FileProviderExtensionToTarnelClient>([&](auto& c) {
                                 for (const std::int64_t time : {INT64_MAX, INT64_MIN}) {
                                   // The name "f" is the same in both rounds, so the second
                                   // creation may meet the folder left by the first.
                                   FpeNodeMetadata m = fpeNodeMetadata(0, "f", root, time, "");
                                   m.__set_createdAtTimestamp(time);
                                   m.__set_modifiedAtTimestamp(time);
                                   m.__set_type(ItemType::FOLDER);
                                   c.send_itemCreated(m);
                                   m.inodeId = a;
                                   // The type goes back to FILE because the record now describes
                                   // "a.txt"; the versions are set only here, for the
                                   // modification.
                                   m.__set_type(ItemType::FILE);
                                   m.__set_contentVersion(time);
                                   m.__set_metadataVersion(time);
                                   c.send_itemModified(m);
                                   c.send_sendTimeMetric(a, time, "m");
                                   c.send_sendEnumerationPageCountMetric(a, time);
                                 }
                               }));
    seeds.push_back(input);
  }

  // Enumeration values that no enumeration has, from both peers.
  {
    std::string input;
    addConnection(input, false,
                  engineReady + calls<SyncToTarnelClient>([&](auto& c) {
                    // The generated code reads an enumeration as a plain 32-bit number and casts
                    // it without a check, so values like these do reach the handlers. A switch or
                    // a name lookup without a case for them shows up here.
                    for (const int value : {-1, 77}) {
                      c.send_onlineStatus(OnlineStatus::type(value));
                      c.send_syncingStatus(SyncingStatus::type(value));
                      c.send_problemStatus(ProblemStatus::type(value));
                      c.send_createItem(
                          nodeMetadata("e" + std::to_string(value), 0, root, 1, ItemType::type(value)), root);
                      c.send_resolveOrReserveInodeForKivId("kiv", ItemType::type(value));
                      c.send_retryDownloadForItem(b, DownloadReason::type(value));
                      c.send_sendDeleteApprovalResponse(docs, DeleteFolderApproval::type(value));
                      c.send_sendItemState(a, {SyncIconOverlay::type(value)});
                      c.send_sendContextMenu(1, {CloudProviderContextMenuItem::type(value)});
                      c.send_setContextMenuFeatureEnabled(ContextMenuFeature::type(value), true);
                      c.send_zipFolderContentsResponse(1, ZipUnzipErrorReason::type(value), "");
                      c.send_itemIconStatusChanged("/a.txt", SyncIconOverlay::type(value),
                                                   ProblemItemReason::type(value));
                      DownloadError error;
                      error.requestId = 0;
                      error.reason = DownloadErrorReason::type(value);
                      error.shouldRemoveRequestId = false;
                      c.send_reportDownloadError(error);
                    }
                  }));
    addConnection(input, true,
                  ready + calls<FileProviderExtensionToTarnelClient>([&](auto& c) {
                    for (const int value : {-1, 77}) {
                      FpeNodeMetadata m = fpeNodeMetadata(0, "e" + std::to_string(value), root, 0, "");
                      // Overrides the type FILE that fpeNodeMetadata has set; the names "e-1" and
                      // "e77" keep the two rounds apart.
                      m.__set_type(ItemType::type(value));
                      c.send_itemCreated(m);
                      c.send_performFpeAction({a}, CloudProviderContextMenuItem::type(value));
                      c.send_getFpeInodeIDsForThumbnailError(ThumbnailStatusCode::type(value));
                      c.send_knownFolderRedirectionResult(KnownFolderRedirectionResultCode::type(value), "");
                    }
                  }));
    seeds.push_back(input);
  }

  // The extension's records with only what is required, and creations whose content is there.
  {
    std::string input;
    addConnection(
        input, true,
        ready + calls<FileProviderExtensionToTarnelClient>([&](auto& c) {
          // The ids cover the 0 that other seeds use for new items, a file, a folder, the root and
          // an unknown inode. They go to both creation and modification, so some calls do not fit
          // the state of the item.
          for (const std::int64_t id : {std::int64_t{0}, a, docs, root, unknown}) {
            // Only the inode is filled in, so a handler that reads another field without checking
            // its presence gets a default value, not the peer's.
            FpeNodeMetadata bare;
            bare.inodeId = id;
            c.send_itemCreated(bare);
            c.send_itemModified(bare);
            FpeNodeMetadata named = bare;
            named.__set_name("n");
            c.send_itemCreated(named);
            c.send_itemModified(named);
          }
          // A move and a rename in one change: "b.bin" in "docs" becomes "b2.bin" in the root,
          // with the old place given as well.
          FpeNodeMetadata moved = fpeNodeMetadata(b, "b2.bin", root, 0, "");
          moved.__set_oldParentId(docs);
          moved.__set_oldName("b.bin");
          c.send_itemModified(moved);
          // Places "docs" under "deep", its own child, which is the cycle of the earlier seed
          // asked for by the extension.
          FpeNodeMetadata looped = fpeNodeMetadata(docs, "docs", deep, 0, "");
          looped.__set_type(ItemType::FOLDER);
          looped.__set_oldParentId(root);
          c.send_itemModified(looped);
          // The sizes 3 here and 5 in the next call disagree with the 12 bytes in the file, so the
          // stated size and the real contents differ.
          c.send_itemCreated(fpeNodeMetadata(0, "c.txt", root, 3, std::string(kPeerRoot) + "/tmp/content"));
          c.send_itemModified(fpeNodeMetadata(a, "a.txt", root, 5, std::string(kPeerRoot) + "/tmp/content"));
          c.send_itemDeleted(root, true);
          c.send_itemDeleted(unknown, false);
        }));
    // The sync application connects after the extension's changes, so its listing of the root and
    // its reports on uploads and events meet whatever those changes left behind.
    addConnection(input, false, engineReady + calls<SyncToTarnelClient>([&](auto& c) {
                                  c.send_getAllSyncableChildItemMetadatasByParentInode(root);
                                  c.send_reportUploadStarting(0, a);
                                  c.send_reportUploadSucceeded(0, a);
                                  c.send_reportFileLevelEventsCompleted({0, 1, 2, 3});
                                }));
    seeds.push_back(input);
  }

  // Files are numbered by position, from seed-0 to seed-7, and an existing file of that name is
  // overwritten. Inserting a seed in the middle shifts the later numbers.
  int index = 0;
  for (const std::string& seed : seeds) {
    // Opened as binary because the calls hold arbitrary bytes, which a text mode could alter.
    std::ofstream out((folder / ("seed-" + std::to_string(index++))).string(), std::ios::binary);
    out.write(seed.data(), static_cast<std::streamsize>(seed.size()));
  }
  std::printf("wrote %d seeds to %s\n", index, folder.string().c_str());
}

}  // namespace
}  // namespace kiv

// libFuzzer calls this once before the first input. Creating the process-wide state here has HOME
// and the container in place before an engine starts.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kiv::process();
  if (const char* seeds = std::getenv("KIV_FUZZ_WRITE_SEEDS")) {
    kiv::test::LogCapture logs(kiv::logging::Level::warning);
    kiv::writeSeeds(seeds);
    // Ends the process, because returning would let libFuzzer start fuzzing after the seeds are
    // written.
    std::exit(0);
  }
  return 0;
}

// Runs one input in four steps: build an engine, serve the connections, tear the engine down, then
// search the captured log for failures that the peer would have seen only as an error.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  // Numbers the folders, so that an input does not start in one used before it.
  static std::uint64_t runs = 0;
  // Created outside the engine's block, so it also holds what is logged while the engine shuts
  // down, and is still readable afterwards.
  test::LogCapture logs(logging::Level::debug);
  const boost::filesystem::path folder =
      boost::filesystem::path(process().roots.path().string()) / ("run-" + std::to_string(runs++));
  {
    // The inner block destroys the engine, and with it its use of the database and cache files,
    // before the folder is removed below.
    Engine engine(folder);
    // A header takes three bytes, so one or two left over at the end are ignored. `at` grows by at
    // least three in each pass, even for a connection of length 0, so the loop ends.
    for (std::size_t at = 0; at + 3 <= size;) {
      // Only the lowest bit counts, so mutated selector bytes still choose a valid peer: 0x07 is
      // the extension, 0x40 the sync application.
      const bool fromExtension = (data[at] & 1) != 0;
      // Low byte first: 0x2c and 0x01 give 44 + 256 = 300.
      std::size_t length = data[at + 1] | (std::size_t{data[at + 2]} << 8);
      at += 3;
      // A length beyond the input is cut to what is left: 300 announced with 20 bytes remaining
      // serves 20. Mutated lengths therefore still lead to calls being run, and the read stays
      // inside `data`.
      if (length > size - at) {
        length = size - at;
      }
      engine.serve(fromExtension, data + at, length);
      at += length;
    }
  }
  boost::filesystem::remove_all(folder);
  // A handler that lets an exception of no kind it expects reach the channel: a fault to look at
  // even though the peer only receives an error. Each kind is printed once per process.
  static std::set<std::string> seen;
  for (const test::LogCapture::Record& record : logs.records()) {
    // Mapped failures are logged at info and are normal answers, so they are skipped. The file
    // names are those of the two translations; if one were renamed, its failures would no longer
    // be reported.
    if (record.level < logging::Level::error || (record.file != "ipcutils" && record.file != "fpeipcutils")) {
      continue;
    }
    // Starting the key at the exception's type leaves out text in front of it, such as where it
    // was thrown. Without that label the text is used from its beginning. The limit of 120
    // characters keeps most of the varying detail out, so that repeats fall together.
    const std::size_t type = record.text.find("Dynamic exception type");
    const std::string kind =
        record.function + ": " + record.text.substr(type == std::string::npos ? 0 : type, 120);
    // `second` is true only when the key was not yet in the set, which is what limits the output
    // to one report for each kind.
    if (seen.insert(kind).second) {
      // With -fork the jobs' output is dropped: KIV_FUZZ_REPORT names a file to append them to.
      const char* report = std::getenv("KIV_FUZZ_REPORT");
      // Opened for appending, so that several jobs can add to one file. If it cannot be opened,
      // the report goes to standard error instead.
      std::FILE* out = report != nullptr ? std::fopen(report, "a") : nullptr;
      std::fprintf(out != nullptr ? out : stderr, "UNEXPECTED EXCEPTION in %s\n%s\n", record.function.c_str(),
                   record.text.c_str());
      // Closes only a file opened here; standard error has to stay open for later reports.
      if (out != nullptr) {
        std::fclose(out);
      }
    }
  }
  // Zero leaves libFuzzer free to add the input to its corpus, also when an unexpected exception
  // was printed, so such a finding does not stop the run.
  return 0;
}
