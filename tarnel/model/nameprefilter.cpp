#include "tarnel/model/nameprefilter.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <limits>
#include <map>
#include <span>
#include <utility>

namespace kiv {
namespace {

using CharSet = std::bitset<256>;
constexpr unsigned kUnbounded = std::numeric_limits<unsigned>::max();
// Longer runs of known characters rule out hardly more names and cost a set each.
constexpr std::size_t kMaxRun = 32;
constexpr int kMaxDepth = 16;
constexpr unsigned kMaxCount = 1000;

struct Piece;
using Sequence = std::vector<Piece>;

// One atom of the expression with its repeat counts.
struct Piece {
  enum class Kind { Set, Group, StartAnchor, EndAnchor };
  Kind kind = Kind::Set;
  CharSet set;                     // Set: the characters the atom matches
  std::vector<Sequence> branches;  // Group
  unsigned min = 1;
  unsigned max = 1;
};

// A construct the reader does not know; the filter then passes every name.
struct Unknown {};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isAsciiAlnum(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Splits the expression into atoms the way the regex library does for the Perl syntax it
// compiles, for the plain constructs of file-name patterns only; every atom's characters are
// asked of the library.
class Reader {
 public:
  Reader(const std::string& text, boost::regex::flag_type flags) : text_(text), flags_(flags) {}

  std::vector<Sequence> readAll() {
    std::vector<Sequence> alternatives = readAlternation(0);
    if (pos_ != text_.size()) {
      throw Unknown{};  // an unmatched ")"
    }
    return alternatives;
  }

 private:
  bool more() const { return pos_ < text_.size(); }

  std::vector<Sequence> readAlternation(int depth) {
    if (depth > kMaxDepth) {
      throw Unknown{};
    }
    std::vector<Sequence> alternatives;
    alternatives.push_back(readSequence(depth));
    while (more() && text_[pos_] == '|') {
      ++pos_;
      alternatives.push_back(readSequence(depth));
    }
    return alternatives;
  }

  Sequence readSequence(int depth) {
    Sequence sequence;
    while (more() && text_[pos_] != '|' && text_[pos_] != ')') {
      Piece piece = readAtom(depth);
      readRepeat(piece);
      sequence.push_back(std::move(piece));
    }
    return sequence;
  }

  Piece readAtom(int depth) {
    const std::size_t start = pos_;
    Piece piece;
    switch (text_[pos_++]) {
      case '^':
        piece.kind = Piece::Kind::StartAnchor;
        return piece;
      case '$':
        piece.kind = Piece::Kind::EndAnchor;
        return piece;
      case '(':
        // Only plain and non-capturing groups: flags, look-arounds and comments are unknown.
        if (more() && text_[pos_] == '?') {
          if (pos_ + 1 >= text_.size() || text_[pos_ + 1] != ':') {
            throw Unknown{};
          }
          pos_ += 2;
        }
        piece.kind = Piece::Kind::Group;
        piece.branches = readAlternation(depth + 1);
        if (!more() || text_[pos_] != ')') {
          throw Unknown{};
        }
        ++pos_;
        return piece;
      case '[':
        skipClass();
        break;
      case '\\':
        skipEscape();
        break;
      case '*':
      case '+':
      case '?':
      case '{':
      case '}':
      case ']':
        throw Unknown{};
      default:
        break;
    }
    piece.set = setOf(text_.substr(start, pos_ - start));
    return piece;
  }

  // Escapes of one character each: a quoted punctuation character, a control character or a
  // class such as \d. Word boundaries, back-references, codes and quoting are unknown.
  void skipEscape() {
    if (!more()) {
      throw Unknown{};
    }
    const char c = text_[pos_++];
    static constexpr std::string_view kSingleCharacterLetters = "rntfvaedwsDWS";
    if (isAsciiAlnum(c) && kSingleCharacterLetters.find(c) == std::string_view::npos) {
      throw Unknown{};
    }
  }

  // From just after "[" to just after the closing "]". Collating elements and equivalence
  // classes may match more than one character, so they are unknown.
  void skipClass() {
    if (more() && text_[pos_] == '^') {
      ++pos_;
    }
    if (more() && text_[pos_] == ']') {
      ++pos_;
    }
    for (;;) {
      if (!more()) {
        throw Unknown{};
      }
      const char c = text_[pos_];
      if (c == ']') {
        ++pos_;
        return;
      }
      if (c == '\\') {
        ++pos_;
        skipEscape();
        continue;
      }
      if (c == '[' && pos_ + 1 < text_.size()) {
        const char kind = text_[pos_ + 1];
        if (kind == '.' || kind == '=') {
          throw Unknown{};
        }
        if (kind == ':') {
          const std::size_t end = text_.find(":]", pos_ + 2);
          if (end == std::string::npos) {
            throw Unknown{};
          }
          pos_ = end + 2;
          continue;
        }
      }
      ++pos_;
    }
  }

  void readRepeat(Piece& piece) {
    if (!more()) {
      return;
    }
    unsigned min = 0;
    unsigned max = kUnbounded;
    switch (text_[pos_]) {
      case '*':
        ++pos_;
        break;
      case '+':
        ++pos_;
        min = 1;
        break;
      case '?':
        ++pos_;
        max = 1;
        break;
      case '{':
        ++pos_;
        min = readCount();
        max = min;
        if (more() && text_[pos_] == ',') {
          ++pos_;
          max = more() && isDigit(text_[pos_]) ? readCount() : kUnbounded;
        }
        if (!more() || text_[pos_] != '}' || max < min) {
          throw Unknown{};
        }
        ++pos_;
        break;
      default:
        return;
    }
    if (piece.kind == Piece::Kind::StartAnchor || piece.kind == Piece::Kind::EndAnchor) {
      throw Unknown{};
    }
    piece.min = min;
    piece.max = max;
    // Lazy and possessive forms only narrow what a match may be.
    if (more() && (text_[pos_] == '?' || text_[pos_] == '+')) {
      ++pos_;
    }
    if (more() && std::string_view("*+?{").find(text_[pos_]) != std::string_view::npos) {
      throw Unknown{};
    }
  }

  unsigned readCount() {
    if (!more() || !isDigit(text_[pos_])) {
      throw Unknown{};
    }
    unsigned count = 0;
    while (more() && isDigit(text_[pos_])) {
      count = count * 10 + static_cast<unsigned>(text_[pos_++] - '0');
      if (count > kMaxCount) {
        throw Unknown{};
      }
    }
    return count;
  }

  // The library's own verdict on every character, with the expression's flags, so that letter
  // case and named classes follow the expression's locale.
  CharSet setOf(const std::string& atom) {
    auto known = sets_.find(atom);
    if (known != sets_.end()) {
      return known->second;
    }
    CharSet set;
    try {
      const boost::regex regex(atom, flags_);
      std::string one(1, '\0');
      for (std::size_t c = 0; c < 256; ++c) {
        one[0] = static_cast<char>(c);
        set[c] = boost::regex_match(one, regex);
      }
    } catch (const std::exception&) {
      throw Unknown{};
    }
    sets_.emplace(atom, set);
    return set;
  }

  const std::string& text_;
  boost::regex::flag_type flags_;
  std::size_t pos_ = 0;
  std::map<std::string, CharSet> sets_;
};

// Appends the characters every match of `pieces` shows from its first character on (forward)
// or from its last back; true when every piece was taken whole, so that what follows is known
// to start right after.
bool collect(std::span<const Piece> pieces, bool forward, std::vector<CharSet>& sets) {
  const std::size_t count = pieces.size();
  for (std::size_t k = 0; k < count; ++k) {
    const Piece& piece = pieces[forward ? k : count - 1 - k];
    if (piece.min == 0 || sets.size() >= kMaxRun) {
      return false;
    }
    if (piece.kind == Piece::Kind::Set) {
      for (unsigned i = 0; i < piece.min && sets.size() < kMaxRun; ++i) {
        sets.push_back(piece.set);
      }
      if (piece.min != piece.max) {
        return false;
      }
    } else if (piece.kind == Piece::Kind::Group) {
      std::vector<std::vector<CharSet>> branchSets;
      bool whole = true;
      for (const Sequence& branch : piece.branches) {
        std::vector<CharSet> one;
        whole = collect(branch, forward, one) && whole;
        branchSets.push_back(std::move(one));
      }
      std::size_t common = kMaxRun;
      bool sameLength = true;
      for (const auto& one : branchSets) {
        common = std::min(common, one.size());
        sameLength = sameLength && one.size() == branchSets.front().size();
      }
      for (std::size_t i = 0; i < common && sets.size() < kMaxRun; ++i) {
        CharSet any;
        for (const auto& one : branchSets) {
          any |= one[i];
        }
        sets.push_back(any);
      }
      if (!whole || !sameLength || piece.min != 1 || piece.max != 1) {
        return false;
      }
    } else {
      return false;  // an anchor inside the run
    }
  }
  return true;
}

}  // namespace

NamePrefilter::NamePrefilter(const std::string& expression, boost::regex::flag_type flags) {
  std::vector<Sequence> alternatives;
  try {
    alternatives = Reader(expression, flags).readAll();
  } catch (const Unknown&) {
    return;
  }
  std::vector<Hold> holds;
  for (const Sequence& sequence : alternatives) {
    Hold hold;
    hold.contained.set();
    const std::span<const Piece> pieces(sequence);
    if (!pieces.empty() && pieces.front().kind == Piece::Kind::StartAnchor) {
      collect(pieces.subspan(1), true, hold.first);
    }
    if (!pieces.empty() && pieces.back().kind == Piece::Kind::EndAnchor) {
      collect(pieces.first(pieces.size() - 1), false, hold.last);
    }
    for (const Piece& piece : sequence) {
      if (piece.kind == Piece::Kind::Set && piece.min > 0 && piece.set.count() < hold.contained.count()) {
        hold.contained = piece.set;
      }
    }
    if (hold.first.empty() && hold.last.empty() && hold.contained.all()) {
      return;  // this alternative may match anything
    }
    holds.push_back(std::move(hold));
  }
  holds_ = std::move(holds);
  filters_ = true;
  for (std::size_t c = 0; c < 256; ++c) {
    for (std::size_t i = 0; i < holds_.size(); ++i) {
      const std::uint64_t bit = i < 64 ? std::uint64_t{1} << i : ~std::uint64_t{0};
      if (holds_[i].first.empty() || holds_[i].first[0][c]) {
        firstMask_[c] |= bit;
      }
      if (holds_[i].last.empty() || holds_[i].last[0][c]) {
        lastMask_[c] |= bit;
      }
    }
  }
}

bool NamePrefilter::holds(const Hold& hold, std::string_view name) const {
  if (hold.first.size() > name.size() || hold.last.size() > name.size()) {
    return false;
  }
  for (std::size_t i = 0; i < hold.first.size(); ++i) {
    if (!hold.first[i][static_cast<unsigned char>(name[i])]) {
      return false;
    }
  }
  for (std::size_t i = 0; i < hold.last.size(); ++i) {
    if (!hold.last[i][static_cast<unsigned char>(name[name.size() - 1 - i])]) {
      return false;
    }
  }
  if (hold.contained.all()) {
    return true;
  }
  return std::any_of(name.begin(), name.end(),
                     [&](char c) { return hold.contained[static_cast<unsigned char>(c)]; });
}

bool NamePrefilter::mayMatch(std::string_view name) const {
  if (!filters_) {
    return true;
  }
  // "^" and "$" also match next to a line separator, which the holds do not model.
  for (const char c : name) {
    if (c == '\n' || c == '\r' || c == '\f') {
      return true;
    }
  }
  if (name.empty() || holds_.size() > 64) {
    return std::any_of(holds_.begin(), holds_.end(), [&](const Hold& hold) { return holds(hold, name); });
  }
  std::uint64_t candidates = firstMask_[static_cast<unsigned char>(name.front())] &
                             lastMask_[static_cast<unsigned char>(name.back())];
  while (candidates != 0) {
    const int i = std::countr_zero(candidates);
    if (holds(holds_[static_cast<std::size_t>(i)], name)) {
      return true;
    }
    candidates &= candidates - 1;
  }
  return false;
}

}  // namespace kiv
