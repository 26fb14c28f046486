// Reading the cloud mode's command line.
#include "testing/syncpeer/cloudoptions.h"

#include <cstdint>
#include <cstdlib>
#include <ostream>

namespace kiv::peers::cloud {

// The defaults shown in the text are typed by hand: the (20) repeats the 20000 ms of
// CloudOptions::connectTimeout, so a change to one needs a change to the other.
void printCloudUsage(std::ostream& out) {
  out << "usage: kiv-syncpeer cloud --product NAME --cloud DIR [options] [-- ENGINE ARGS...]\n"
      << "Stands in for the main sync application with DIR/cloud as the cloud and\n"
      << "DIR/cloud.index.json as its index (cloud ids, versions, checksums).\n\n"
      << "  --product NAME             product name in the socket file names (required)\n"
      << "  --cloud DIR                folder of the cloud, its index and the control socket (required)\n"
      << "  --user NAME                user name sent with engineReady (default: $USER)\n"
      << "  --engine PATH              start this engine with the arguments after --; the stand-in\n"
      << "                             then exits with the engine's exit status\n"
      << "  --connect-timeout SECONDS  how long to wait for the engine's socket (20)\n"
      << "  --shell-answers FILE       also serve ShellToSync in the group container, answering\n"
      << "                             from FILE: [{\"method\": M, \"args\": {..}, \"result\": {..}}]\n"
      << "  --ui PATH                  start this menu-bar application with -product-name NAME; it\n"
      << "                             calls UIToSync (served on ~/.NAME_EngineServer in any case)\n"
      << "  --ui-fail METHOD           fail every UIToSync call of METHOD (repeats)\n"
      << "                             fileTransfers and networkActivity answer with the stand-in's\n"
      << "                             running downloads and uploads, or with DIR/ui-transfers.json\n"
      << "                             when it exists (read at every call; see uitransfers.h)\n"
      << "  --drive DIR                the drive's local folder, where sysPath answers point\n"
      << "                             (default: DIR/cloud)\n"
      << "  --download-rate BYTES      serve downloads at this many bytes a second (a slow line)\n"
      << "  --schema DIR --schema-xml DIR  descriptions of the interface files (--schema repeats)\n\n"
      << "usage: kiv-syncpeer ctl --cloud DIR "
         "rescan [--summary]|fail-next-download|overrun-next-download|hold-events|dump|quit\n"
      << "       kiv-syncpeer ctl --cloud DIR call|shell|ui METHOD [ARGS-JSON]\n"
      << "       kiv-syncpeer ctl --cloud DIR fail-ui METHOD\n"
      << "       kiv-syncpeer ctl --cloud DIR prompt TYPE [DATA-JSON] | close-prompt TYPE ID\n"
      << "       kiv-syncpeer ctl --cloud DIR notify TYPE [DATA-JSON]\n"
      << "       kiv-syncpeer ctl --cloud DIR share ITEM-ID ITEM-TYPE ACTION TOKEN EXPIRY-S\n"
      << "  share sends the share prompt (type 41) and prints its request id; the dialog's reports\n"
      << "  are listed under ui.share of dump;\n"
      << "  prompt sends SyncToUI showPrompt and prints the request id; close-prompt sends closePrompt;\n"
      << "  notify sends SyncToUI showNotification;\n"
      << "  the answers (UIToSync showPromptResponse) are listed under ui.promptResponses of dump\n"
      << "  call sends one SyncToTarnel call over the engine connection and prints its reply;\n"
      << "  shell sends one SyncToShell call to the extension's server (EngineToFpe in the group\n"
      << "  container, named after --product) and prints its reply; ui sends one SyncToUI call to\n"
      << "  the menu-bar application (~/.NAME_UIServer); fail-ui fails later UIToSync calls of METHOD\n";
}

// Sets the defaults first, lets the loop overwrite them, and checks the result as a whole at the
// end, so the options before -- may come in any order. When a single-valued option is repeated the
// last one wins, while --schema and --ui-fail collect their values.
CloudOptions parseCloudOptions(int argc, char** argv) {
  CloudOptions o;
  o.schemaJson = {KIV_THRIFTJSON_SCHEMA_JSON_DIR, KIV_THRIFTJSON_SCHEMA_SHELL_DIR};
  bool schemaGiven = false;
  o.schemaXml = KIV_THRIFTJSON_SCHEMA_XML_DIR;
  // getenv returns null for an unset variable, and a string must not be assigned from null. This
  // runs before the loop so that --user can override it.
  if (const char* user = std::getenv("USER")) {
    o.user = user;
  }
  // Takes the loop's index by reference and moves it onto the value, so that the loop's own ++i
  // then steps past it. With --product at index 2 the value is argv[3], i is left at 3, and
  // parsing goes on at 4.
  auto value = [&](int& i) -> std::string {
    // The index has not moved yet, so argv[i] is still the option's name for the message.
    if (i + 1 >= argc) {
      throw UsageError(std::string(argv[i]) + " needs a value");
    }
    return argv[++i];
  };
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // The inner loop shares i and runs it to argc, which ends the outer loop too. Words meant for
    // the engine are therefore never read as options here, even when they are spelled the same.
    if (arg == "--") {
      for (++i; i < argc; ++i) {
        o.engineArgs.emplace_back(argv[i]);
      }
    } else if (arg == "--product") {
      o.product = value(i);
    } else if (arg == "--cloud") {
      o.base = value(i);
    } else if (arg == "--user") {
      o.user = value(i);
    } else if (arg == "--engine") {
      o.engine = value(i);
    } else if (arg == "--connect-timeout") {
      try {
        // Fractions are allowed and anything below a millisecond is cut off: 0.5 gives 500 ms,
        // 1.2345 gives 1234 ms. A missing value keeps its own message, because UsageError is a
        // runtime_error and passes the handler below.
        o.connectTimeout = std::chrono::milliseconds(static_cast<int64_t>(std::stod(value(i)) * 1000));
      } catch (const std::invalid_argument&) {
        throw UsageError("--connect-timeout needs a number of seconds");
      }
    } else if (arg == "--schema") {
      // exchange returns the old flag, so the first --schema drops the built-in folders and later
      // ones add to the list: "--schema a --schema b" leaves a and b.
      if (!std::exchange(schemaGiven, true)) {
        o.schemaJson.clear();
      }
      o.schemaJson.emplace_back(value(i));
    } else if (arg == "--ui") {
      o.ui = value(i);
    } else if (arg == "--drive") {
      o.drive = value(i);
    } else if (arg == "--ui-fail") {
      o.uiFailing.insert(value(i));
    } else if (arg == "--shell-answers") {
      o.shellAnswers = value(i);
    } else if (arg == "--download-rate") {
      try {
        std::size_t used = 0;
        const std::string text = value(i);
        // stoll stops at the first character that is no digit, so the count it used is compared
        // with the length: "100k" gives 100 with 3 of 4 characters used and is refused.
        o.downloadRate = std::stoll(text, &used);
        if (used != text.size() || o.downloadRate < 0) {
          throw std::invalid_argument(text);
        }
      } catch (const std::exception&) {
        // The throw above lands here too, and so does value's UsageError, so a missing, malformed,
        // negative or too large number gets this one message.
        throw UsageError("--download-rate needs a number of bytes a second");
      }
    } else if (arg == "--schema-xml") {
      o.schemaXml = value(i);
    } else {
      throw UsageError("unknown option " + arg);
    }
  }
  if (o.product.empty() || o.base.empty()) {
    throw UsageError("--product and --cloud are required");
  }
  // Without an engine to start, the arguments would be dropped silently. A bare -- with nothing
  // after it passes.
  if (!o.engineArgs.empty() && o.engine.empty()) {
    throw UsageError("engine arguments need --engine");
  }
  // Reached when USER is unset or empty and --user gave nothing, and also for an explicitly empty
  // --user.
  if (o.user.empty()) {
    o.user = "user";
  }
  return o;
}

}  // namespace kiv::peers::cloud
