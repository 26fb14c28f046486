/*
 * Takes a user's path through the drive: list, read, append, save, make, rename, remove and evict,
 * comparing the outcome with the cloud folder. runDriveRoad() chooses between a FUSE mount and a
 * plain folder and tells kivfpd through the environment, then DriveRoad::travel() runs the steps
 * in order. presentation() sets drive_ and commands_, which the later steps depend on, and report_
 * carries the expected report text from append() to editorSave(). The steps also build on each
 * other's files and download counts, so they can't be reordered freely.
 */
#include "testing/e2e/driveroad.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fileprovider/control.h"
#include "platform/fileprovider/fuse/mount.h"
#include "testing/e2e/drivebench.h"
#include "testing/e2e/drivecommands.h"
#include "testing/e2e/road.h"

namespace kiv::e2e {

namespace {

namespace fs = std::filesystem;
namespace fpctl = platform::fileprovider::control;
using nlohmann::json;

constexpr const char* kReport = "Documents/report.txt";
// Has no newline of its own: echo adds one in the mounted run, and append() adds the same one to
// the text it expects.
constexpr const char* kAppended = "Added through the drive by the main job.";

// One road for both presentations: mounted_ decides in each step whether an ordinary program or
// kivfinder acts, while the checks against cloud/ are mostly shared.
class DriveRoad : public Road {
 public:
  DriveRoad(const MainJobOptions& options, std::ostream& out, bool mounted, std::string why)
      : Road(options, out), mounted_(mounted), why_(std::move(why)) {}

  int run() {
    const std::string how = mounted_ ? "mounted with FUSE, used by ordinary programs"
                                     : "a plain folder driven by kivfinder (not mounted: " + why_ + ")";
    return Road::run("main job, the drive " + how +
                         ": kivfpd with the extension module in kivfpext, the engine fpetarnel, "
                         "kiv-syncpeer (cloud: a local folder)",
                     mounted_ ? "drive road (mounted)" : "drive road (kivfinder)");
  }

 private:
  bool travel() override {
    // Filled before any program starts, so listRoot() can wait for exactly these names.
    seedCloud();
    // The engine's application brings its extension module; kivfpd runs it in kivfpext.
    fpctl::registerProvider(kEngineApplication, options_.buildDir / "kivfileprovider.appex");
    // The && chain stops at the first failed step, since later ones would work on files that were
    // never made. The listings must stay ahead of the first read: listDocuments() requires zero
    // downloads of any file. Both reads expect a count of 1, so the second passes only if it
    // caused no further download.
    const bool passed =
        step("kivfpd started", [&] { return startDaemon(); }) &&
        step("engine started and ready",
             [&] { return startEngineUntilServing(work_.logs() / "kiv-syncpeer"); }) &&
        step(mounted_ ? "the drive is mounted" : "the drive is a plain folder",
             [&] { return presentation(); }) &&
        step(shown("ls -l", ""), [&] { return listRoot(); }) &&
        step(shown("ls -l", "Documents") + (mounted_ ? ": sizes without a download" : ": nothing downloaded"),
             [&] { return listDocuments(); }) &&
        step(shown("cat", kReport) + ": fetched once", [&] { return readReport(1); }) &&
        step(shown("cat", kReport) + " again: no second download", [&] { return readReport(1); }) &&
        step(mounted_ ? "$ echo >> " + std::string(kReport) : "$ kivfinder write " + std::string(kReport),
             [&] { return append(); }) &&
        step(mounted_ ? "an editor's save of " + std::string(kReport) + ": a temporary file renamed over it"
                      : "$ kivfinder write " + std::string(kReport) + ": saved whole",
             [&] { return editorSave(); }) &&
        step(shown("mkdir", "Projects"), [&] { return makeFolder(); }) &&
        step(mounted_ ? "$ echo > Projects/hello.txt" : "$ kivfinder write Projects/hello.txt",
             [&] { return createFile(); }) &&
        step(shown("mv", "Projects/hello.txt Projects/greeting.txt"), [&] { return renameFile(); }) &&
        step(shown("rm", "Projects/greeting.txt"), [&] { return removeFile(); }) &&
        step("$ kivfinder evict Photos/beach.jpg", [&] { return evict(); });
    if (!passed) {
      return false;
    }
    // A kept drive skips both quit and the end of kivfpd, as either would take away what the user
    // asked to go on using.
    if (options_.keepMounted) {
      return step("kept running", [&] { return keepRunning(); });
    }
    // The engine goes first, while kivfpd is still there; only then is kivfpd ended and the mount
    // checked.
    return step("quit", [&] { return quit(); }) &&
           step(mounted_ ? "unmounted" : "kivfpd ended", [&] { return endDaemon(); });
  }

  // A road that failed leaves no mount behind: the folder shows the files kivfpd kept. A drive the
  // user asked to keep stays mounted.
  void afterPeers() override {
    // commands_ is null when the road failed before presentation(), and mountedAt() is false after
    // a clean endDaemon(), so in both cases nothing is run. The -z makes the unmount lazy: it
    // detaches the folder even while something still has files open in it.
    if (!kept_ && mounted_ && commands_ && mountedAt(drive_)) {
      // A failed unmount becomes a note in the output and doesn't replace the result of the road
      // itself.
      try {
        commands_->run("fusermount3", {"-u", "-z", drive_.string()});
      } catch (const std::exception& e) {
        out_ << "          the mount at " << drive_.string() << " stays: " << e.what() << "\n";
      }
    }
  }

  // --- Set-up ---

  void seedCloud() {
    const fs::path cloud = work_.cloud();
    writeWhole(cloud / "readme.txt", "Welcome to Kiv Drive.\n");
    std::string report;
    for (int line = 1; line <= 400; ++line) {
      report +=
          "Quarter " + std::to_string(line % 4 + 1) + ", line " + std::to_string(line) + ": all well.\n";
    }
    writeWhole(cloud / kReport, report);
    // 3 << 20 is 3,145,728 and 200 << 10 is 204,800. This file is listed but never read, so it can
    // show that a listing leaves contents in the cloud.
    writeWhole(cloud / "Documents/plans.pdf", noise(3 << 20, 1));
    writeWhole(cloud / "Documents/Notes/todo.txt", "buy milk\nwater the plants\n");
    writeWhole(cloud / "Photos/beach.jpg", noise(200 << 10, 2));
  }

  // Finds the engine's folder among kivfpd's domains and sets drive_ and commands_, so it has to
  // run after the engine is up and before any step that touches the drive.
  std::string presentation() {
    for (const auto& state : fpctl::domains()) {
      if (state.owner == kEngineApplication) {
        drive_ = state.folder;
      }
    }
    if (drive_.empty()) {
      fail("kivfpd has no domain of the engine");
    }
    commands_ = std::make_unique<DriveCommands>(options_.buildDir, drive_, work_.logs());
    // Fails on a mismatch either way: a missing mount, or a mount where a plain folder was wanted,
    // would have the later steps test the wrong presentation.
    if (mounted_ != mountedAt(drive_)) {
      fail(drive_.string() + (mounted_ ? " is not mounted" : " is mounted") +
           tailOf(kivfpdProcess_->errorPath()));
    }
    return drive_.string();
  }

  // A command as the step's line shows it: the program and paths relative to the drive.
  std::string shown(const std::string& command, const std::string& operands) const {
    // Without a mount only the first word is kept, so "ls -l" on Documents shows as "$ kivfinder
    // ls Documents"; a command without a space, such as "cat", stays whole because find() then
    // gives npos.
    const std::string program = mounted_ ? command : "kivfinder " + command.substr(0, command.find(' '));
    return "$ " + program + (operands.empty() ? "" : " " + operands);
  }

  // --- Listing and reading ---

  std::set<std::string> cloudNames(const std::string& folder) const {
    // Names of the direct entries only, without descending; "" stands for the cloud's root.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(work_.cloud() / folder)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // The names a listing of the drive's folder shows, with the sizes when mounted.
  std::map<std::string, std::uint64_t> listed(const std::string& folder) {
    if (mounted_) {
      return commands_->longListing(folder);
    }
    // kivfinder's listing gives names alone, so each size is a filler 0 that must not be compared;
    // listDocuments() checks sizes only when mounted.
    std::map<std::string, std::uint64_t> names;
    for (const auto& name : commands_->finderListing(folder)) {
      names.emplace(name, 0);
    }
    return names;
  }

  static std::set<std::string> keysOf(const std::map<std::string, std::uint64_t>& listing) {
    std::set<std::string> names;
    for (const auto& [name, size] : listing) {
      names.insert(name);
    }
    return names;
  }

  // The extension learns the cloud from the engine, which learns it from the sync application:
  // the first listings may come before all of it did.
  std::string listRoot() {
    const std::set<std::string> expected = cloudNames("");
    std::set<std::string> names;
    // The lambda stores each attempt in names, so after a timeout the message shows the last
    // listing seen. The sets must be equal: an extra name fails as much as a missing one.
    if (!eventually([&] { return (names = keysOf(listed(""))) == expected; })) {
      fail("listed {" + joined(names) + "}, the cloud holds {" + joined(expected) + "}");
    }
    // Right names alone don't show who supplied them, so the step also looks for the host process
    // that runs the extension module under this kivfpd.
    const pid_t host = extensionHostOf(kivfpdProcess_->pid(), "kivfileprovider.appex");
    if (host <= 0) {
      fail("no kivfpext runs the extension module kivfileprovider.appex");
    }
    return joined(names) + " (kivfpext " + std::to_string(host) + " runs kivfileprovider.appex)";
  }

  std::string listDocuments() {
    const std::set<std::string> expected = cloudNames("Documents");
    std::map<std::string, std::uint64_t> listing;
    if (!eventually([&] { return keysOf(listing = listed("Documents")) == expected; })) {
      fail("listed {" + joined(keysOf(listing)) + "}, the cloud holds {" + joined(expected) + "}");
    }
    std::string sizes;
    if (mounted_) {
      for (const auto& [name, size] : listing) {
        const fs::path inCloud = work_.cloud() / "Documents" / name;
        // Folders such as Notes are passed over, as their sizes needn't match between two file
        // systems.
        if (fs::is_regular_file(inCloud) && fs::file_size(inCloud) != size) {
          fail(name + " shows " + std::to_string(size) + " bytes, the cloud's has " +
               std::to_string(fs::file_size(inCloud)));
        }
      }
      sizes = ", sizes equal the cloud's";
    } else if (!commands_->finderStat("Documents/plans.pdf").value("dataless", false)) {
      // A stat without the dataless field counts as false and fails here too.
      fail("Documents/plans.pdf is not dataless after a listing");
    }
    // Counts downloads of every file, so this holds only while no step has read anything yet.
    if (const auto downloads = downloadsOf(""); downloads != 0) {
      fail(std::to_string(downloads) + " downloads for a listing");
    }
    return joined(keysOf(listing)) + sizes + ", nothing downloaded";
  }

  // The sync application's completed downloads of the file (of every file for "").
  std::size_t downloadsOf(const std::string& path) const {
    // Counts matching lines of the whole transcript since the start, so the figure is a running
    // total, not the downloads of one step. The "" defaults let lines without these fields fall
    // through.
    std::size_t count = 0;
    for (const auto& line : transcript()) {
      if (line.value("event", "") == "cloud" && line.value("op", "") == "download" &&
          (path.empty() || line.value("path", "") == path)) {
        ++count;
      }
    }
    return count;
  }

  // Reads the report through the drive and compares it with the cloud's copy; downloads is the
  // total expected since the start of the run, not the number this read should add.
  std::string readReport(std::size_t downloads) {
    const std::string expected = readWhole(work_.cloud() / kReport);
    const std::string got = mounted_ ? commands_->must("cat", {commands_->onDrive(kReport)})
                                     : commands_->finder({"cat", kReport});
    if (got != expected) {
      fail("read " + std::to_string(got.size()) + " bytes unlike the cloud's " +
           std::to_string(expected.size()));
    }
    std::size_t seen = 0;
    // The transcript may record the download a little after the bytes arrive, hence the wait. Its
    // result needs no check, because the exact comparison below catches a count that stayed too
    // low as well as one that went too high.
    eventually([&] { return (seen = downloadsOf(kReport)) >= downloads; });
    if (seen != downloads) {
      fail(std::to_string(seen) + " downloads of the file, not " + std::to_string(downloads));
    }
    return std::to_string(got.size()) + " bytes equal the cloud's, " + std::to_string(seen) + " download";
  }

  // --- Edits, each awaited in cloud/ ---

  void awaitCloud(const std::string& path, const std::optional<std::string>& contents) {
    // With std::nullopt the file must be absent, which is distinct from an empty file: an empty
    // string matches only a file of zero bytes. It polls because an edit reaches cloud/ through
    // kivfpd, the engine and the sync application.
    const fs::path inCloud = work_.cloud() / path;
    if (!eventually([&] { return readIfThere(inCloud) == contents; })) {
      const auto now = readIfThere(inCloud);
      fail("cloud/" + path +
           (now ? " holds " + std::to_string(now->size()) + " other bytes" : " is missing") +
           (contents ? "" : " still") + tailOf(syncProcess_->errorPath()) +
           tailOf(kivfpdProcess_->errorPath()));
    }
  }

  std::string append() {
    // Built from the cloud's copy before the edit, so the check covers the old text as well as the
    // new line.
    report_ = readWhole(work_.cloud() / kReport) + kAppended + "\n";
    if (mounted_) {
      // The "sh" after the script becomes $0, which makes the text $1 and the path $2; passed as
      // arguments, neither needs quoting inside the script.
      commands_->must("sh", {"-c", "echo \"$1\" >> \"$2\"", "sh", kAppended, commands_->onDrive(kReport)});
    } else {
      // kivfinder write replaces the contents, so it gets the full text where the shell appends
      // one line.
      commands_->finder({"write", kReport, report_});
    }
    awaitCloud(kReport, report_);
    return "cloud/" + std::string(kReport) + " has the line, " + std::to_string(report_.size()) + " bytes";
  }

  std::string editorSave() {
    // Starts from the report_ that append() left, so that step must have run first.
    report_ = "Rewritten whole, as an editor saves.\n" + report_;
    if (mounted_) {
      const std::string temporary = "Documents/.report.txt.swp";
      // printf '%s' writes the bytes as they are; echo would add a second newline, as report_
      // already ends in one.
      commands_->must("sh",
                      {"-c", "printf '%s' \"$1\" > \"$2\"", "sh", report_, commands_->onDrive(temporary)});
      commands_->must("mv", {commands_->onDrive(temporary), commands_->onDrive(kReport)});
      awaitCloud(kReport, report_);
      // The rename has to reach the cloud as a whole: the report changed and the temporary name
      // gone, even if it was uploaded for a moment.
      awaitCloud(temporary, std::nullopt);
      return "cloud/" + std::string(kReport) + " holds the saved bytes, no temporary file";
    }
    commands_->finder({"write", kReport, report_});
    awaitCloud(kReport, report_);
    return "cloud/" + std::string(kReport) + " holds the saved bytes";
  }

  std::string makeFolder() {
    mounted_ ? static_cast<void>(commands_->must("mkdir", {commands_->onDrive("Projects")}))
             : static_cast<void>(commands_->finder({"mkdir", "Projects"}));
    // awaitCloud() compares file contents, so a folder needs its own wait.
    if (!eventually([&] { return fs::is_directory(work_.cloud() / "Projects"); })) {
      fail("cloud/ has no folder Projects");
    }
    return "cloud/Projects is a folder";
  }

  std::string createFile() {
    // echo adds the newline that the kivfinder branch passes itself, so both leave 22 bytes in the
    // cloud.
    const std::string hello = "Hello from the drive.";
    if (mounted_) {
      commands_->must("sh",
                      {"-c", "echo \"$1\" > \"$2\"", "sh", hello, commands_->onDrive("Projects/hello.txt")});
    } else {
      commands_->finder({"write", "Projects/hello.txt", hello + "\n"});
    }
    awaitCloud("Projects/hello.txt", hello + "\n");
    return "cloud/Projects/hello.txt holds it";
  }

  std::string renameFile() {
    if (mounted_) {
      commands_->must(
          "mv", {commands_->onDrive("Projects/hello.txt"), commands_->onDrive("Projects/greeting.txt")});
    } else {
      commands_->finder({"mv", "Projects/hello.txt", "Projects/greeting.txt"});
    }
    // Both names are awaited: the contents under the new one and nothing under the old, so a copy
    // that left its source behind would fail.
    awaitCloud("Projects/greeting.txt", "Hello from the drive.\n");
    awaitCloud("Projects/hello.txt", std::nullopt);
    return "cloud/Projects has greeting.txt only";
  }

  std::string removeFile() {
    mounted_ ? static_cast<void>(commands_->must("rm", {commands_->onDrive("Projects/greeting.txt")}))
             : static_cast<void>(commands_->finder({"rm", "Projects/greeting.txt"}));
    awaitCloud("Projects/greeting.txt", std::nullopt);
    return "gone from cloud/";
  }

  // A file read once and evicted: its contents leave the disk, the drive still shows it.
  std::string evict() {
    const std::string expected = readWhole(work_.cloud() / "Photos/beach.jpg");
    // Reading first brings the contents to disk; evicting a file that was never fetched would
    // prove nothing. kivfinder does this in both presentations.
    if (commands_->finder({"cat", "Photos/beach.jpg"}) != expected) {
      fail("Photos/beach.jpg read other bytes than the cloud's");
    }
    commands_->finder({"evict", "Photos/beach.jpg"});
    const json state = commands_->finderStat("Photos/beach.jpg");
    // The default is true, so a state without the field fails instead of passing as evicted.
    if (state.value("materialized", true)) {
      fail("still materialized: " + state.dump());
    }
    if (mounted_) {
      const auto listing = commands_->longListing("Photos");
      const auto found = listing.find("beach.jpg");
      if (found == listing.end() || found->second != expected.size()) {
        fail("the drive no longer shows beach.jpg with its size");
      }
      return "not materialized, still listed with " + std::to_string(expected.size()) + " bytes";
    }
    return "not materialized";
  }

  // --- The end ---

  std::string quit() {
    quitSyncApplication(work_.logs() / "kiv-syncpeer-ctl");
    return "the engine exited with status 0";
  }

  std::string endDaemon() {
    kivfpdProcess_->signal(SIGTERM);
    const auto status = kivfpdProcess_->wait(kStepTimeout);
    // status is optional: an empty one, meaning no exit within the timeout, differs from 0 and
    // fails like a nonzero status.
    if (status != 0) {
      fail("kivfpd ended with " + (status ? std::to_string(*status) : "no status in time"));
    }
    if (mountedAt(drive_)) {
      fail(drive_.string() + " is still mounted");
    }
    return mounted_ ? drive_.string() + " is a plain folder again, kivfpd exited with status 0"
                    : "kivfpd exited with status 0";
  }

  // The programs go on beyond the job: the user keeps the drive (and the workspace its HOME is in).
  std::string keepRunning() {
    // keep preserves the workspace and kept_ stops afterPeers() from unmounting; both are needed,
    // or the programs left running would lose their files or their mount.
    options_.keep = true;
    kept_ = true;
    const pid_t daemon = kivfpdProcess_->pid();
    const pid_t sync = syncProcess_->pid();
    kivfpdProcess_->leaveRunning();
    syncProcess_->leaveRunning();
    return drive_.string() + "; end it with: kill " + std::to_string(sync) + " " + std::to_string(daemon) +
           " (kiv-syncpeer, kivfpd)";
  }

  const bool mounted_;
  // Set only by keepRunning().
  bool kept_ = false;
  const std::string why_;
  fs::path drive_;
  // Null until presentation() has found the drive's folder.
  std::unique_ptr<DriveCommands> commands_;
  std::string report_;
};

}  // namespace

int runDriveRoad(const MainJobOptions& options, std::ostream& out) {
  using Presentation = MainJobOptions::Presentation;
  std::string why;
  bool mounted = false;
  // KIV_FP_MOUNT=0 counts only for the Automatic presentation; an explicit Mount still goes on to
  // ask whether FUSE is usable. Values other than "0" leave the decision to that question too.
  if (options.presentation == Presentation::Folder) {
    why = "asked for the folder";
  } else if (const char* wanted = std::getenv("KIV_FP_MOUNT");
             options.presentation == Presentation::Automatic && wanted && std::string(wanted) == "0") {
    why = "KIV_FP_MOUNT=0";
  } else {
    mounted = platform::fileprovider::fuse::fuseUsable(why);
  }
  // Only an explicit request for the mount is skipped; Automatic falls back to the plain folder
  // and says why in its heading.
  if (!mounted && options.presentation == Presentation::Mount) {
    out << "drive road (mounted) skipped: FUSE is not usable here (" << why << ")\n";
    return kSkipped;
  }
  // kivfpd mounts unless told not to.
  ::setenv("KIV_FP_MOUNT", mounted ? "1" : "0", 1);
  return runGuarded(out, [&] {
    if (options.bench) {
      return runDriveBench(options, out, mounted, why);
    }
    return DriveRoad(options, out, mounted, why).run();
  });
}

}  // namespace kiv::e2e
