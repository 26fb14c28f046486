// The root of the engine's exception family: a standard exception that carries its throw
// site and tagged details (message, path, inode, database version, errno).
#pragma once

#include <boost/exception/errinfo_errno.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/throw_exception.hpp>
#include <cstdint>
#include <exception>
#include <string>

namespace kiv {

// Engine exceptions never override what(); their message is the exceptionExceptionMessage value.
struct BaseException : virtual std::exception, virtual boost::exception {};

using exceptionExceptionMessage = boost::error_info<struct tag_exceptionExceptionMessage, std::string>;
using exceptionPathObject = boost::error_info<struct tag_exceptionPathObject, boost::filesystem::path>;
using exceptionInodeIdObject = boost::error_info<struct tag_exceptionInodeIdObject, std::uint64_t>;
using exceptionDBVersion = boost::error_info<struct tag_exceptionDBVersion, int>;
using boost::errinfo_errno;

// The message attached to an engine exception, or empty when none was attached.
inline std::string exceptionMessage(const boost::exception& e) {
  const std::string* message = boost::get_error_info<exceptionExceptionMessage>(e);
  return message ? *message : std::string();
}

}  // namespace kiv

// Declares an engine exception type deriving from `Base`.
#define KIV_DECLARE_EXCEPTION(Name, Base) \
  struct Name : Base {}

// Throws with the caller's source location: KIV_THROW(FooException() << exceptionExceptionMessage("..."));
#define KIV_THROW(e) BOOST_THROW_EXCEPTION(e)
