// The install-mode options of the engine's command line: removal of a File Provider
// domain. Every other word of the command line is left to the application options.
#pragma once

#include <boost/optional.hpp>
#include <boost/program_options/options_description.hpp>
#include <string>

namespace kiv {

class InstallOptions {
 public:
  // Parses at once (names in full only, as for the application options; unknown options,
  // abbreviations and words skipped); throws the option library's error for a missing value
  // or a repeated install option.
  InstallOptions(int argc, const char** argv);

  bool getRemoveFpeDomain() const { return removeFpeDomain_.has_value(); }
  bool getRemoveFpeDomainAndPreserveUnsyncedContent() const { return removeAndPreserve_.has_value(); }
  // The preserving option's name when given, else that of "remove-fpe-domain"; call only
  // when one of the two was given.
  const std::string& getRemoveFpeDomainName() const;
  boost::optional<std::string> getVolumeUUID() const { return volumeUUID_; }

 private:
  boost::program_options::options_description description_;
  boost::optional<std::string> removeFpeDomain_;
  boost::optional<std::string> volumeUUID_;
  boost::optional<std::string> removeAndPreserve_;
};

}  // namespace kiv
