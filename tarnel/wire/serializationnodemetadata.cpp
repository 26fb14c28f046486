#include "tarnel/wire/serializationnodemetadata.h"

#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/serialization/string.hpp>
#include <cstdint>

#include "nodemetadata_types.h"

namespace boost::serialization {

// The stored class version is ignored: every event record of the old layout has these
// fields in this order whatever version its writer stamped on it, and refusing one would
// leave its database unable to reach the column layout.
template <class Archive>
void serialize(Archive& archive, kiv::NodeMetadata& metadata, unsigned int /*version*/) {
  std::int32_t type = static_cast<std::int32_t>(metadata.type);
  archive& metadata.name;
  archive& metadata.vpath;
  archive& type;
  archive& metadata.inodeId;
  archive& metadata.parentId;
  archive& metadata.size;
  archive& metadata.createdAtTimestamp;
  archive& metadata.modifiedAtTimestamp;
  metadata.type = static_cast<ItemType::type>(type);
}

template void serialize(boost::archive::binary_oarchive&, kiv::NodeMetadata&, unsigned int);
template void serialize(boost::archive::binary_iarchive&, kiv::NodeMetadata&, unsigned int);

}  // namespace boost::serialization
