/*
 * Turns a JSON scenario file into ProblemItem records by encoding each item to thrift binary and
 * decoding it with the generated reader. A missing file gives an empty list, while one bad item
 * fails the whole read, so a caller gets no partial list.
 */
#include "testing/syncpeer/uiproblems.h"

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "sync_ui_types.h"
#include "testing/thriftjson/codec.h"
#include "testing/thriftjson/schema.h"

namespace kiv::peers::cloud {

namespace fs = std::filesystem;

fs::path uiProblemItemsFile(const fs::path& base) {
  return base / "ui-problem-items.json";
}

std::vector<uiipc::ProblemItem> readUiProblemItems(const fs::path& file, const thriftjson::Codec& codec) {
  std::ifstream in(file);
  if (!in) {
    return {};
  }
  // With exceptions off, malformed text parses to a discarded value, which fails the array check
  // below too.
  const auto items = nlohmann::json::parse(in, nullptr, false);
  if (!items.is_array()) {
    throw std::runtime_error(file.string() + " is not a JSON array");
  }
  const auto& record = codec.schema().record("sync_ui.ProblemItem");
  std::vector<uiipc::ProblemItem> out;
  for (const auto& item : items) {
    uiipc::ProblemItem problem;
    try {
      // Through the wire form, so that the generated reader checks each record as it would a peer's.
      const std::string bytes = codec.encodeRecord(record, item);
      // The buffer observes `bytes` without copying, so `bytes` must outlive the read.
      auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
          reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())), static_cast<uint32_t>(bytes.size()));
      apache::thrift::protocol::TBinaryProtocol protocol(buffer);
      problem.read(&protocol);
    } catch (const std::exception& e) {
      // `out.size()` is the failing item's zero-based position, since each earlier item was
      // appended.
      throw std::runtime_error(file.string() + ": item " + std::to_string(out.size()) + ": " + e.what());
    }
    out.push_back(std::move(problem));
  }
  return out;
}

}  // namespace kiv::peers::cloud
