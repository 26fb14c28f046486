/*
 * Keeps the copied text and its change count in one of two places: a desktop clipboard, if
 * setDesktop() gave one, or a JSON file shared between processes. Each operation first looks for
 * the desktop under pasteboardLock. File changes then go through changeBoard(), which reads,
 * changes and replaces the whole file under a process mutex and a file lock. Reads of the file
 * take only the mutex, since a rename swaps the file in one step.
 */
#include "platform/ui/core/pasteboard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/foundation/paths.h"
#include "platform/ui/core/userfolder.h"

namespace kiv::platform::ui {

namespace fs = std::filesystem;

namespace {

std::mutex pasteboardLock;  // one writer of this process at a time; flock orders the processes

// With a desktop clipboard: what this program put there, and the change count.
struct DesktopBoard {
  std::shared_ptr<PasteboardDesktop> desktop;
  std::int64_t changeCount = 0;
  std::optional<std::string> text;
};
DesktopBoard& desktopBoard() {  // guarded by pasteboardLock
  static auto* board = new DesktopBoard;
  return *board;
}

// A missing file, broken JSON or JSON that is not an object all read as an empty board. The false
// argument makes parse() return a discarded value instead of throwing.
nlohmann::json readBoard(const fs::path& path) {
  std::ifstream in(path);
  if (!in) {
    return nlohmann::json::object();
  }
  auto board = nlohmann::json::parse(in, nullptr, false);
  return board.is_object() ? board : nlohmann::json::object();
}

std::int64_t boardChangeCount(const nlohmann::json& board) {
  auto it = board.find("changeCount");
  return it != board.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// Runs `change` on the stored board under both locks and replaces the file with its result
// atomically; false when the folder or the file cannot be written.
bool changeBoard(const std::function<void(nlohmann::json&)>& change) {
  // The mutex is not recursive, so callers must have released it before they come here.
  std::lock_guard<std::mutex> lock(pasteboardLock);
  const auto folder = userFolder(sysPath("/var/run/kiv-pasteboard"));
  if (!folder) {
    std::fprintf(stderr, "pasteboard: no folder of ours under %s\n",
                 sysPath("/var/run/kiv-pasteboard").c_str());
    return false;
  }
  // The lock has a file of its own because general.json is replaced by each rename, and a lock on
  // the old file would not hold back a process that opens the new one. O_NOFOLLOW makes the open
  // fail if the name is a symbolic link. The lock lasts until the descriptor is closed, after the
  // rename.
  const int lockFd =
      ::open((*folder / "general.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd < 0 || ::flock(lockFd, LOCK_EX) != 0) {
    if (lockFd >= 0) {
      ::close(lockFd);
    }
    std::fprintf(stderr, "pasteboard: cannot lock %s\n", folder->c_str());
    return false;
  }
  nlohmann::json board = readBoard(*folder / "general.json");
  change(board);
  // The replace handler is needed because dump() would otherwise throw on text that is not UTF-8.
  const std::string text = board.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The temporary file lies in the same folder, so the rename stays within one file system.
  const fs::path temporary = *folder / ("general.json." + std::to_string(::getpid()));
  bool written = false;
  {
    std::ofstream out(temporary, std::ios::trunc);
    // Flushing here brings out errors of buffered writes, such as a full disk, before the rename.
    written = static_cast<bool>(out << text) && static_cast<bool>(out.flush());
  }
  std::error_code ec;
  if (written) {
    fs::rename(temporary, *folder / "general.json", ec);
    written = !ec;
  }
  if (!written) {
    fs::remove(temporary, ec);
    std::fprintf(stderr, "pasteboard: cannot write %s\n", folder->c_str());
  }
  ::close(lockFd);
  return written;
}

}  // namespace

Pasteboard& Pasteboard::general() {
  static Pasteboard* board = new Pasteboard;  // never destroyed: any thread may use it at exit
  return *board;
}

fs::path Pasteboard::file() {
  return sysPath("/var/run/kiv-pasteboard") / std::to_string(::geteuid()) / "general.json";
}

void Pasteboard::setDesktop(std::shared_ptr<PasteboardDesktop> desktop) {
  std::lock_guard<std::mutex> lock(pasteboardLock);
  desktopBoard().desktop = std::move(desktop);
}

std::int64_t Pasteboard::clearContents() {
  {
    std::lock_guard<std::mutex> lock(pasteboardLock);
    DesktopBoard& board = desktopBoard();
    if (board.desktop) {
      // The remembered text goes even when the desktop fails to clear; the count grows only on
      // success.
      board.text.reset();
      return board.desktop->clear() ? ++board.changeCount : -1;
    }
  }
  std::int64_t count = -1;
  const bool written = changeBoard([&](nlohmann::json& board) {
    // The count is read inside the locked change, so two processes that both find 4 on their own
    // turn cannot both write 5.
    count = boardChangeCount(board) + 1;
    board = {{"changeCount", count}, {"string", nullptr}};
  });
  return written ? count : -1;
}

bool Pasteboard::setString(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(pasteboardLock);
    DesktopBoard& board = desktopBoard();
    if (board.desktop) {
      if (!board.desktop->setString(text)) {
        return false;
      }
      // Remembered only once the desktop has taken the text, so a failed copy leaves the earlier
      // text readable.
      board.text = text;
      return true;
    }
  }
  return changeBoard([&](nlohmann::json& board) {
    // Writing the count back unchanged also turns a missing or malformed one into 0.
    board["changeCount"] = boardChangeCount(board);
    board["string"] = text;
  });
}

// With a desktop this answers what this process last put there, not what other programs copied
// since.
std::optional<std::string> Pasteboard::string() const {
  std::lock_guard<std::mutex> lock(pasteboardLock);
  if (desktopBoard().desktop) {
    return desktopBoard().text;
  }
  const auto board = readBoard(file());
  auto it = board.find("string");
  if (it == board.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::int64_t Pasteboard::changeCount() const {
  std::lock_guard<std::mutex> lock(pasteboardLock);
  if (desktopBoard().desktop) {
    return desktopBoard().changeCount;
  }
  return boardChangeCount(readBoard(file()));
}

}  // namespace kiv::platform::ui
