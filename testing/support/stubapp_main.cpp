// kiv-stubapp: an application's program that does nothing until it is ended, for tests that open,
// find and stop the programs of bundles (copied into each bundle under the bundle's name).
//   kiv-stubapp [--undumpable] [--connect SOCKET]
// --undumpable makes it undumpable first, as the maker's programs make themselves; --connect then
// connects it to the Unix socket and keeps the connection open without a word, as a caller that
// waits for a service's check.
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--undumpable") {
      ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    } else if (arg == "--connect" && i + 1 < argc) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, argv[++i], sizeof address.sun_path - 1);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return 1;
      }
    } else {
      return 2;
    }
  }
  for (;;) {
    ::pause();
  }
}
