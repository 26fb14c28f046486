// Binary archives of values kept in database columns: a value becomes a string of bytes
// (zero bytes included) and back. Include only where archives are written or read.
#pragma once

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>
#include <boost/serialization/version.hpp>
#include <ios>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace kiv::util::serialization {

// Flags 0: the archive header is written, and required when reading.
inline constexpr unsigned int kArchiveFlags = 0;

// Objects are always written by value, never through pointers, so no class is registered
// by name and object tracking never comes into play.
template <class T>
std::string serialize(const T& value) {
  std::stringstream stream(std::ios::in | std::ios::out | std::ios::binary);
  {
    boost::archive::binary_oarchive archive(stream, kArchiveFlags);
    archive << value;
  }
  return stream.str();
}

// For the load routines of archived classes: the reader does not check class versions
// itself, and a newer layout read as an older one would give wrong values silently.
template <class T>
void requireKnownClassVersion(unsigned int version) {
  if (version > static_cast<unsigned int>(boost::serialization::version<T>::value)) {
    throw boost::archive::archive_exception(boost::archive::archive_exception::unsupported_class_version,
                                            typeid(T).name());
  }
}

namespace detail {

// The archive reader takes the lengths it reads at their word and allocates before it reads
// the data, so a text that is not an archive at all must not reach it: its first bytes
// would become an absurd allocation. The signature is checked first instead.
void requireArchiveSignature(const std::string& text);

}  // namespace detail

// Reads into an existing object: members that the archive does not hold keep their values.
// A text that is not a valid archive (the empty text included), that is damaged, or that
// holds a newer class version than this build knows, throws
// boost::archive::archive_exception.
template <class T>
void deserialize(const std::string& text, T& value) {
  detail::requireArchiveSignature(text);
  try {
    std::stringstream stream(text, std::ios::in | std::ios::out | std::ios::binary);
    boost::archive::binary_iarchive archive(stream, kArchiveFlags);
    archive >> value;
  } catch (const std::bad_alloc&) {
    // A damaged length inside the archive.
    throw boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error,
                                            "archive declares more data than it holds");
  } catch (const std::length_error&) {
    throw boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error,
                                            "archive declares more data than it holds");
  }
}

template <class T>
T deserialize(const std::string& text) {
  T value;
  deserialize(text, value);
  return value;
}

template <class T>
std::shared_ptr<T> deserialize_shared(const std::string& text) {
  auto value = std::make_shared<T>();
  deserialize(text, *value);
  return value;
}

}  // namespace kiv::util::serialization
