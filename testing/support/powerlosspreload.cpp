// kiv_powerlosspreload: preloaded into a program (LD_PRELOAD), makes the power-loss layer of
// powerlossvfs.h SQLite's default for the databases below $KIV_POWERLOSS_DIR. Built without
// sanitizers, like every library preloaded into programs built with or without them.
#include <cstdio>
#include <cstdlib>

#include "testing/support/powerlossvfs.h"

namespace {

__attribute__((constructor)) void installLayer() {
  const char* folder = std::getenv("KIV_POWERLOSS_DIR");
  if (folder != nullptr && *folder != '\0' && !kiv::test::installPowerLossVfs(folder)) {
    std::fprintf(stderr, "kiv_powerlosspreload: SQLite has no default file system layer\n");
  }
}

}  // namespace
