// The schemas the codec's tests read: the engine's descriptions, the engine's beside the
// shell's as the stand-ins load them, and the test's own sample service.
#pragma once

#include <filesystem>
#include <vector>

#include "testing/thriftjson/codec.h"

namespace kiv::thriftjson::testschemas {

inline const Schema& engineSchema() {
  static const Schema schema = Schema::load(KIV_ENGINE_SCHEMA_JSON_DIR, KIV_ENGINE_SCHEMA_XML_DIR);
  return schema;
}

inline const Schema& engineAndShellSchema() {
  static const Schema schema =
      Schema::load(std::vector<std::filesystem::path>{KIV_ENGINE_SCHEMA_JSON_DIR, KIV_SHELL_SCHEMA_JSON_DIR},
                   KIV_ENGINE_SCHEMA_XML_DIR);
  return schema;
}

inline const Schema& testSchema() {
  static const Schema schema = Schema::load(KIV_CODECTEST_SCHEMA_JSON_DIR, KIV_CODECTEST_SCHEMA_XML_DIR);
  return schema;
}

}  // namespace kiv::thriftjson::testschemas
