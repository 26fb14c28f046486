// The problem items that the stand-in lists to the menu-bar application: a scenario file beside
// the cloud ("ui-problem-items.json", a JSON array of ProblemItem records such as
// {"item": {"name": "a.txt", "path": ["a.txt"]}, "reasons": [26]}), read afresh at every call
// so that a test changes the answer by rewriting the file.
#pragma once

#include <filesystem>
#include <vector>

namespace kiv::thriftjson {
class Codec;
}

namespace kiv::uiipc {
class ProblemItem;
}

namespace kiv::peers::cloud {

// The scenario file of the cloud folder `base`.
std::filesystem::path uiProblemItemsFile(const std::filesystem::path& base);

// The file's items; none when there is no file. Throws std::runtime_error naming the file when
// it is not a JSON array of records that fit ProblemItem.
std::vector<uiipc::ProblemItem> readUiProblemItems(const std::filesystem::path& file,
                                                   const thriftjson::Codec& codec);

}  // namespace kiv::peers::cloud
