/*
 * Orders names without regard to letter case; the children set compares through the string_view
 * overload, while whole paths go through pathutils.
 */
#include "tarnel/model/filetree/fsfolder/fsnodewrapper.h"

#include "platform/foundation/text.h"
#include "tarnel/runtime/pathutils.h"

namespace kiv {

int compareNodeNames(const boost::filesystem::path& a, const boost::filesystem::path& b) {
  return pathutils::compareIgnoreCase(a, b);
}

int compareNodeNames(std::string_view a, std::string_view b) {
  return platform::text::compareIgnoreCase(a, b);
}

}  // namespace kiv
