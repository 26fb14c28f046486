#include "tarnel/runtime/exception/exceptionreporting.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/core/demangle.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/throw_exception.hpp>
#include <cstdio>
#include <exception>
#include <sstream>
#include <typeinfo>

#include "shared/logging/log.h"
#include "tarnel/runtime/exception/sqliteerror.h"

namespace kiv {
namespace {

constexpr const char* kNoDiagnosticInformation = "No diagnostic information available.";

// BOOST_THROW_EXCEPTION throws the engine's class inside a boost wrapper; the report names the
// class that the engine threw, not the wrapper.
std::string engineTypeName(const std::type_info& type) {
  std::string name = boost::core::demangle(type.name());
  for (const std::string_view wrapper : {"boost::wrapexcept<", "boost::exception_detail::clone_impl<",
                                         "boost::exception_detail::error_info_injector<"}) {
    if (name.size() > wrapper.size() && name.compare(0, wrapper.size(), wrapper) == 0 && name.back() == '>') {
      name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
      while (!name.empty() && name.back() == ' ') {
        name.pop_back();
      }
    }
  }
  return name;
}

std::string throwSiteFunction(const boost::exception& e) {
  const char* const* function = boost::get_error_info<boost::throw_function>(e);
  if (function == nullptr || *function == nullptr) {
    return "Unknown";
  }
  std::string text = *function;
  for (const std::string_view convention : {"__cdecl", "__thiscall"}) {
    if (const auto at = text.find(convention); at != std::string::npos) {
      text.erase(at, convention.size());
    }
  }
  // One left-to-right pass: three adjacent spaces become two, not one.
  boost::algorithm::replace_all(text, "  ", " ");
  return text;
}

std::string describeBoostException(const boost::exception& e) {
  const char* const* file = boost::get_error_info<boost::throw_file>(e);
  const int* line = boost::get_error_info<boost::throw_line>(e);
  std::string fileStem = "Unknown";
  if (file != nullptr && *file != nullptr) {
    fileStem = boost::filesystem::path(*file).stem().string();
  }
  std::ostringstream out;
  out << engineTypeName(typeid(e)) << " Error at (" << fileStem << ":" << (line != nullptr ? *line : -1)
      << " in " << throwSiteFunction(e) << ")";
  return out.str();
}

void writeToStandardError(const std::string& text) noexcept {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string reportOfCurrentException() noexcept {
  try {
    return exceptionInfoToJSON(getExceptionCategory());
  } catch (...) {
    return std::string();
  }
}

}  // namespace

std::string currentExceptionDiagnosticInformation() {
  if (!std::current_exception()) {
    return kNoDiagnosticInformation;
  }
  try {
    throw;
  } catch (const boost::exception&) {
    return boost::current_exception_diagnostic_information(true);
  } catch (const std::exception&) {
    return boost::current_exception_diagnostic_information(true);
  } catch (...) {
    // Boost would only name the dynamic type here, which says nothing useful about a thrown value.
    return kNoDiagnosticInformation;
  }
}

std::string getExceptionCategory() {
  const std::exception_ptr current = std::current_exception();
  if (!current) {
    return kNoDiagnosticInformation;
  }
  try {
    std::rethrow_exception(current);
  } catch (const io::sqlite::error& e) {
    return e.what();
  } catch (const boost::filesystem::filesystem_error& e) {
    std::ostringstream out;
    out << "Boost File System Error: " << e.code().category().name() << ':' << e.code().value();
    return out.str();
  } catch (const boost::exception& e) {
    return describeBoostException(e);
  } catch (...) {
    return currentExceptionDiagnosticInformation();
  }
}

std::string jsonToSingleLineString(const boost::property_tree::ptree& tree) {
  std::ostringstream out;
  boost::property_tree::write_json(out, tree, false);
  return out.str();
}

std::string exceptionInfoToJSON(const std::string& info) {
  try {
    boost::property_tree::ptree tree;
    tree.put(boost::property_tree::ptree::path_type("info", '.'), info);
    return jsonToSingleLineString(tree);
  } catch (...) {
    KIV_LOG_ERROR << currentExceptionDiagnosticInformation();
    return std::string();
  }
}

void printExceptionForEngine() noexcept {
  try {
    writeToStandardError("ERROR: " + reportOfCurrentException() + "\n");
  } catch (...) {
  }
}

void printExceptionForEngineForThread(std::string_view threadName) noexcept {
  try {
    std::string text = "ERROR: " + reportOfCurrentException() + " in thread: ";
    text.append(threadName);
    text += '\n';
    writeToStandardError(text);
  } catch (...) {
  }
}

}  // namespace kiv
