// Measures the scheme handler serving a web application from the bundle: requests per second for
// the pages of the AX Center test page (its index, script and stylesheet, as Kiv_UI's build tree
// holds them, or files of the same sizes), and milliseconds per 1 MB file. Compared with the raw
// limit: the same files read whole with open and read.
//
//   velmarschemehandler_bench [page rounds, default 2000] [rounds, default 7]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "testing/support/testsupport.h"
#include "ui/VelmarFramework/velmarschemehandler.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The raw limit: the file's size asked once, then read whole into a buffer of that size.
std::size_t plainRead(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    std::abort();
  }
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  ssize_t n = 0;
  while (done < bytes.size() && (n = ::read(fd, bytes.data() + done, bytes.size() - done)) > 0) {
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done;
}

// The test page's files: copied from the build tree's bundle when it is there.
void placePage(const fs::path& app) {
  fs::create_directories(app);
  fs::path built;
  try {
    built =
        kiv::test::builtProgram("Kiv_UI").parent_path() / "Contents/Resources/x-platform-artifacts/ai-center";
  } catch (const std::exception&) {
  }
  std::error_code ec;
  if (!built.empty() && fs::exists(built / "index.html", ec)) {
    fs::copy(built, app, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return;
  }
  std::ofstream(app / "index.html") << std::string(720, 'h');
  std::ofstream(app / "app.js") << std::string(1400, 'j');
  std::ofstream(app / "style.css") << std::string(330, 'c');
}

}  // namespace

int main(int argc, char** argv) {
  const int pageRounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  kiv::test::TempDir bundle;
  const fs::path app = bundle.path() / "Contents/Resources/x-platform-artifacts/ai-center";
  placePage(app);
  std::ofstream(app / "big.js") << std::string(1 << 20, 'x');
  ::setenv("KIV_MAIN_BUNDLE", bundle.path().c_str(), 1);

  const kiv::ui::velmar::VelmarSchemeHandler handler("x-platform-artifacts/ai-center", "a=1", "index.html",
                                                     "Bench");
  const std::vector<std::string> pageUrls{"kivdrivexplat://localhost/?a=1",
                                          "kivdrivexplat://localhost/app.js",
                                          "kivdrivexplat://localhost/style.css"};
  const std::vector<fs::path> pageFiles{app / "index.html", app / "app.js", app / "style.css"};
  std::size_t pageBytes = 0;
  for (const auto& file : pageFiles) {
    pageBytes += fs::file_size(file);
  }

  double bestServe = std::numeric_limits<double>::max();
  double bestRead = std::numeric_limits<double>::max();
  double bestBigServe = std::numeric_limits<double>::max();
  double bestBigRead = std::numeric_limits<double>::max();
  std::size_t sink = 0;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < pageRounds; ++i) {
      for (const auto& url : pageUrls) {
        const auto response = handler.start(kiv::platform::ui::SchemeRequest{url});
        if (response.error) {
          std::fprintf(stderr, "failed: %s\n", response.error->description.c_str());
          return 1;
        }
        sink += response.body.size();
      }
    }
    bestServe = std::min(bestServe, seconds(start));
    start = Clock::now();
    for (int i = 0; i < pageRounds; ++i) {
      for (const auto& file : pageFiles) {
        sink += plainRead(file);
      }
    }
    bestRead = std::min(bestRead, seconds(start));

    constexpr int kBigReads = 50;
    start = Clock::now();
    for (int i = 0; i < kBigReads; ++i) {
      sink += handler.start(kiv::platform::ui::SchemeRequest{"kivdrivexplat://localhost/big.js"}).body.size();
    }
    bestBigServe = std::min(bestBigServe, seconds(start) / kBigReads);
    start = Clock::now();
    for (int i = 0; i < kBigReads; ++i) {
      sink += plainRead(app / "big.js");
    }
    bestBigRead = std::min(bestBigRead, seconds(start) / kBigReads);
  }
  const double requests = 3.0 * pageRounds;
  std::printf("page files (%zu bytes in 3 files), best of %d rounds of %.0f requests:\n", pageBytes, rounds,
              requests);
  std::printf("  scheme handler: %10.0f requests/s (%.2f us each)\n", requests / bestServe,
              1e6 * bestServe / requests);
  std::printf("  plain read:     %10.0f reads/s    (%.2f us each)\n", requests / bestRead,
              1e6 * bestRead / requests);
  std::printf("  ratio: %.2fx the plain read\n", bestServe / bestRead);
  std::printf("1 MB file:\n");
  std::printf("  scheme handler: %.3f ms\n", 1e3 * bestBigServe);
  std::printf("  plain read:     %.3f ms\n", 1e3 * bestBigRead);
  std::printf("  ratio: %.2fx the plain read\n", bestBigServe / bestBigRead);
  return sink == 0 ? 1 : 0;
}
