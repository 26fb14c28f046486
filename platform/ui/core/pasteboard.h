// The general pasteboard: what a copy puts there and a paste reads. In a desktop session it is the
// desktop's clipboard (PasteboardDesktop), which every program pastes from. Without one every
// program of the user shares a file, sysPath("/var/run/kiv-pasteboard/<uid>/general.json"), as
// {"changeCount": n, "string": text or null}, so that tests and drivers read what was copied.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kiv::platform::ui {

// The desktop's clipboard; called on any thread.
class PasteboardDesktop {
 public:
  virtual ~PasteboardDesktop() = default;
  virtual bool clear() = 0;
  virtual bool setString(const std::string& text) = 0;
};

// Thread-safe; writers of several processes are serialised by a lock on the folder's lock file.
class Pasteboard {
 public:
  static Pasteboard& general();
  Pasteboard(const Pasteboard&) = delete;
  Pasteboard& operator=(const Pasteboard&) = delete;

  // Empties it and answers the new change count (-1 when it cannot be written).
  std::int64_t clearContents();
  // Puts the text on it as plain text, in place of any text it held; false when it cannot be
  // written. Text that is not UTF-8 is kept with U+FFFD in place of the bad bytes.
  bool setString(const std::string& text);
  // The plain text it holds; nullopt when it holds none.
  std::optional<std::string> string() const;
  // Grows by one at every clearContents().
  std::int64_t changeCount() const;

  static std::filesystem::path file();
  // From then on copies go to the desktop's clipboard (null: back to the file).
  static void setDesktop(std::shared_ptr<PasteboardDesktop> desktop);

 private:
  Pasteboard() = default;
};

}  // namespace kiv::platform::ui
