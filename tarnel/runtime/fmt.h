// Short texts of byte counts and nodes for the engine's log records (the IPC records have
// theirs in fmtthrift.h). Stateless; any thread may call them.
#pragma once

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <string>
#include <type_traits>

#include "tarnel/runtime/inodeid.h"

namespace kiv::fmt {

// "1536 [1.500KB]": the count, then its size in the largest unit (TB, GB, MB, KB) that fits;
// below 1024 the count alone. A negative count takes the unit of its magnitude:
// "-1536 [-1.500KB]".
std::string prettySize(std::uint64_t bytes);
std::string prettySize(std::int64_t bytes);

// Any other integer type picks the form of its signedness instead of being ambiguous.
template <class T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)std::string prettySize(T bytes) {
  if constexpr (std::is_signed_v<T>) {
    return prettySize(static_cast<std::int64_t>(bytes));
  } else {
    return prettySize(static_cast<std::uint64_t>(bytes));
  }
}

// The text of fmt::log(node) (tarnel/model/filetree/fsnode/fmtnode.h) from the node's inode id and path
// inside the drive.
std::string nodeLogText(InodeId inodeId, const boost::filesystem::path& localPath);

// An identity from a peer, safe for one log line: bytes 32 to 126 as they are, every other byte
// as "\x" and its value in lower-case hexadecimal without padding ("\n" becomes "\xa").
std::string printableAscii(const std::string& text);

}  // namespace kiv::fmt
