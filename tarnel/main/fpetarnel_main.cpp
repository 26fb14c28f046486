// Process entry of the streaming engine: removes a File Provider domain in install mode;
// otherwise reads the application options, opens the log, hands the run to the application
// runner and turns the failure that ended it into the engine's fixed exit status.
#if defined(__linux__)
#include <malloc.h>
#endif

#include <boost/exception/diagnostic_information.hpp>
#include <boost/optional.hpp>
#include <boost/program_options/errors.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/fileprovider.h"
#include "shared/logging/log.h"
#include "shared/logging/logger.h"
#include "tarnel/fpe/domain/fpedomain.h"
#include "tarnel/main/apprunner.h"
#include "tarnel/main/exitstatus.h"
#include "tarnel/runtime/config/appoptionsimpl.h"
#include "tarnel/runtime/config/installoptions.h"
#include "tarnel/runtime/exception/baseexception.h"
#include "tarnel/runtime/exitsignal/exitsignal.h"

namespace kiv {

namespace {

constexpr const char* kProgramName = "fpetarnel";
constexpr const char* kEngineVersion = "2.56.271.0";
// Install mode reads no application options, so it always works on the default product.
constexpr const char* kInstallProductName = "Kiv";
constexpr std::chrono::seconds kRemoveFpeTimeout{21600};
// A failure before the log is open; TarnelExitCode leaves this status unnamed.
constexpr int kStartupFailure = 1;

// A value from the command line may hold any byte; standard error gets control characters
// escaped, line breaks kept only where `keepLineBreaks` says so.
std::string printable(const std::string& text, bool keepLineBreaks) {
  std::string result;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && !(keepLineBreaks && c == '\n')) || byte == 0x7f) {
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
// the exception's own text.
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
void writeWhatFailed(const std::string& what, bool usageHint) {
  std::cerr << kProgramName << ": " << printable(what, false) << "\n";
  if (usageHint) {
    std::cerr << "Try '" << kProgramName << " --help'.\n";
  }
}

// The start-up handler: what failed on the first line, then Boost's verbose diagnostic
// information of the exception (throw site, dynamic type, what() and the tagged details).
// Call only inside a catch block.
int failAtStartUp() {
  bool commandLineMistake = false;
  try {
    throw;
  } catch (const boost::program_options::error&) {
    commandLineMistake = true;
  } catch (...) {
  }
  writeWhatFailed(describeCurrentException(), commandLineMistake);
  std::cerr << printable(boost::current_exception_diagnostic_information(true), true) << "\n" << std::flush;
  return kStartupFailure;
}

// Empty: not install mode. Otherwise the status of the removal, which throws
// FailedToRemoveFpeDomainException when it fails.
boost::optional<int> checkInstallOptions(InstallOptions& options) {
  if (!options.getRemoveFpeDomain() && !options.getRemoveFpeDomainAndPreserveUnsyncedContent()) {
    return boost::none;
  }
  ExitSignal exitSignal;
  const std::unique_ptr<FpeDomainBase> domain = std::make_unique<FpeDomain>(exitSignal, kInstallProductName);
  const boost::optional<std::string> volume = options.getVolumeUUID();
  const FpeDomainBase::Result result =
      domain->removeFpeWithTimeout(options.getRemoveFpeDomainName(), kRemoveFpeTimeout,
                                   options.getRemoveFpeDomainAndPreserveUnsyncedContent(),
                                   volume ? std::optional<std::string>(*volume) : std::nullopt);
  return static_cast<int>(result);
}

// Ends the File Provider's completion threads while the log is still open: an answer that comes
// after its wait gave up would otherwise run its handler, and log, while the process exits.
void stopFileProviderCompletions() {
  const std::vector<std::string> dropped = platform::fileprovider::stopCompletions();
  if (dropped.empty()) {
    return;
  }
  std::string operations;
  for (const std::string& operation : dropped) {
    operations += (operations.empty() ? "" : ", ") + operation;
  }
  KIV_LOG_INFO << "Dropping " << dropped.size()
               << " File Provider completion(s) that came too late: " << operations;
}

}  // namespace

int main(int argc, const char** argv) {
#if defined(__GLIBC__)
  // Some thirty threads would otherwise get up to eight malloc arenas per core, and memory that
  // one arena frees (a large reply built on a server thread) serves no other thread. The engine
  // does its work under one mutex, so two arenas cost no contention worth the memory.
  mallopt(M_ARENA_MAX, 2);
#endif
  std::unique_ptr<AppOptionsImpl> options;
  try {
    {
      InstallOptions installOptions(argc, argv);
      if (const boost::optional<int> status = checkInstallOptions(installOptions)) {
        return *status;
      }
    }
    options = std::make_unique<AppOptionsImpl>(argc, argv);
    if (options->helpRequested()) {
      options->printUsage();
      return 0;
    }
  } catch (...) {
    return failAtStartUp();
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
      writeWhatFailed(describeCurrentException(), false);
      std::cerr << std::flush;
      return kStartupFailure;
    }
    try {
      KIV_LOG_INFO << "This build has FPE functionality";
      KIV_LOG_INFO << "Options: "
                   << "\n"
                   << *options;
      ApplicationRunner::runApp(*options);
      stopFileProviderCompletions();
      KIV_LOG_INFO << "done";
    } catch (...) {
      status = exitStatusForCurrentException();
      stopFileProviderCompletions();
    }
  }
  options.reset();
  return status;
}

}  // namespace kiv

int main(int argc, char** argv) {
  return kiv::main(argc, const_cast<const char**>(argv));
}
