/*
 * Picks the domain-removal options out of the full command line and ignores the rest. The
 * constructor parses into local strings, then copies those of the options that were present into
 * optionals, which the accessors read.
 */
#include "tarnel/runtime/config/installoptions.h"

#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/program_options/variables_map.hpp>
#include <cassert>

namespace po = boost::program_options;

namespace kiv {

InstallOptions::InstallOptions(int argc, const char** argv) {
  std::string removeName;
  std::string volume;
  std::string preserveName;
  // clang-format off
  description_.add_options()
      ("remove-fpe-domain", po::value<std::string>(&removeName),
       "Attempts to remove fpe domain and exits with status code 0 on success, non-zero otherwise")
      ("delete-domain-on-volume", po::value<std::string>(&volume),
       "Used to remove a domain on a specific volume. If not set, assume the domain is in the default location")
      ("remove-fpe-domain-and-preserve-unsynced-content", po::value<std::string>(&preserveName));
  // clang-format on
  // The style of the application options: names written in full. A guessed abbreviation would
  // turn a mistyped application option into a domain removal.
  const int style = po::command_line_style::unix_style ^ po::command_line_style::allow_guessing;
  po::variables_map variables;
  po::store(po::command_line_parser(argc, argv).options(description_).style(style).allow_unregistered().run(),
            variables);
  // Fills the local strings from the parsed map, so it must run before they are copied below.
  po::notify(variables);
  // Presence decides, not the text, so the flag does not depend on the name's content.
  if (variables.count("remove-fpe-domain")) {
    removeFpeDomain_ = removeName;
  }
  if (variables.count("delete-domain-on-volume")) {
    volumeUUID_ = volume;
  }
  if (variables.count("remove-fpe-domain-and-preserve-unsynced-content")) {
    removeAndPreserve_ = preserveName;
  }
}

const std::string& InstallOptions::getRemoveFpeDomainName() const {
  // The assertion disappears in builds with NDEBUG, so callers must check the two flags first. The
  // returned reference lives only as long as this object.
  assert((removeAndPreserve_ || removeFpeDomain_) && "asked for a domain name without a removal option");
  return removeAndPreserve_ ? *removeAndPreserve_ : *removeFpeDomain_;
}

}  // namespace kiv
