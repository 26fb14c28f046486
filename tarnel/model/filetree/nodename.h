// The one check of the names that items take in the drive's tree, wherever a name enters it:
// from the extension, from the sync application, or built by the engine (conflict copies).
#pragma once

#include <boost/filesystem/path.hpp>
#include <string>
#include <string_view>

#include "tarnel/runtime/exception/baseexception.h"

namespace kiv {

// A name that no item may take; carries the name as its message. The IPC translations answer it
// with ITEM_NAME_NOT_VALID.
KIV_DECLARE_EXCEPTION(InvalidNodeNameException, BaseException);

// False for the empty name, "." and "..", for a name holding "/" or a NUL byte (such a name
// would name another item, or a different one on disk than in the tree), and for bytes that are
// not UTF-8 text, which neither peer can read back.
bool isValidNodeName(std::string_view name);
// A name that a peer may give a new or renamed item: isValidNodeName, and fewer than 256 code
// points (pathutils::validName, which takes `isFile` and ignores it).
bool isValidNewItemName(const std::string& name, bool isFile);
// Throws InvalidNodeNameException unless isValidNodeName.
void requireValidNodeName(std::string_view name);
void requireValidNodeName(const std::string& name);
void requireValidNodeName(const char* name);
void requireValidNodeName(const boost::filesystem::path& name);

}  // namespace kiv
