// Measures what the updater does with a new package, a download over loopback HTTP and the whole
// check (chain, names, table, signature, every file), against `sha256sum` of the same file in the
// same run. Prints the figures and their ratio.
//
//   packageverify_bench [megabytes, default 200] [rounds, default 3]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>

#include "autoupdater/mac/KivAutoupdater/Install/aucodesignature.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/paths.h"
#include "platform/launchd/launchdtestsupport.h"
#include "platform/net/nettestsupport.h"
#include "platform/net/urlsession.h"
#include "platform/process/process.h"
#include "platform/security/trust.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Converting to a double-based duration keeps the fractions of a second that a cast to whole
// seconds would drop.
double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

// Builds one signed package, then in each round times download plus verification and afterwards
// sha256sum on the same downloaded file. Any failure ends the run with status 1, so figures are
// printed only if all rounds succeeded.
int main(int argc, char** argv) {
  const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  kiv::test::ScopedHome home;
  kiv::test::TempDir dir;
  const auto chain = kiv::test::makeTestChain();
  // Without these anchors the test chain would not be trusted and verification would fail.
  kiv::test::installAnchors(chain, kp::sysPath(kp::security::kAnchorsFolder));

  // Incompressible contents, as an application's binaries mostly are once compressed.
  {
    // The enclosing block closes the stream, so the file is fully written before the package
    // writer reads it.
    std::ofstream out(dir / "payload.bin", std::ios::binary);
    // A fixed seed gives the same contents on every run, which keeps results comparable.
    std::mt19937_64 random(42);
    std::string block(1 << 20, '\0');
    for (std::uint64_t m = 0; m < megabytes; ++m) {
      // The block is 1 MiB, a multiple of 8, so 131,072 random values fill it exactly.
      for (std::size_t i = 0; i < block.size(); i += 8) {
        const auto value = random();
        std::memcpy(block.data() + i, &value, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  kp::xar::Writer writer;
  writer.addDirectory("payload");
  writer.addFile("payload/Applications/Kiv.app/Contents/MacOS/Kiv", dir / "payload.bin", 0755);
  writer.setSigner({chain.leaf.privateKeyPem, chain.derLeafFirst()});
  writer.write(dir / "Kiv.pkg");
  // The package now holds the contents, so the raw copy can go; at the default size that frees 200
  // MiB.
  fs::remove(dir / "payload.bin");
  const auto size = fs::file_size(dir / "Kiv.pkg");

  kiv::test::LoopbackHttpServer server;
  server.route("/Kiv.pkg", {.file = dir / "Kiv.pkg"});
  const auto queue = kp::dispatch::Queue::serial("bench");
  kp::net::UrlSessionConfiguration configuration;
  // Downloads land in the same folder that the handler renames into, so the rename stays within
  // one filesystem and copies no data into the timing.
  configuration.temporaryFolder = dir.path();
  kp::net::UrlSession session(configuration, queue);

  double bestOurs = 1e9;
  double bestDownload = 1e9;
  double bestSum = 1e9;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    // The handler runs on the session's queue and refers to locals of this round. Waiting on the
    // future below keeps them alive until it has delivered its result.
    std::promise<std::pair<double, bool>> done;
    auto task =
        session.downloadTask({server.url("/Kiv.pkg"), {}}, [&](const fs::path& location, auto, auto error) {
          const auto downloaded = Clock::now();
          if (error) {
            done.set_value({0, false});
            return;
          }
          const fs::path kept = dir / "downloaded.pkg";
          fs::rename(location, kept);
          // The download time was taken on entry to the handler, so it excludes the check that
          // runs here; the total is measured after the result is received and includes both.
          done.set_value({seconds(downloaded - start),
                          kiv::autoupdater::AUCodeSignature::verifyCodeSignatureAtPath(kept)});
        });
    task->resume();
    const auto [download, valid] = done.get_future().get();
    const double ours = seconds(Clock::now() - start);
    if (!valid) {
      std::fprintf(stderr, "the package did not verify\n");
      return 1;
    }
    const auto sumStart = Clock::now();
    // Runs after verification, on a file that has just been read, and its time includes starting
    // the process.
    const auto sum = kp::process::runTool("/usr/bin/sha256sum", {(dir / "downloaded.pkg").string()}, true);
    const double sumTime = seconds(Clock::now() - sumStart);
    if (!sum.started || sum.status != 0) {
      std::fprintf(stderr, "sha256sum failed\n");
      return 1;
    }
    fs::remove(dir / "downloaded.pkg");
    // Each minimum is kept separately, so the best total and the best download may come from
    // different rounds.
    bestOurs = std::min(bestOurs, ours);
    bestDownload = std::min(bestDownload, download);
    bestSum = std::min(bestSum, sumTime);
  }
  std::printf("package: %.1f MiB\n", static_cast<double>(size) / (1 << 20));
  std::printf("download + full verification: %.3f s (download alone %.3f s)\n", bestOurs, bestDownload);
  std::printf("sha256sum of the same file:    %.3f s\n", bestSum);
  // Above 1, download and verification together took longer than sha256sum: 0.9 s against 0.6 s
  // prints 1.50.
  std::printf("ratio: %.2f\n", bestOurs / bestSum);
  return 0;
}
