// The value types of the content cache's signatures: byte intervals and their sets, byte
// buffers and texts.
#pragma once

#include <boost/icl/discrete_interval.hpp>
#include <boost/icl/interval_set.hpp>
#include <cstdint>
#include <span>
#include <string>

namespace kiv {

// Byte ranges of a file's contents. The cache stores right-open intervals [lower, upper) and
// keeps every set joined: disjoint, non-touching intervals in ascending order.
using Interval = boost::icl::discrete_interval<std::uint64_t>;
using IntervalSet = boost::icl::interval_set<std::uint64_t>;

// A read-only span of received bytes.
using ConstBuffer = std::span<const char>;

using NativeString = std::string;

// The end of the downloaded data: the upper end of the highest interval, 0 for an empty set.
// This is the extent of the data, not the sum of the intervals.
inline std::uint64_t extentOf(const IntervalSet& intervals) {
  return intervals.empty() ? 0 : boost::icl::last_next(*intervals.rbegin());
}

}  // namespace kiv
