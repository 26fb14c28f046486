/*
 * Builds the log text by appending to one std::string through Text, a small stream-like wrapper.
 * describeNodeMetadata owns the string and writes the outer record, calling the two append
 * overloads for the nested node and flags. Labels, separators and field order are fixed in the
 * code here, so a field added to the records has to be added by hand at the same position the
 * generated printer gives it.
 */
#include "FileProviderExt/nodemetadatatext.h"

#include <charconv>
#include <cstdint>

namespace kiv::extension {

namespace {

// Holds only a reference, so the string must outlive the Text; what it already contains is kept
// and appended to.
class Text {
 public:
  explicit Text(std::string& out) : out_(out) {}

  Text& operator<<(const char* literal) {
    out_ += literal;
    return *this;
  }
  Text& operator<<(const std::string& value) {
    out_ += value;
    return *this;
  }
  Text& operator<<(std::int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars can't run out of
    // room and its error code needs no check. It writes no terminating zero, hence the append by
    // range.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
    return *this;
  }
  // Without this overload a 32-bit argument would be ambiguous, since converting it to int64_t or
  // to bool ranks the same.
  Text& operator<<(std::int32_t value) { return *this << static_cast<std::int64_t>(value); }
  // The generated printer writes Booleans as a plain stream does: 1 or 0.
  Text& operator<<(bool value) {
    out_ += value ? '1' : '0';
    return *this;
  }

  // The label is written even when the field is unset; only the value gives way to "<null>".
  template <typename T>
  Text& optional(const char* label, bool isSet, const T& value) {
    *this << label;
    return isSet ? *this << value : *this << "<null>";
  }

  // Separators go before each element but the first: 2, 40, 41 become "[2, 40, 41]", and an empty
  // vector becomes "[]".
  template <typename T>
  Text& list(const std::vector<T>& values) {
    *this << "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) {
        *this << ", ";
      }
      *this << values[i];
    }
    return *this << "]";
  }

 private:
  std::string& out_;
};

// Enumerations print their name, or their number when the value has none.
template <typename Enum>
std::string enumText(Enum value) {
  // Text has no overload for enumerations, so a field must pass through here to print its name.
  return to_string(value);
}

void append(Text& text, const TarnelNodeMetadata& m) {
  text << "TarnelNodeMetadata(name=" << m.name << ", vpath=" << m.vpath << ", type=" << enumText(m.type)
       << ", inodeId=" << m.inodeId << ", parentId=" << m.parentId << ", size=" << m.size
       << ", createdAtTimestamp=" << m.createdAtTimestamp << ", modifiedAtTimestamp=" << m.modifiedAtTimestamp
       << ", isLocked=" << m.isLocked;
  text.optional(", packageRoot=", m.__isset.packageRoot, m.packageRoot);
  text.optional(", syncAnchor=", m.__isset.syncAnchor, m.syncAnchor);
  text.optional(", isSymlink=", m.__isset.isSymlink, m.isSymlink);
  text << ", ancestorIds=";
  // Handled outside optional(), because Text has no operator<< for a vector. An unset list prints
  // "<null>", while a set one without elements prints "[]".
  if (m.__isset.ancestorIds) {
    text.list(m.ancestorIds);
  } else {
    text << "<null>";
  }
  text << ")";
}

void append(Text& text, const FpeFileSystemFlags& f) {
  text << "FpeFileSystemFlags(isUserReadable=" << f.isUserReadable << ", isUserWritable=" << f.isUserWritable
       << ", isUserExecutable=" << f.isUserExecutable << ", isFileSystemHidden=" << f.isFileSystemHidden
       << ", isExtensionHidden=" << f.isExtensionHidden << ")";
}

}  // namespace

std::string describeNodeMetadata(const TarnelToFpeNodeMetadata& m) {
  std::string out;
  // Only a starting capacity that saves reallocations; a longer text still grows the string.
  out.reserve(512);
  Text text(out);
  text << "TarnelToFpeNodeMetadata(tarnelNodeMetadata=";
  append(text, m.tarnelNodeMetadata);
  text << ", contentVersion=" << m.contentVersion << ", metadataVersion=" << m.metadataVersion
       << ", flags=" << m.flags;
  text << ", iconOverlay=";
  text << (m.__isset.iconOverlay ? enumText(m.iconOverlay) : std::string("<null>"));
  text.optional(", allowEvicting=", m.__isset.allowEvicting, m.allowEvicting);
  text.optional(", systemId=", m.__isset.systemId, m.systemId);
  text << ", fpeContextMenuItems=[";
  for (std::size_t i = 0; i < m.fpeContextMenuItems.size(); ++i) {
    text << (i > 0 ? ", " : "") << enumText(m.fpeContextMenuItems[i]);
  }
  text << "], fileSystemFlags=";
  append(text, m.fileSystemFlags);
  text << ", uploadingErrorReason=" << enumText(m.uploadingErrorReason);
  text << ", contentPolicyMFO=";
  text << (m.__isset.contentPolicyMFO ? enumText(m.contentPolicyMFO) : std::string("<null>"));
  text << ")";
  return out;
}

}  // namespace kiv::extension
