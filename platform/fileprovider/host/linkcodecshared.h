// What the link's codec of values (linkcodec.cpp) and of messages (linkmessages.cpp) share: the
// refusal of a value that does not have its form, and numbers written as JSON text.
#pragma once

#include <charconv>
#include <string>

#include "platform/fileprovider/host/linkcodec.h"

namespace kiv::platform::fileprovider::host::link {

[[noreturn]] inline void refuse(const std::string& why) {
  throw CodecError(why);
}

template <class Number>
void appendNumber(std::string& out, Number value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace kiv::platform::fileprovider::host::link
