// Archive form of sets of downloaded byte ranges (an interval set of unsigned 64-bit offsets),
// for use with util::serialization.
#pragma once

#include <boost/icl/discrete_interval.hpp>
#include <boost/icl/interval_set.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/item_version_type.hpp>
#include <boost/serialization/split_free.hpp>
#include <cstdint>
#include <type_traits>

#include "tarnel/runtime/serialization.h"

// The archived intervals are discrete intervals: the set must not change its interval type.
static_assert(std::is_same_v<boost::icl::interval_set<std::uint64_t>::interval_type,
                             boost::icl::discrete_interval<std::uint64_t>>);

namespace boost::serialization {

template <class Archive>
void save(Archive& archive, const boost::icl::discrete_interval<std::uint64_t>& interval, unsigned int) {
  const unsigned char bounds = interval.bounds().bits();
  const std::uint64_t lower = interval.lower();
  const std::uint64_t upper = interval.upper();
  archive << bounds << lower << upper;
}

template <class Archive>
void load(Archive& archive, boost::icl::discrete_interval<std::uint64_t>& interval, unsigned int version) {
  kiv::util::serialization::requireKnownClassVersion<boost::icl::discrete_interval<std::uint64_t>>(version);
  unsigned char bounds = 0;
  std::uint64_t lower = 0;
  std::uint64_t upper = 0;
  archive >> bounds >> lower >> upper;
  // Only the four bound kinds exist; any other byte is damage, which the set would keep.
  if (bounds > boost::icl::interval_bounds::static_closed) {
    throw boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error,
                                            "interval bounds out of range");
  }
  interval = boost::icl::discrete_interval<std::uint64_t>(lower, upper, boost::icl::interval_bounds(bounds));
}

template <class Archive>
void serialize(Archive& archive, boost::icl::discrete_interval<std::uint64_t>& interval,
               unsigned int version) {
  split_free(archive, interval, version);
}

template <class Archive>
void save(Archive& archive, const boost::icl::interval_set<std::uint64_t>& set, unsigned int) {
  const collection_size_type count(boost::icl::interval_count(set));
  const item_version_type itemVersion(0);
  archive << count << itemVersion;
  for (const auto& interval : set) {
    archive << interval;
  }
}

// Intervals are added, not inserted, so overlapping and touching ranges of an archive join.
template <class Archive>
void load(Archive& archive, boost::icl::interval_set<std::uint64_t>& set, unsigned int version) {
  kiv::util::serialization::requireKnownClassVersion<boost::icl::interval_set<std::uint64_t>>(version);
  set.clear();
  collection_size_type count(0);
  archive >> count;
  if (boost::archive::library_version_type(3) < archive.get_library_version()) {
    item_version_type itemVersion(0);
    archive >> itemVersion;
  }
  for (std::size_t i = 0; i < count; ++i) {
    boost::icl::discrete_interval<std::uint64_t> interval;
    archive >> interval;
    set.add(interval);
  }
}

template <class Archive>
void serialize(Archive& archive, boost::icl::interval_set<std::uint64_t>& set, unsigned int version) {
  split_free(archive, set, version);
}

}  // namespace boost::serialization
