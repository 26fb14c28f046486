// Texts that describe the exception in flight: for log records, and as the one-line JSON
// report written to standard error when a failure ends the engine or one of its threads.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <string>
#include <string_view>

namespace kiv {

// Boost's verbose diagnostic information of the exception in flight (throw site, dynamic
// type, what() and the tagged values), or "No diagnostic information available.".
// Call only inside a catch block.
std::string currentExceptionDiagnosticInformation();

// A short one-line description of the exception in flight, chosen by its type.
// Call only inside a catch block.
std::string getExceptionCategory();

// {"info":"<info>"} followed by a newline; an empty string (and an error record) when it
// cannot be built.
std::string exceptionInfoToJSON(const std::string& info);

// Writes `tree` as JSON without indentation; the text ends with a newline.
std::string jsonToSingleLineString(const boost::property_tree::ptree& tree);

// "ERROR: " + the JSON report of getExceptionCategory() + newline, to standard error.
// Call only inside a catch block; never throws.
void printExceptionForEngine() noexcept;

// As printExceptionForEngine, followed by " in thread: " and the thread's name.
void printExceptionForEngineForThread(std::string_view threadName) noexcept;

}  // namespace kiv
