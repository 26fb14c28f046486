// kiv-fpepeer: test scaffolding that stands in for the File Provider extension.
#include "testing/fpepeer/fpepeer.h"

int main(int argc, char** argv) {
  return kiv::thriftjson::runPeer(kiv::peers::fpePeerSpec(), argc, argv);
}
