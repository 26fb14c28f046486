// kiv-enginepeer: test scaffolding that stands in for the engine on its four channels.
#include "testing/enginepeer/enginepeer.h"

int main(int argc, char** argv) {
  return kiv::thriftjson::runPeer(kiv::peers::enginePeerSpec(), argc, argv);
}
