/*
 * Archives an errored-thumbnails record as its id list alone, with one template serving both
 * directions.
 */
#include "tarnel/wire/serializationthumbnailerrors.h"

#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/serialization/vector.hpp>

#include "fpe_tarnel_types.h"
#include "tarnel/runtime/serialization.h"

namespace boost::serialization {

template <class Archive>
void serialize(Archive& archive, kiv::InodeIDsForErroredThumbnails& record, unsigned int version) {
  // Comes before the list is touched, so a refused version leaves the record as it was.
  kiv::util::serialization::requireKnownClassVersion<kiv::InodeIDsForErroredThumbnails>(version);
  archive& record.inodeIDs;
  if constexpr (Archive::is_loading::value) {
    // The optional list is written to the extension only when its flag is up.
    record.__isset.inodeIDs = true;
  }
}

// The header only declares the template, so callers link against these two instantiations.
template void serialize(boost::archive::binary_oarchive&, kiv::InodeIDsForErroredThumbnails&, unsigned int);
template void serialize(boost::archive::binary_iarchive&, kiv::InodeIDsForErroredThumbnails&, unsigned int);

}  // namespace boost::serialization
