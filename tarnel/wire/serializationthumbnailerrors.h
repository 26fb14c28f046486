// Archive form of the InodeIDsForErroredThumbnails record that the engine keeps per thumbnail
// status in the fpethumbnailerrors table; for use with util::serialization. Only the list of
// inode ids is archived; a record read back always has its list present, so that it travels
// whole when it is handed back to the extension.
#pragma once

namespace kiv {
class InodeIDsForErroredThumbnails;
}

namespace boost::serialization {

template <class Archive>
void serialize(Archive& archive, kiv::InodeIDsForErroredThumbnails& record, unsigned int version);

}  // namespace boost::serialization
