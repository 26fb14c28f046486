// Process entry of the streaming engine: reads the install and the application options,
// prints the usage when asked, and opens the log with the option block. A failure before
// the log is open ends the process with status 1 and one line on standard error.
#include <boost/program_options/errors.hpp>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "shared/logging/log.h"
#include "shared/logging/logger.h"
#include "tarnel/app/appoptionsimpl.h"
#include "tarnel/app/installoptions.h"
#include "tarnel/exception/baseexception.h"
#include "tarnel/exception/exceptionreporting.h"

namespace kiv {

namespace {

constexpr const char* kProgramName = "fpetarnel";
constexpr const char* kEngineVersion = "2.56.271.0";
// A failure before the log is open; TarnelExitCode leaves this status unnamed.
constexpr int kStartupFailure = 1;

// A value from the command line may hold any byte; standard error gets it as one line.
std::string printable(const std::string& text) {
  std::string result;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      result += escaped;
    } else {
      result += c;
    }
  }
  return result;
}

// What failed, in words for the user: the message an engine exception carries, otherwise
// the exception's own text; never the throw site inside the build or the library's dump.
std::string describeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    if (const auto* tagged = dynamic_cast<const boost::exception*>(&e)) {
      const std::string message = exceptionMessage(*tagged);
      if (!message.empty()) {
        return message;
      }
    }
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// "fpetarnel: <what>", and for a mistake on the command line the way to the usage text.
int failBeforeTheLog(const std::string& what, bool usageHint) {
  std::cerr << kProgramName << ": " << printable(what) << "\n";
  if (usageHint) {
    std::cerr << "Try '" << kProgramName << " --help'.\n";
  }
  std::cerr << std::flush;
  return kStartupFailure;
}

}  // namespace

int main(int argc, const char** argv) {
  std::unique_ptr<AppOptionsImpl> options;
  try {
    {
      const InstallOptions installOptions(argc, argv);
      if (installOptions.getRemoveFpeDomain() ||
          installOptions.getRemoveFpeDomainAndPreserveUnsyncedContent()) {
        return failBeforeTheLog("Removing a File Provider domain is not available in this build", false);
      }
    }
    options = std::make_unique<AppOptionsImpl>(argc, argv);
    if (options->helpRequested()) {
      options->printUsage();
      return 0;
    }
  } catch (const boost::program_options::error& e) {
    return failBeforeTheLog(e.what(), true);
  } catch (...) {
    return failBeforeTheLog(describeCurrentException(), false);
  }

  int status = 0;
  {
    std::unique_ptr<logging::Logger> logger;
    try {
      logger = std::make_unique<logging::Logger>(options->getLogLevel());
      logger->addFileLog(options->getLogsPath(), options->getProductName(), "Tarnel", kEngineVersion,
                         static_cast<int>(options->getMaxLogFiles()));
    } catch (...) {
      // Without a log (an unwritable logs folder, say) standard error is the only witness.
      return failBeforeTheLog(describeCurrentException(), false);
    }
    try {
      KIV_LOG_INFO << "This build has FPE functionality";
      KIV_LOG_INFO << "Options: "
                   << "\n"
                   << *options;
      KIV_LOG_INFO << "done";
    } catch (...) {
      KIV_LOG_ERROR << currentExceptionDiagnosticInformation();
      printExceptionForEngine();
      status = kStartupFailure;
    }
  }
  options.reset();
  return status;
}

}  // namespace kiv

int main(int argc, char** argv) {
  return kiv::main(argc, const_cast<const char**>(argv));
}
