// The XML form of property lists, read through the bounded XML reader (xmlreader.h) into values;
// plist.cpp chooses between it and the binary form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/plist.h"

namespace kiv::platform::detail {

// The value of an XML property list, its containers nested at most `maxDepth` deep below the top
// value (which is at depth 0). None when the text is no property list of that shape; `error` says
// why.
std::optional<Value> parseXmlPlist(std::string_view bytes, int maxDepth, std::string& error);

}  // namespace kiv::platform::detail
