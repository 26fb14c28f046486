// The bounds every Thrift channel of ours reads with, so that a malformed or hostile stream costs one
// connection and a bounded amount of memory, never the process.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

namespace kiv::ipc {

// The largest string or binary field. The largest legitimate one is a chunk of downloaded file data
// (`sendFileData`/`sendFileDataAsync`); the sync application cuts downloads into chunks of a few MiB
// (our stand-in sends 1 MiB), so 16 MiB leaves it room to grow while one corrupt length can make a
// reader allocate no more than that.
inline constexpr std::int32_t kMaxStringBytes = 16 * 1024 * 1024;

// The largest list, set or map, in elements. The longest legitimate lists are inode lists spanning a
// whole drive (the materialized set, fetched folders, hidden descendants): a million items covers a
// very large drive, and a corrupt count cannot make a reader reserve more elements than that.
inline constexpr std::int32_t kMaxContainerElements = 1024 * 1024;

// The largest message, counted over every byte read between two message ends. Room for the largest
// chunk or a million-entry inode list with their envelopes; a stream that keeps going past it is not
// a message of ours.
inline constexpr std::int32_t kMaxMessageBytes = 64 * 1024 * 1024;

// The largest message the engine writes, and so what a reader of the engine's own messages
// accepts. The engine answers with what it holds: a folder's listing has a record per child, about
// 170 bytes each, so 64 MiB would cap a folder near 400,000 children. Thrift keeps message sizes in
// an int: 2 GiB less a byte holds about twelve million such records, more than the engine holds in
// memory; a listing past it is refused with an error rather than written. The engine's other
// answers that grow with the tree are inode lists, 8 bytes an item, far below it.
inline constexpr std::int32_t kMaxEngineMessageBytes = INT32_MAX;

// What a reader accepts in one message.
struct ReadLimits {
  std::int32_t maxMessageBytes;
  std::int32_t maxContainerElements;
  // What the elements of containers may take in memory once read, summed over the messages that the
  // readers of one server (or one client) hold at once: a message's share is kept until its reader
  // starts on the next message or ends. Zero: no such limit. An element is counted at what its
  // reader holds it in: a record at `recordElementBytes` (the largest record the channel carries in
  // a container), a string, list, set or map at the size of its holder, a number at 8 bytes, and a
  // map or set entry with its node. A record without fields is one byte on the wire, so without this
  // a message of a few MiB could make a reader build gigabytes of empty records.
  std::uint64_t maxElementMemory = 0;
  std::uint32_t recordElementBytes = 0;
};

// Every reader of a peer's messages: the engine reading its peers, and any channel whose writer is
// not known to be the engine.
inline constexpr ReadLimits kPeerReadLimits{kMaxMessageBytes, kMaxContainerElements};

// A reader of the engine's own messages (the sync application's client of the engine): a message
// up to kMaxEngineMessageBytes, a container of any count its message can hold (each element's
// smallest size is still checked against what is left of the message).
inline constexpr ReadLimits kEngineReadLimits{kMaxEngineMessageBytes, INT32_MAX};

// Our records nest a few levels deep (an event holding node records); 32 keeps the readers' and
// skip()'s recursion far from the stack's end.
inline constexpr std::int32_t kMaxRecursionDepth = 32;

// Read and write buffers of every buffered transport, both sides: large enough that a file-data chunk
// moves in a few system calls instead of thousands.
inline constexpr std::uint32_t kBufferBytes = 64 * 1024;

// The connections a server that runs a thread for each serves at once. A peer of ours keeps a client
// or two connected (and connects again after a restart of its own); without a limit, every
// connection a peer opened would cost a thread and its stack.
inline constexpr std::size_t kMaxPeerConnections = 16;

// How long a client waits for a connection to be accepted.
inline constexpr int kConnectTimeoutMs = 3000;

}  // namespace kiv::ipc
