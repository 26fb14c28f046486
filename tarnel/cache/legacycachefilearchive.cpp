#include "tarnel/cache/legacycachefilearchive.h"

#include <boost/serialization/version.hpp>

#include "tarnel/runtime/serialization.h"
#include "tarnel/runtime/serializationintervalset.h"

namespace kiv::cachefilearchive::detail {

// Stand-ins that write the layout of one class version each. An archive of objects written by
// value names no types, so their bytes are those of the record at that version.
struct CacheDataForm {
  std::string cacheDataId;

  template <class Archive>
  void serialize(Archive& archive, unsigned int) {
    archive << cacheDataId;
  }
};

template <class Archive>
void writeRecordFields(Archive& archive, const LegacyCacheFileRecord& record) {
  archive << record.inodeId << record.intervals << record.size << record.sizeAtLastConsistentState
          << record.dirtyData;
}

struct RecordFormV0 {
  const LegacyCacheFileRecord* record;

  template <class Archive>
  void serialize(Archive& archive, unsigned int) {
    writeRecordFields(archive, *record);
  }
};

struct RecordFormV1 {
  const LegacyCacheFileRecord* record;

  template <class Archive>
  void serialize(Archive& archive, unsigned int) {
    writeRecordFields(archive, *record);
    const CacheDataForm cacheData{*record->cacheDataId};
    archive << cacheData;
  }
};

}  // namespace kiv::cachefilearchive::detail

BOOST_CLASS_VERSION(kiv::cachefilearchive::detail::RecordFormV1, 1)

namespace kiv::cachefilearchive {

std::string writeLegacyCacheFileArchive(const LegacyCacheFileRecord& record) {
  if (record.cacheDataId) {
    return util::serialization::serialize(detail::RecordFormV1{&record});
  }
  return util::serialization::serialize(detail::RecordFormV0{&record});
}

}  // namespace kiv::cachefilearchive
