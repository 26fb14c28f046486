// Process entry of the streaming engine. Provisional: it reads the install and
// application options, prints the usage, opens the log with the option block and ends;
// the application runner takes over the run once it exists.
#include <boost/exception/diagnostic_information.hpp>
#include <iostream>
#include <memory>

#include "shared/logging/log.h"
#include "shared/logging/logger.h"
#include "tarnel/app/appoptionsimpl.h"
#include "tarnel/app/installoptions.h"
#include "tarnel/exception/baseexception.h"
#include "tarnel/exception/exceptionreporting.h"

namespace kiv {

namespace {

constexpr const char* kEngineVersion = "2.56.271.0";
// A failure before the log is open; TarnelExitCode leaves this status unnamed.
constexpr int kStartupFailure = 1;

KIV_DECLARE_EXCEPTION(InstallModeUnavailableException, BaseException);

}  // namespace

int main(int argc, const char** argv) {
  std::unique_ptr<AppOptionsImpl> options;
  try {
    {
      const InstallOptions installOptions(argc, argv);
      if (installOptions.getRemoveFpeDomain() ||
          installOptions.getRemoveFpeDomainAndPreserveUnsyncedContent()) {
        KIV_THROW(InstallModeUnavailableException() << exceptionExceptionMessage(
                      "Removing a File Provider domain is not available in this build"));
      }
    }
    options = std::make_unique<AppOptionsImpl>(argc, argv);
    if (options->helpRequested()) {
      options->printUsage();
      return 0;
    }
  } catch (...) {
    std::cerr << boost::current_exception_diagnostic_information(true) << std::endl;
    return kStartupFailure;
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
      std::cerr << boost::current_exception_diagnostic_information(true) << std::endl;
      return kStartupFailure;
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
