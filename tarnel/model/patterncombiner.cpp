/*
 * Sorts patterns by their two flags, compiles each group into one search and runs the searches
 * over a name. Each pattern is offered to all four combiners, whose flag pairs differ, so exactly
 * one takes it. matchPatternsInText stops at the first hit.
 */
#include "tarnel/model/patterncombiner.h"

#include "shared_file_patterns_types.h"

namespace kiv {

FileNamePattern makeFileNamePattern(const std::string& regex, bool filterFilesOnly, bool caseSensitive) {
  FileNamePattern pattern;
  pattern.__set_regex(regex);
  pattern.__set_caseSensitive(caseSensitive);
  pattern.__set_filterFilesOnly(filterFilesOnly);
  return pattern;
}

void PatternCombiner::add(const FileNamePattern& pattern) {
  if (pattern.caseSensitive != caseSensitive_ || pattern.filterFilesOnly != filesOnly_) {
    return;
  }
  // Every pattern text is a whole alternative, so no parentheses are needed.
  if (!text_.empty()) {
    text_ += '|';
  }
  text_ += pattern.regex;
}

void PatternCombiner::combine(std::vector<SearchPattern>& list) const {
  if (text_.empty()) {
    return;
  }
  boost::regex::flag_type flags = boost::regex::perl;
  if (!caseSensitive_) {
    flags |= boost::regex::icase;
  }
  // The filter must get the same text and flags as the regex, because its refusals hold for that
  // expression only. For example, "^a" and "b$" become "^a|b$", read as two alternatives.
  list.push_back(SearchPattern{boost::regex(text_, flags), filesOnly_, NamePrefilter(text_, flags)});
}

namespace patterncombiner {

std::vector<PatternCombiner> makeCombiners() {
  return {PatternCombiner(false, false), PatternCombiner(false, true), PatternCombiner(true, false),
          PatternCombiner(true, true)};
}

std::vector<SearchPattern> combineAll(const std::vector<PatternCombiner>& combiners) {
  std::vector<SearchPattern> list;
  for (const PatternCombiner& combiner : combiners) {
    combiner.combine(list);
  }
  return list;
}

}  // namespace patterncombiner

std::vector<SearchPattern> buildSearchPatternsFromList(const std::vector<FileNamePattern>& patterns) {
  std::vector<PatternCombiner> combiners = patterncombiner::makeCombiners();
  for (const FileNamePattern& pattern : patterns) {
    for (PatternCombiner& combiner : combiners) {
      combiner.add(pattern);
    }
  }
  return patterncombiner::combineAll(combiners);
}

std::vector<SearchPattern> buildSearchPatternsFromList(std::initializer_list<FileNamePattern> patterns) {
  // The explicit vector selects the other overload; passing the list itself would call this
  // function again without end.
  return buildSearchPatternsFromList(std::vector<FileNamePattern>(patterns));
}

bool matchPatterns(const boost::filesystem::path& path, bool isFile,
                   const std::vector<SearchPattern>& patterns) {
  // The whole path is searched, so "^~" finds "~a" but not "dir/~a".
  return matchPatternsInText(path.native(), isFile, patterns);
}

bool matchPatternsInText(std::string_view text, bool isFile, const std::vector<SearchPattern>& patterns) {
  for (const SearchPattern& pattern : patterns) {
    if (pattern.filesOnly && !isFile) {
      continue;
    }
    // The cheap test comes first and skips the search when it says no. The search takes a pointer
    // range because a view need not end in NUL.
    if (pattern.prefilter.mayMatch(text) &&
        boost::regex_search(text.data(), text.data() + text.size(), pattern.regex)) {
      return true;
    }
  }
  return false;
}

}  // namespace kiv
