// kivfinder: the file manager's stand-in on the command line, over FinderDriver.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/finder/finderdriver.h"
#include "platform/fileprovider/finder/servicecall.h"

namespace fp = kiv::platform::fileprovider;
using fp::finder::FinderDriver;

namespace {

// Printed whole by usage(). The commands and options listed here have to match the comparisons in
// run() and main(), which take the words apart by hand.
constexpr const char* kUsage =
    "usage: kivfinder [--domain ID] [--as-process NAME] COMMAND\n"
    "  ls [--page-size N] [--count] [PATH]   list a folder through the extension, page by page\n"
    "  stat PATH                             an item's state, capabilities, decorations, upload state\n"
    "  open PATH                             fetch the file if it is not local yet; print its local path\n"
    "  cat PATH                              open the file and write its bytes to standard output\n"
    "  evict PATH                            leave the file's contents for the extension to fetch again\n"
    "  mkdir PATH | rm PATH | mv FROM TO\n"
    "  write PATH [TEXT]                     the text, or standard input without one\n"
    "  action ID ITEM...                     run the extension's action on items (paths or identifiers)\n"
    "  suppress ID [0|1]                     read or set an interaction suppression\n"
    "  services PATH [--call NAME [ARG]]     list the item's services, or call one (ARG: the container\n"
    "                                        to enumerate, or the file URL to name)\n"
    "  search [--page TOKEN] [--per-page N] QUERY  one page of the extension's search, as JSON\n"
    "  open-result IDENTIFIER                open a search result by its identifier, as JSON\n"
    "  thumbnails ITEM...                    the extension's thumbnails of items (paths or identifiers), as "
    "JSON\n"
    "  wait-idle [PATH]                      wait until no change at or below PATH waits for the extension\n"
    "--as-process NAME opens files as the program NAME would (the extension may bar it from fetching).\n";

// Exit statuses: 0 done, 1 refused (the error on standard error), 2 a command line not understood.
[[noreturn]] void usage(const char* why = nullptr) {
  if (why) {
    std::fprintf(stderr, "kivfinder: %s\n", why);
  }
  std::fputs(kUsage, stderr);
  // Ends the process, so a caller needs no value to return after a bad command line.
  std::exit(2);
}

// Reads the whole text as a number above zero, or ends the program with status 2. For example
// "200" gives 200, while "0", "-3", "12x" and a number too large for long long are all refused.
long long number(const std::string& text) {
  try {
    std::size_t used = 0;
    const long long value = std::stoll(text, &used);
    // stoll stops at the first character it cannot use: for "12x" it returns 12 with used at 2,
    // and only the comparison with the length 3 shows the leftover.
    if (used == text.size() && value > 0) {
      return value;
    }
  } catch (const std::exception&) {
  }
  usage(("not a positive number: " + text).c_str());
}

// Copies the file to standard output; false (errno set) when it cannot be read or written.
bool copyToStandardOutput(const std::string& path) {
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return false;
  }
  static char buffer[1 << 16];
  bool copied = true;
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    // A signal that interrupts the read before any byte came is no failure; the read is tried
    // again.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Zero is the end of the file and counts as success, a negative count as an error.
    if (n <= 0) {
      copied = n == 0;
      break;
    }
    // write may take fewer bytes than it is offered, as a pipe can, so the rest is offered again
    // from done. With 100 bytes read and 60 taken, the next write starts at buffer + 60 with 40
    // left.
    for (ssize_t done = 0; copied && done < n;) {
      const ssize_t w = ::write(STDOUT_FILENO, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno != EINTR) {
        copied = false;
      }
      done += w < 0 ? 0 : w;
    }
    if (!copied) {
      break;
    }
  }
  // close may change errno, and the caller prints the message for it, so the value from the failed
  // read or write is put back afterwards.
  const int error = errno;
  ::close(in);
  errno = error;
  return copied;
}

// Checks the command's words and makes the matching call on finder; a holds the words after the
// command. The result is the exit status: errors thrown by finder pass through to main(), which
// turns them into 1, and malformed words leave through usage() with 2.
int run(const FinderDriver& finder, const std::string& command, const std::vector<std::string>& a) {
  const auto need = [&](std::size_t least, std::size_t most) {
    if (a.size() < least || a.size() > most) {
      usage(("wrong number of arguments for " + command).c_str());
    }
  };
  if (command == "ls") {
    std::optional<std::int64_t> pageSize;
    bool countOnly = false;
    std::string path;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // The value is taken only if a word follows; a trailing --page-size falls through to the
      // last branch and is refused.
      if (a[i] == "--page-size" && i + 1 < a.size()) {
        pageSize = number(a[++i]);
      } else if (a[i] == "--count") {
        countOnly = true;
      } else if (path.empty() && a[i].rfind("--", 0) != 0) {
        path = a[i];
      } else {
        usage(("not understood: " + a[i]).c_str());
      }
    }
    const auto listing = finder.ls(path, pageSize);
    for (std::size_t i = 0; i < listing.pages.size(); ++i) {
      std::cout << "page " << i + 1 << ": " << listing.pages[i].count << " items, next "
                << listing.pages[i].next.value_or("end") << '\n';
    }
    std::cout << listing.count << " items in " << listing.pages.size() << " pages\n";
    if (!countOnly) {
      for (const auto& entry : listing.entries) {
        std::cout << (entry.folder ? "d " : "- ") << entry.name << '\t' << entry.identifier << '\n';
      }
      if (listing.truncated) {
        std::cout << "...\n";
      }
    }
    return 0;
  }
  if (command == "stat") {
    need(1, 1);
    std::cout << finder.stat(a[0]).dump(2) << '\n';
    return 0;
  }
  if (command == "open" || command == "cat") {
    need(1, 1);
    const std::string local = finder.open(a[0]).string();
    if (command == "open") {
      std::cout << local << '\n';
      return 0;
    }
    // copyToStandardOutput writes to the descriptor directly, past the buffer of std::cout, so
    // whatever is still buffered has to go out first to keep the order.
    std::cout.flush();
    if (!copyToStandardOutput(local)) {
      std::fprintf(stderr, "kivfinder: %s: %s\n", local.c_str(), std::strerror(errno));
      return 1;
    }
    return 0;
  }
  if (command == "evict") {
    need(1, 1);
    finder.evict(a[0]);
    return 0;
  }
  if (command == "mkdir" || command == "rm") {
    need(1, 1);
    command == "mkdir" ? finder.mkdir(a[0]) : finder.rm(a[0]);
    return 0;
  }
  if (command == "mv") {
    need(2, 2);
    finder.mv(a[0], a[1]);
    return 0;
  }
  if (command == "write") {
    need(1, 2);
    std::string bytes;
    // An empty TEXT still counts as given: it is passed on as empty contents, and standard input
    // is not read.
    if (a.size() == 2) {
      bytes = a[1];
    } else {
      // These iterators take the raw bytes, white space and zero bytes included, up to the end of
      // input.
      bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    finder.write(a[0], bytes);
    return 0;
  }
  if (command == "action") {
    if (a.size() < 2) {
      usage("action needs an identifier and at least one item");
    }
    finder.action(a[0], std::vector<std::string>(a.begin() + 1, a.end()));
    return 0;
  }
  if (command == "search") {
    std::string page;
    // Zero means not given: number() lets no zero through from the command line.
    std::int64_t perPage = 0;
    std::optional<std::string> query;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] == "--page" && i + 1 < a.size()) {
        page = a[++i];
      } else if (a[i] == "--per-page" && i + 1 < a.size()) {
        perPage = number(a[++i]);
      } else if (!query) {
        query = a[i];
      } else {
        usage(("not understood: " + a[i]).c_str());
      }
    }
    if (!query) {
      usage("search needs a query");
    }
    std::cout << finder.search(*query, page, perPage).dump(2) << '\n';
    return 0;
  }
  if (command == "open-result") {
    need(1, 1);
    std::cout << finder.openResult(a[0]).dump(2) << '\n';
    return 0;
  }
  if (command == "thumbnails") {
    if (a.empty()) {
      usage("thumbnails needs at least one item");
    }
    std::cout << finder.thumbnails(a).dump(2) << '\n';
    return 0;
  }
  if (command == "suppress") {
    need(1, 2);
    if (a.size() == 1) {
      std::cout << (finder.isSuppressed(a[0]) ? "1" : "0") << '\n';
      return 0;
    }
    if (a[1] != "0" && a[1] != "1") {
      usage("suppress takes 0 or 1");
    }
    finder.setSuppressed(a[0], a[1] == "1");
    return 0;
  }
  if (command == "services") {
    // Accepts one, three or four words: PATH alone, or PATH --call NAME with an optional ARG. PATH
    // --call without a name has two and is refused.
    if (a.empty() || (a.size() > 1 && (a[1] != "--call" || a.size() < 3 || a.size() > 4))) {
      usage("services takes PATH, then --call NAME [ARG]");
    }
    const auto services = finder.services(a[0]);
    if (a.size() == 1) {
      // No list at all is reported in words, whereas an empty list prints nothing.
      if (!services) {
        std::cout << "no services\n";
      }
      for (const auto& service : services.value_or(std::vector<fp::ItemService>())) {
        std::cout << service.name << '\t'
                  << (service.endpoint ? *service.endpoint : "error: " + service.error->description) << '\n';
      }
      return 0;
    }
    for (const auto& service : services.value_or(std::vector<fp::ItemService>())) {
      if (service.name == a[2]) {
        std::cout << fp::finder::callService(service, a.size() == 4 ? std::optional(a[3]) : std::nullopt)
                  << '\n';
        return 0;
      }
    }
    std::fprintf(stderr, "kivfinder: the item offers no service %s\n", a[2].c_str());
    return 1;
  }
  if (command == "wait-idle") {
    need(0, 1);
    finder.waitIdle(a.empty() ? std::string() : a[0]);
    return 0;
  }
  usage(("no command " + command).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string domain;
  std::string asProcess;
  // Options count only before the command. Each turn takes a pair off the front, in either order,
  // and a repeated option keeps its last value. With --domain D ls the pair goes and ls is left in
  // front.
  while (args.size() >= 2 && (args[0] == "--domain" || args[0] == "--as-process")) {
    (args[0] == "--domain" ? domain : asProcess) = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (!args.empty() && (args[0] == "--domain" || args[0] == "--as-process")) {
    usage((args[0] + " needs a value").c_str());
  }
  // The check is skipped when no name was given. A name such as ../bin/sh is refused here, before
  // a FinderDriver is made with it.
  if (!asProcess.empty() && !fp::wire::isPathComponent(asProcess)) {
    usage(("not a program's name: " + asProcess).c_str());
  }
  if (args.empty()) {
    usage();
  }
  const std::string command = args[0];
  args.erase(args.begin());
  try {
    return run(FinderDriver(domain, asProcess), command, args);
  } catch (const fp::finder::FinderError& e) {
    // The domain and code follow the text, for example (NSFileProviderErrorDomain -1004), and the
    // tests match on them.
    std::fprintf(stderr, "kivfinder: %s (%s %lld)\n", e.error().description.c_str(), e.error().domain.c_str(),
                 static_cast<long long>(e.error().code));
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kivfinder: %s\n", e.what());
    return 1;
  }
}
