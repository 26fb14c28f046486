// kiv-stubapp: an application's program that does nothing until it is ended, for tests that open,
// find and stop the programs of bundles (copied into each bundle under the bundle's name).
#include <unistd.h>

int main() {
  for (;;) {
    ::pause();
  }
}
