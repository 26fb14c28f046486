// kiv_preloadclear: a library to preload into a program that, once loaded, clears its own
// LD_PRELOAD entry from the environment, as injected code hiding itself would; for the tests of
// the checks of who runs what. Built without sanitizers: it goes into programs built without them.
#include <cstring>

extern char** environ;

namespace {

__attribute__((constructor)) void clearPreload() {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "LD_PRELOAD=", 11) == 0) {
      std::memset(*entry, 'X', std::strlen(*entry));
    }
  }
}

}  // namespace
