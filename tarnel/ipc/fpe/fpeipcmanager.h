// The engine's end of the channel with the File Provider extension: serves
// FileProviderExtensionToTarnel on ".<product>_FpeToTarnel" and hands the client of the
// extension's TarnelToFileProviderExtension on ".<product>_TarnelToFpe" to the FpeSender, both
// sockets in the application-group container.
#pragma once

#include <memory>
#include <string>

#include "tarnel/runtime/noncopyable.h"

namespace kiv {

class ExitSignal;
class FileProviderExtensionToTarnelIf;
class FpeSender;
class ThriftIpcManager;

// Construction makes the server socket listen (a stale socket is replaced) but serves nothing until
// startServer(); the client is not connected here: the sender connects when it first needs to.
// `exitSignal` must outlive the manager; destruction takes the channel back from the sender (ending
// its send in flight), stops serving and joins the server thread, and must not run on it.
class FpeIpcManager : private NonCopyable {
 public:
  // Throws what the channel's set-up throws (an unusable socket path, bind or listen failures).
  FpeIpcManager(std::shared_ptr<FileProviderExtensionToTarnelIf> receiver, std::shared_ptr<FpeSender> sender,
                const std::string& productName, ExitSignal& exitSignal);
  virtual ~FpeIpcManager();

  // Starts the server thread; the extension's calls are served from then on.
  virtual void startServer();

  // The container path + "/." + productName + "_" + pipeName, also written to standard output as
  // "returning full pipe path: <path>". A name that would place the socket outside the container
  // (a '/' or NUL byte, or empty) throws std::invalid_argument.
  static std::string getFullPipeName(const std::string& productName, const std::string& pipeName);

 private:
  std::shared_ptr<FpeSender> sender_;
  std::unique_ptr<ThriftIpcManager> ipcManager_;
};

}  // namespace kiv
