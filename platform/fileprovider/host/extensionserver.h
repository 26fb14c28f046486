// kivfpext's side of the link: reads kivfpd's requests and hands them to the extension object,
// each reply written once, in whatever order the extension finishes.
#pragma once

#include <memory>

#include "platform/fileprovider/extension.h"
#include "platform/fileprovider/host/hostofferings.h"

namespace kiv::platform::fileprovider::host {

// Exit codes of kivfpext.
namespace exitcode {
inline constexpr int kUsage = 64;
inline constexpr int kModuleNotLoaded = 65;
inline constexpr int kNoEntry = 66;
inline constexpr int kAbiMismatch = 67;
inline constexpr int kNoExtension = 68;
inline constexpr int kLinkRefused = 69;
}  // namespace exitcode

// Requests run on the global dispatch queue, several at once. A completion or an observer that
// the extension releases without finishing is answered kServerUnreachable. Enumerators are kept
// by number until invalidateEnumerator or the end of the link; a number it does not know is
// answered kNoSuchItem. Fetched contents count as downloads and the contents of created and
// modified items as uploads in `transfers`, when given.
class ExtensionServer {
 public:
  // `fd` is the connected link; the server does not close it.
  ExtensionServer(int fd, std::shared_ptr<ReplicatedExtension> extension,
                  std::shared_ptr<GlobalTransfers> transfers = nullptr);
  ~ExtensionServer();
  ExtensionServer(const ExtensionServer&) = delete;
  ExtensionServer& operator=(const ExtensionServer&) = delete;

  // Sends the ready message and serves until the link ends or breaks; then invalidates the
  // enumerators still kept and the extension, and returns.
  void serve();

  // What the server shares with the answers in flight (public for the helpers of its source).
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kiv::platform::fileprovider::host
