// The spool folder of a user's program: one JSON file per delivered request, its attachment files
// beside it, and response files that ask for a click.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/foundation/foldernames.h"
#include "platform/foundation/paths.h"
#include "platform/usernotify/usernotify.h"

namespace kiv::platform::usernotify {

namespace {

using Json = nlohmann::json;

// The shared parent of every user's folder. It goes through sysPath before use, so it lies under
// the platform root rather than at this literal path.
constexpr std::string_view kTop = "/var/run/kiv-notifications";
// The name endings tell the kinds of file in one folder apart. The identifier "a" gives n-a.json,
// n-a.attachment-0 and n-a.response. Scans ask for both the "n-" start and the ending, so "denied"
// and temporary files are passed over.
constexpr std::string_view kRequestSuffix = ".json";
constexpr std::string_view kResponseSuffix = ".response";
constexpr std::string_view kAttachmentInfix = ".attachment-";
// Bigger files in the spool are not ours: they are skipped.
constexpr off_t kMaxFileSize = 1 << 20;

std::string errnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Keeps a name inside its parent folder: a slash would reach into another folder, ".." would climb
// out, and a zero byte would cut the name short in c_str(). 255 bytes is the limit for one name on
// Linux.
bool isComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name.size() <= 255;
}

// The folder `name` below `parent`, made when missing; never a link, and the user's own. A
// private folder loses any group or other access it has.
UniqueFd openFolder(int parent, const std::string& name, bool isPrivate) {
  // Making first and accepting EEXIST lets two processes start at once without one failing. An
  // existing entry of any kind gets past this step and is judged by the open below.
  if (::mkdirat(parent, name.c_str(), isPrivate ? 0700 : 01777) != 0 && errno != EEXIST) {
    throw std::runtime_error(errnoText("cannot make " + name));
  }
  // O_NOFOLLOW refuses a link and O_DIRECTORY anything that is not a folder. The checks that
  // follow use the descriptor, so they hold for the folder actually opened even if the name
  // changes meanwhile.
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    throw std::runtime_error(errnoText("cannot open folder " + name));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) {
    throw std::runtime_error("the folder " + name + " is not the user's");
  }
  // The mode given to mkdirat counts only for a new folder, so an old one is tightened here: 0755
  // & 077 is 055 and leads to 0700, while 0700 & 077 is 0 and needs no call.
  if (isPrivate && (st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    throw std::runtime_error(errnoText("cannot make " + name + " private"));
  }
  return fd;
}

UniqueFd openTop() {
  const auto top = sysPath(kTop);
  std::error_code ec;
  // The result is true only when the folder was made now, so an existing one keeps its mode. The
  // chmod is needed because the umask trims the mode at creation. An error in ec shows up as a
  // failed open below.
  if (std::filesystem::create_directories(top, ec)) {
    ::chmod(top.c_str(), 01777);  // each user keeps a private folder in it
  }
  UniqueFd fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    throw std::runtime_error(errnoText("cannot open " + top.string()));
  }
  return fd;
}

// The descriptor from openTop() lives until the end of the whole expression, so the parent stays
// open while openFolder works below it.
UniqueFd openUserFolder() {
  return openFolder(openTop().get(), std::to_string(::geteuid()), true);
}

// Gives nothing for a missing file, a link, anything but a regular file, or more than 1048576
// bytes; exactly that size is still read. An empty file gives an empty string, not nothing.
std::optional<std::string> readSmallFile(int dir, const std::string& name) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  // One read may return less than asked, hence the loop. A file that shrinks after fstat ends
  // early with 0 and counts as unreadable, so half a text is not returned; bytes appended later
  // are ignored.
  while (done < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n <= 0) {
      return std::nullopt;
    }
    done += static_cast<std::size_t>(n);
  }
  return text;
}

// Writes the file under a temporary name and renames it into place.
bool writeFileAtomic(int dir, const std::string& name, const std::string& text) {
  // The temporary file sits in the same folder because a rename cannot cross file systems. Process
  // 42 writing n-a.json uses tmp-42-n-a.json, which the "n-" scans do not pick up.
  const std::string temporary = "tmp-" + std::to_string(::getpid()) + "-" + name;
  UniqueFd fd(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    return false;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n <= 0) {
      ::unlinkat(dir, temporary.c_str(), 0);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // The rename swaps the file in as one step, so a reader finds the old text or the new one, not a
  // part. It also raises the IN_MOVED_TO event that a center's watch waits for.
  if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
    ::unlinkat(dir, temporary.c_str(), 0);
    return false;
  }
  return true;
}

// A folder that cannot be listed counts as empty. The names are collected before the callers loop
// over them, so they may delete files as they go.
std::vector<std::string> listNames(int dir) {
  return platform::folderNames(dir).value_or(std::vector<std::string>{});
}

bool endsWith(std::string_view text, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Copies an attachment file into the spool and removes the original, as the system does.
std::optional<std::string> moveAttachmentIn(int dir, const Attachment& attachment, const std::string& name) {
  UniqueFd in(::open(attachment.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return "the attachment " + attachment.path + " is not a readable file";
  }
  UniqueFd out(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) {
    return errnoText("cannot store the attachment");
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      return errnoText("cannot read the attachment");
    }
    // Zero means the end of the file. This is the only way to the unlink below, so a copy that
    // fails leaves the caller's file where it was.
    if (n == 0) {
      break;
    }
    if (::write(out.get(), buffer, static_cast<std::size_t>(n)) != n) {
      return errnoText("cannot store the attachment");
    }
  }
  ::unlink(attachment.path.c_str());
  return std::nullopt;
}

// Spool::write passes a request whose attachment paths are already names within the spool, such as
// n-a.attachment-0. fromJson requires each of these keys, so a change here needs the same change
// there.
Json toJson(const Request& request) {
  Json attachments = Json::array();
  for (const auto& a : request.content.attachments) {
    attachments.push_back({{"identifier", a.identifier}, {"file", a.path}, {"type", a.typeHint}});
  }
  return {{"identifier", request.identifier},
          {"title", request.content.title},
          {"body", request.content.body},
          {"sound", request.content.sound},
          {"category", request.content.categoryIdentifier},
          {"attachments", attachments}};
}

std::optional<Request> fromJson(const std::string& text) {
  // With exceptions turned off, bad text gives a discarded value, which is not an object and is
  // caught by the next test.
  const Json json = Json::parse(text, nullptr, false);
  if (!json.is_object()) {
    return std::nullopt;
  }
  // A missing key or a value of the wrong type throws, and one such field drops the whole request:
  // "sound": 1 is a number, not a boolean, and gives nothing.
  try {
    Request request;
    request.identifier = json.at("identifier").get<std::string>();
    request.content.title = json.at("title").get<std::string>();
    request.content.body = json.at("body").get<std::string>();
    request.content.sound = json.at("sound").get<bool>();
    request.content.categoryIdentifier = json.at("category").get<std::string>();
    for (const auto& a : json.at("attachments")) {
      request.content.attachments.push_back({a.at("identifier").get<std::string>(),
                                             a.at("file").get<std::string>(),
                                             a.at("type").get<std::string>()});
    }
    return request;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Bytes outside the listed set become % and two hex digits: "group/1 x" gives n-group%2F1%20x and
// the empty identifier gives n-. The percent sign is itself escaped, so two different identifiers
// cannot share a stem.
std::string spoolStem(std::string_view identifier) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string stem = "n-";
  // As unsigned char, a byte above 127 stays positive, which keeps c >> 4 within the 16 digits.
  for (const unsigned char c : identifier) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
        c == '-') {
      stem += static_cast<char>(c);
    } else {
      stem += '%';
      stem += kHex[c >> 4];
      stem += kHex[c & 15];
    }
  }
  return stem;
}

Spool::Spool(std::string_view bundleId) {
  if (!isComponent(bundleId)) {
    throw std::invalid_argument("not a bundle identifier: " + std::string(bundleId));
  }
  dir_ = openFolder(openUserFolder().get(), std::string(bundleId), true);
}

std::vector<std::string> Spool::bundles() {
  std::vector<std::string> out;
  const auto user = openUserFolder();
  for (auto& name : listNames(user.get())) {
    struct stat st {};
    // The entry itself is examined, so a link to a folder is left out; the constructor would throw
    // for it.
    if (name != "." && name != ".." && ::fstatat(user.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      out.push_back(std::move(name));
    }
  }
  return out;
}

std::optional<std::string> Spool::write(const Request& request) {
  if (request.identifier.size() > kMaxIdentifierLength) {
    return "the identifier is too long";
  }
  const std::string stem = spoolStem(request.identifier);
  // Clears the earlier request first, since a new one with fewer attachments would not overwrite
  // all the old files. The length test stands before this, so an identifier refused for its length
  // leaves the earlier request untouched.
  remove(request.identifier);
  Request stored = request;
  for (std::size_t i = 0; i < stored.content.attachments.size(); ++i) {
    const std::string name = stem + std::string(kAttachmentInfix) + std::to_string(i);
    if (auto error = moveAttachmentIn(dir_.get(), request.content.attachments[i], name)) {
      for (std::size_t j = 0; j < i; ++j) {
        ::unlinkat(dir_.get(), (stem + std::string(kAttachmentInfix) + std::to_string(j)).c_str(), 0);
      }
      return error;
    }
    stored.content.attachments[i].path = name;
  }
  // The JSON file comes last because its presence is what makes a request delivered: by the time
  // delivered() or contains() can find it, its attachments are in place.
  if (!writeFileAtomic(dir_.get(), stem + std::string(kRequestSuffix), toJson(stored).dump())) {
    return errnoText("cannot write the request");
  }
  return std::nullopt;
}

std::vector<Request> Spool::delivered() const {
  std::vector<Request> out;
  for (const auto& name : listNames(dir_.get())) {
    if (name.rfind("n-", 0) != 0 || !endsWith(name, kRequestSuffix)) {
      continue;
    }
    // A file may vanish after the listing or hold something else; it is then skipped without an
    // error.
    if (const auto text = readSmallFile(dir_.get(), name)) {
      if (auto request = fromJson(*text)) {
        out.push_back(std::move(*request));
      }
    }
  }
  return out;
}

// Looks only for the file and does not parse it, so it can be true for a file that delivered()
// leaves out.
bool Spool::contains(std::string_view identifier) const {
  struct stat st {};
  const std::string name = spoolStem(identifier) + std::string(kRequestSuffix);
  return ::fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

void Spool::remove(std::string_view identifier) {
  const std::string stem = spoolStem(identifier);
  ::unlinkat(dir_.get(), (stem + std::string(kRequestSuffix)).c_str(), 0);
  const std::string attachments = stem + std::string(kAttachmentInfix);
  // Attachments are found by name, without reading the request for their number. A waiting
  // response file is left alone; the center drops it when it no longer finds the request.
  for (const auto& name : listNames(dir_.get())) {
    if (name.rfind(attachments, 0) == 0) {
      ::unlinkat(dir_.get(), name.c_str(), 0);
    }
  }
}

// There is one response file for each identifier, so a second click replaces one not yet taken.
// Whether the request is delivered is for the callers to check.
void Spool::respond(const Response& response) {
  const Json json = {{"identifier", response.requestIdentifier}, {"action", response.actionIdentifier}};
  if (!writeFileAtomic(dir_.get(), spoolStem(response.requestIdentifier) + std::string(kResponseSuffix),
                       json.dump())) {
    throw std::runtime_error(errnoText("cannot write the response"));
  }
}

std::vector<Response> Spool::takeResponses() {
  std::vector<Response> out;
  for (const auto& name : listNames(dir_.get())) {
    if (name.rfind("n-", 0) != 0 || !endsWith(name, kResponseSuffix)) {
      continue;
    }
    // The file goes even when it could not be read or parsed, so a bad one does not return at each
    // wakeup.
    const auto text = readSmallFile(dir_.get(), name);
    ::unlinkat(dir_.get(), name.c_str(), 0);
    if (!text) {
      continue;
    }
    const Json json = Json::parse(*text, nullptr, false);
    // The [] operator on a const object needs an existing key, so contains() must come before it.
    if (json.is_object() && json.contains("identifier") && json["identifier"].is_string() &&
        json.contains("action") && json["action"].is_string()) {
      out.push_back({json["identifier"].get<std::string>(), json["action"].get<std::string>()});
    }
  }
  return out;
}

// Only the presence of the name counts, whatever its kind or content. It is looked up at each
// call, so a change takes effect at once.
bool Spool::denied() const {
  struct stat st {};
  return ::fstatat(dir_.get(), "denied", &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace kiv::platform::usernotify
