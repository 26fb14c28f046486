/*
 * Judges names byte by byte and turns a refusal into an exception. The overloads of
 * requireValidNodeName all end in the string_view one, which asks isValidNodeName, so one rule
 * decides whatever type the caller holds.
 */
#include "tarnel/model/filetree/nodename.h"

#include <string>

#include "platform/foundation/text.h"
#include "tarnel/runtime/pathutils.h"

namespace kiv {

bool isValidNodeName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && platform::text::isValidUtf8(name);
}

bool isValidNewItemName(const std::string& name, bool isFile) {
  return isValidNodeName(name) && pathutils::validName(name, isFile);
}

void requireValidNodeName(std::string_view name) {
  if (!isValidNodeName(name)) {
    // NUL bytes would cut the message short in C-string consumers of the log.
    std::string shown(name);
    for (char& c : shown) {
      if (c == '\0') {
        c = '?';
      }
    }
    KIV_THROW(InvalidNodeNameException()
              << exceptionExceptionMessage("Invalid item name: \"" + shown + "\""));
  }
}

void requireValidNodeName(const std::string& name) {
  requireValidNodeName(std::string_view(name));
}

// The pointer must not be null: the view's length is found by scanning for the terminator. The
// view therefore stops at the first NUL.
void requireValidNodeName(const char* name) {
  requireValidNodeName(std::string_view(name));
}

void requireValidNodeName(const boost::filesystem::path& name) {
  requireValidNodeName(std::string_view(name.native()));
}

}  // namespace kiv
