/*
 * Defaults the special members here, because destroying or moving the vector of events needs the
 * complete FileLevelEvent, which the header only declares.
 */
#include "tarnel/database/deserializeddata.h"

#include "sync_types.h"
#include "tarnel/cache/fpecachefile.h"
#include "tarnel/model/filetree/fsnode/macfsnode.h"

namespace kiv {

DeserializedData::DeserializedData() = default;
DeserializedData::~DeserializedData() = default;
DeserializedData::DeserializedData(DeserializedData&&) noexcept = default;
DeserializedData& DeserializedData::operator=(DeserializedData&&) noexcept = default;

}  // namespace kiv
