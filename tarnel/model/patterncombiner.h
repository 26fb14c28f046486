// Compiling lists of file-name patterns into at most four search expressions (one per
// combination of letter case and files-only), and searching names with them. The engine's
// name rules and the frozen copies that old schema migrations keep both build on this.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/regex.hpp>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel/model/nameprefilter.h"

namespace kiv {

class FileNamePattern;

// One compiled alternation; when filesOnly is set it is tried on files only. The prefilter spares
// the search for names it rules out.
struct SearchPattern {
  boost::regex regex;
  bool filesOnly = false;
  NamePrefilter prefilter;
};

FileNamePattern makeFileNamePattern(const std::string& regex, bool filterFilesOnly, bool caseSensitive);

// Joins the texts of the patterns whose flags equal its own with "|", as they come.
class PatternCombiner {
 public:
  PatternCombiner(bool caseSensitive, bool filesOnly)
      : caseSensitive_(caseSensitive), filesOnly_(filesOnly) {}

  void add(const FileNamePattern& pattern);
  // Appends the compiled alternation to `list`, unless nothing was added.
  void combine(std::vector<SearchPattern>& list) const;

 private:
  std::string text_;
  bool caseSensitive_;
  bool filesOnly_;
};

namespace patterncombiner {

// The four combiners in the order their expressions are searched.
std::vector<PatternCombiner> makeCombiners();
std::vector<SearchPattern> combineAll(const std::vector<PatternCombiner>& combiners);

}  // namespace patterncombiner

std::vector<SearchPattern> buildSearchPatternsFromList(std::initializer_list<FileNamePattern> patterns);
std::vector<SearchPattern> buildSearchPatternsFromList(const std::vector<FileNamePattern>& patterns);

// For the maps from a reason to its list: reasons in ascending order, each list in order.
template <class ReasonMap>
std::vector<SearchPattern> buildSearchPatternsFromMap(const ReasonMap& map) {
  std::vector<PatternCombiner> combiners = patterncombiner::makeCombiners();
  for (const auto& reasonAndList : map) {
    for (const FileNamePattern& pattern : reasonAndList.second) {
      for (PatternCombiner& combiner : combiners) {
        combiner.add(pattern);
      }
    }
  }
  return patterncombiner::combineAll(combiners);
}

// Whether one of the expressions matches anywhere in the path's text; files-only expressions
// are skipped for folders.
bool matchPatterns(const boost::filesystem::path& path, bool isFile,
                   const std::vector<SearchPattern>& patterns);
// The same for a name held as text.
bool matchPatternsInText(std::string_view text, bool isFile, const std::vector<SearchPattern>& patterns);

}  // namespace kiv
