// kiv-syncpeer: test scaffolding that stands in for the main sync application.
#include "testing/syncpeer/syncpeer.h"

int main(int argc, char** argv) {
  return kiv::thriftjson::runPeer(kiv::peers::syncPeerSpec(), argc, argv);
}
