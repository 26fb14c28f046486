// Archive form of NodeMetadata records, which the event rows of databases older than
// schema version 7 kept whole; for use with util::serialization. Only name, vpath, type,
// inodeId, parentId, size and the two time stamps are archived; the other fields keep their
// defaults (optional fields unset). Reading ignores the archived class version.
#pragma once

namespace kiv {
class NodeMetadata;
}

namespace boost::serialization {

template <class Archive>
void serialize(Archive& archive, kiv::NodeMetadata& metadata, unsigned int version);

}  // namespace boost::serialization
