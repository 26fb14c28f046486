/*
 * Splits a name into base, number and extension around the conflict marker, then recomposes it
 * with rising numbers until the folder has no such child or the caller accepts the one that has
 * it. The node overloads only supply name, folder and kind, and every public name search ends in
 * the same loop. Nothing is stored between calls and no name is reserved, so the engine mutex must
 * stay held until the caller has used the result.
 */
#include "tarnel/fpe/manager/conflictcopyutil.h"

#include <limits>
#include <string_view>

#include "shared/logging/log.h"
#include "tarnel/model/filetree/filetreeexceptions.h"
#include "tarnel/model/filetree/fsfolder/macfsfolder.h"
#include "tarnel/model/filetree/fsnode/macfsnode.h"
#include "tarnel/model/filetree/nodename.h"

namespace kiv {

namespace {

// A plain unsigned decimal number that fits 64 bits, or nothing.
std::optional<std::uint64_t> parseNumber(std::string_view text) {
  // Empty text is no number rather than 0: "x (S ).txt" with suffix "S" gets here with nothing
  // after the space, and its copy is numbered 2.
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    // Signs and spaces are refused, but leading zeros pass, so "007" gives 7.
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a next digit 5 gives exactly the 64-bit maximum and passes,
    // while 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

// The number after `number`, or 2 to start counting (also when `number` cannot grow).
std::uint64_t nextNumber(const std::optional<std::uint64_t>& number) {
  // Without the test for the maximum, adding 1 would wrap to 0.
  if (!number || *number == std::numeric_limits<std::uint64_t>::max()) {
    return 2;
  }
  return *number + 1;
}

}  // namespace

ConflictName ConflictCopyUtil::decomposeName(const boost::filesystem::path& name, bool isFile,
                                             const std::string& suffix) {
  const std::string text = name.string();
  const std::string marker = " (" + suffix;
  ConflictName parts;
  const std::size_t markerAt = text.rfind(marker);
  if (markerAt == std::string::npos) {
    if (!isFile) {
      // The extension stays absent, so a folder's dots remain in the base and the suffix goes at
      // the very end.
      parts.base = text;
      return parts;
    }
    // The extension begins at the rightmost dot, so a name that starts with its only dot is
    // all extension; "." and ".." have none.
    const std::size_t dot = text.rfind('.');
    if (dot == std::string::npos || text == "." || text == "..") {
      parts.base = text;
      // Empty rather than absent: both compose to the same text, but ConflictName's equality tells
      // them apart.
      parts.extension = boost::filesystem::path();
    } else {
      parts.base = text.substr(0, dot);
      parts.extension = boost::filesystem::path(text.substr(dot));
    }
    return parts;
  }

  parts.hasConflictMarker = true;
  parts.base = text.substr(0, markerAt);
  // For "x (S 7).txt" with suffix "S", the rest is " 7).txt", the middle " 7" and the extension
  // ".txt", which gives number 7.
  const std::string rest = text.substr(markerAt + marker.size());
  const std::size_t close = rest.find(')');
  const std::string middle = close == std::string::npos ? rest : rest.substr(0, close);
  // Without a closing parenthesis the whole rest becomes the extension, and composing adds the
  // parenthesis: "x (S.txt" leads to "x (S 2).txt".
  parts.extension = boost::filesystem::path(close == std::string::npos ? rest : rest.substr(close + 1));
  if (middle.find(' ') != std::string::npos) {
    // The middle holds at least one space, so substr(1) is in range. A space anywhere but first
    // stays in the parsed text and makes it no number.
    parts.number = parseNumber(std::string_view(middle).substr(1));
    if (!parts.number) {
      // Someone else's name that happens to hold the marker: counting starts again rather than
      // failing every conflict copy of the item.
      KIV_LOG_INFO << "No conflict number in \"" << middle << "\" of " << name;
    }
  }
  return parts;
}

std::string ConflictCopyUtil::composeConflictName(const std::string& base,
                                                  const std::optional<boost::filesystem::path>& extension,
                                                  const std::string& suffix,
                                                  const std::optional<std::uint64_t>& number) {
  std::string name = base + " (" + suffix;
  if (number) {
    name += " " + std::to_string(*number);
  }
  name += ")";
  if (extension) {
    name += extension->string();
  }
  return name;
}

FSNodePtr ConflictCopyUtil::getConflictNodeAtTargetPath(const MacFSFolder& folder,
                                                        const boost::filesystem::path& name) {
  // The children are keyed ignoring case, so the look-up finds the one equal name.
  return folder.getChild(name);
}

ConflictCopyUtil::NameAndSuffixNo ConflictCopyUtil::getConflictNodeNameAndSuffixNo(
    const boost::filesystem::path& name, const MacFSFolder& parent, bool isFile, const std::string& suffix,
    const AcceptExisting& acceptExisting) {
  const ConflictName parts = decomposeName(name, isFile, suffix);
  // An unmarked name first tries the plain suffix without a number. A marked one skips that form:
  // "report (S)" starts at 2 and "report (S 7)" at 8.
  std::optional<std::uint64_t> number;
  if (parts.hasConflictMarker) {
    number = nextNumber(parts.number);
  }
  bool checked = false;
  // Ends because successive candidates differ and each child can block only one: with n children,
  // at most n + 1 candidates are tried.
  for (;;) {
    const std::string candidate = composeConflictName(parts.base, parts.extension, suffix, number);
    if (!checked) {
      // Only the suffix and the name's own parts vary from here on, and a number adds neither
      // "/" nor NUL: one check covers every candidate.
      requireValidNodeName(std::string_view(candidate));
      checked = true;
    }
    const FSNodePtr existing = getConflictNodeAtTargetPath(parent, candidate);
    // The predicate is tested first because calling an empty std::function throws. An accepted
    // holder's name is returned with the number it carries.
    if (!existing || (acceptExisting && acceptExisting(*existing))) {
      return {boost::filesystem::path(candidate), number};
    }
    // After the plain form this gives 2, then 3 and so on; there is never a copy numbered 1.
    number = nextNumber(number);
  }
}

boost::filesystem::path ConflictCopyUtil::getConflictNodeName(const boost::filesystem::path& name,
                                                              const MacFSFolder& parent, bool isFile,
                                                              const std::string& suffix,
                                                              const AcceptExisting& acceptExisting) {
  return getConflictNodeNameAndSuffixNo(name, parent, isFile, suffix, acceptExisting).first;
}

ConflictCopyUtil::NameAndSuffixNo ConflictCopyUtil::getConflictNodeNameAndSuffixNo(
    const MacFSNode& node, const std::string& suffix, const AcceptExisting& acceptExisting) {
  const FSFolderConstPtr parent = node.getParent();
  if (!parent) {
    KIV_THROW(NodeNotFoundException() << exceptionExceptionMessage("A conflict copy needs the item's folder")
                                      << exceptionInodeIdObject(node.getInodeId().get()));
  }
  // The node itself is among the children searched. If its name is already marked, counting starts
  // past its own number.
  return getConflictNodeNameAndSuffixNo(node.getName(), *parent, node.isFile(), suffix, acceptExisting);
}

boost::filesystem::path ConflictCopyUtil::getConflictNodeName(const MacFSNode& node,
                                                              const std::string& suffix,
                                                              const AcceptExisting& acceptExisting) {
  return getConflictNodeNameAndSuffixNo(node, suffix, acceptExisting).first;
}

}  // namespace kiv
