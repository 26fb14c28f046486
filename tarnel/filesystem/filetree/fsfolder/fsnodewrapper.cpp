/*
 * Orders node names without regard to case by handing both to pathutils::compareIgnoreCase.
 */
#include "tarnel/filesystem/filetree/fsfolder/fsnodewrapper.h"

#include "tarnel/util/pathutils.h"

namespace kiv {

int compareNodeNames(const boost::filesystem::path& a, const boost::filesystem::path& b) {
  return pathutils::compareIgnoreCase(a, b);
}

}  // namespace kiv
