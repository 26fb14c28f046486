// For tests only: packages whose table of contents is written by hand, of shapes no writer of ours
// makes.
#pragma once

#include <cstddef>
#include <string>

#include "platform/xar/xarformat.h"

namespace kiv::test {

// An archive of the table given and the heap given after the table's checksum, which the heap
// starts with. Unsigned.
inline std::string rawArchive(const std::string& tocXml, const std::string& heapAfterChecksum = "") {
  namespace format = kiv::platform::xar::format;
  const auto compressed = format::deflateAll(tocXml, 9);
  std::string header;
  format::appendBig(header, format::kMagic, 4);
  format::appendBig(header, 36, 2);
  format::appendBig(header, 1, 2);
  format::appendBig(header, compressed.size(), 8);
  format::appendBig(header, tocXml.size(), 8);
  format::appendBig(header, format::kChecksumNamed, 4);
  header += std::string("sha256\0\0", 8);
  format::Digest digest(format::digestFor("sha256"));
  digest.update(compressed.data(), compressed.size());
  return header + compressed + digest.finishRaw() + heapAfterChecksum;
}

// A table with its checksum and `files` inside.
inline std::string tocWith(const std::string& files) {
  return "<?xml version=\"1.0\"?><xar><toc><checksum "
         "style=\"sha256\"><offset>0</offset><size>32</size></checksum>" +
         files + "</toc></xar>";
}

// A package of about two kilobytes whose table nests `levels` elements, each behind an attribute
// that holds "/>": every opening tag looks closed to a scan of the text.
inline std::string hiddenNestingPackage(std::size_t levels = 100000) {
  std::string nested;
  for (std::size_t i = 0; i < levels; ++i) {
    nested += "<a b=\"/>\">";
  }
  return rawArchive(tocWith(nested));
}

}  // namespace kiv::test
