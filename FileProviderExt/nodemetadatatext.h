// The text of an engine item record in log lines, written straight into one string: the same
// characters as the record's generated printer, without a stream and a locale per field.
#pragma once

#include <string>

#include "fpenodemetadata_types.h"

namespace kiv::extension {

std::string describeNodeMetadata(const TarnelToFpeNodeMetadata& metadata);

}  // namespace kiv::extension
