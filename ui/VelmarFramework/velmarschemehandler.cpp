/*
 * Turns a request address into a file of the web application and answers with its bytes or an
 * error. The address is decoded, mapped to a path below the bundle's resources and checked as
 * text; the bundle then looks the file up, and once it is open its real location is checked again
 * before the type is chosen and the bytes are read. Refused requests carry an error of the URL
 * domain, while a failed open or read carries a POSIX one. After construction only the cached
 * folder changes, under its mutex.
 */
#include "ui/VelmarFramework/velmarschemehandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/foundation/bundle.h"
#include "platform/foundation/text.h"
#include "platform/foundation/uniquefd.h"
#include "platform/foundation/urlcomponents.h"
#include "ui/VelmarFramework/xplatformlog.h"

namespace kiv::ui::velmar {

namespace kpui = kiv::platform::ui;
namespace fs = std::filesystem;

namespace {

constexpr char kPosixErrorDomain[] = "NSPOSIXErrorDomain";

// The characters a query may hold as they are (RFC 3986), besides "%" escapes.
bool isQueryCharacter(unsigned char c) {
  // "#", "%" and blanks are absent on purpose: a bare "#" would start the fragment and cut the
  // query short, and "%" passes only as part of a whole escape, which velmarQueryForURL checks
  // first.
  static constexpr std::string_view kMarks = "-._~!$&'()*+,;=:@/?";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The path's components with "." and ".." resolved; a ".." that climbs above the start is kept.
std::vector<std::string> standardComponents(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The bound includes path.size() so that the part after the last separator is handled too; the
  // last pass sets start to size + 1 and ends the loop. An empty path gives one empty part, which
  // is dropped.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      // Only a real name can be cancelled by "..": "x/app/../index.html" becomes x, index.html,
      // while "../../a" keeps both ".." parts because there is nothing before them to remove.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else {
        parts.emplace_back("..");
      }
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

std::string joinComponents(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    out += (out.empty() ? "" : "/") + part;
  }
  return out;
}

// Whether `inner` lies below `outer`, compared component by component.
bool isBelow(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  // Comparing whole components keeps "/r/app-old/x" from counting as below "/r/app", which a plain
  // prefix test on the strings would accept.
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) {
      continue;  // a trailing separator
    }
    if (i == inner.end() || *i != *o) {
      return false;
    }
  }
  // The two being equal is not enough: something of `inner` must be left after `outer` has been
  // matched. An empty `inner`, as pathOf returns on failure, is therefore never below a non-empty
  // folder.
  return i != inner.end();
}

std::string trimBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && blank(text.back())) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// Percent-decodes a path once; nothing when an escape is malformed or the result is no UTF-8.
std::optional<std::string> decodePath(std::string_view text) {
  auto decoded = kiv::platform::percentDecode(text);
  if (!decoded || !kiv::platform::text::isValidUtf8(*decoded)) {
    return std::nullopt;
  }
  return decoded;
}

// The extension of the last component: after its last ".", which neither begins nor ends it.
std::string extensionOf(std::string_view path) {
  const auto slash = path.rfind('/');
  // Cutting at the last slash first keeps a dot in a folder name out of it: "v1.2/readme" has no
  // extension, "docs/app.min.js" has "js", and ".profile" and "a." have none.
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) {
    return {};
  }
  return std::string(last.substr(dot + 1));
}

kpui::WebError posixError(int code) {
  return {kPosixErrorDomain, code, std::strerror(code)};
}

// The path the open descriptor names, links resolved; empty when the kernel cannot say.
fs::path pathOf(int fd) {
  std::error_code ec;
  // The link names the file that was really opened, whatever symbolic links led to it, so the
  // answer does not depend on what the original path points to by now.
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
}

// The whole file behind `fd`, or the error that stopped the read.
std::optional<kpui::WebError> readWhole(int fd, std::string& out) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return posixError(errno);
  }
  if (S_ISDIR(info.st_mode)) {
    return posixError(EISDIR);
  }
  if (!S_ISREG(info.st_mode)) {
    return posixError(EINVAL);
  }
  // Read straight into a buffer of the file's size; a file that grows meanwhile is read on.
  out.assign(static_cast<size_t>(std::max<off_t>(info.st_size, 0)) + 1, '\0');
  size_t done = 0;
  for (;;) {
    if (done == out.size()) {
      out.resize(out.size() * 2);
    }
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    // A read interrupted by a signal before it got any data is simply repeated.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return posixError(errno);
    }
    if (n == 0) {
      // Drops the unused tail, so that the body has exactly the bytes read even when the file
      // shrank after fstat.
      out.resize(done);
      return std::nullopt;
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string velmarQueryForURL(std::string_view query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < query.size(); ++i) {
    // Unsigned, so that bytes above 127 give the two hex digits indexes from 0 to 15; a signed
    // char could make them negative.
    const auto c = static_cast<unsigned char>(query[i]);
    // An escape is copied whole, so an already encoded query is not encoded twice. A "%" without
    // two hex digits after it becomes "%25": "%zz" turns into "%25zz" and a final "%4" into
    // "%254".
    if (c == '%' && i + 2 < query.size() && isHexDigit(query[i + 1]) && isHexDigit(query[i + 2])) {
      out += query.substr(i, 3);
      i += 2;
    } else if (isQueryCharacter(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

VelmarSchemeHandler::VelmarSchemeHandler(std::string resourcePath, const std::string& startupQuery,
                                         std::string indexFile, std::string logTag)
    : resourcePath_(std::move(resourcePath)), indexFile_(std::move(indexFile)), logTag_(std::move(logTag)) {
  entryURL_ = std::string(kVelmarScheme) + "://" + kVelmarHost + "/";
  if (!startupQuery.empty()) {
    const std::string query = velmarQueryForURL(startupQuery);
    // A difference means that at least one byte had to be encoded; the page gets the encoded form
    // and the log tells of it.
    if (query != startupQuery) {
      XPlatLogWarn("Startup query is not a valid URL query; encoded it as: " + query, logTag_);
    }
    entryURL_ += "?" + query;
  }
}

std::string VelmarSchemeHandler::normalizeRequestPath(std::string_view path) const {
  // Blanks are trimmed after decoding, so "app.js%20%09" still names app.js. They have to go
  // before the extension is looked at, or it would end in blanks.
  std::string trimmed = trimBlanks(path);
  if (trimmed.empty() || trimmed == "/") {
    return indexFile_;
  }
  if (trimmed.front() == '/') {
    trimmed.erase(0, 1);
  }
  if (trimmed.empty() || trimmed.back() == '/') {
    return trimmed + indexFile_;
  }
  // The extension alone decides between file and folder, without a look at the disk: "docs"
  // becomes "docs/index.html", and so a file without an extension cannot be reached by its own
  // name.
  if (!extensionOf(trimmed).empty()) {
    return trimmed;
  }
  return trimmed + "/" + indexFile_;
}

std::optional<std::string> VelmarSchemeHandler::getLocalPathForRequest(const std::string& url) const {
  const auto components = kiv::platform::UrlComponents::parse(url);
  if (!components) {
    return std::nullopt;
  }
  // The address's path as the engine reads it (decoded once), decoded once more.
  std::string path = decodePath(components->path).value_or(components->path);
  path = decodePath(path).value_or(path);
  // The path later reaches open as a C string, which would end at the NUL and name a different
  // file from the one checked here.
  if (path.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  // Both sides are split by the same rules, so "." parts and doubled slashes in either do not
  // matter. With the root "x/app", the request "/.." becomes x, index.html: no longer than the
  // root, hence refused. The search for ".." matters when the root has no components, since every
  // path begins with an empty root.
  const auto root = standardComponents(resourcePath_);
  const auto joined = standardComponents(resourcePath_ + "/" + normalizeRequestPath(path));
  // Whole components: a sibling folder whose name begins with the folder's is outside.
  if (joined.size() <= root.size() || !std::equal(root.begin(), root.end(), joined.begin()) ||
      std::find(joined.begin(), joined.end(), "..") != joined.end()) {
    return std::nullopt;
  }
  return joinComponents(joined);
}

fs::path VelmarSchemeHandler::applicationFolder(const kiv::platform::Bundle& bundle) const {
  std::lock_guard<std::mutex> lock(folderMutex_);
  // The bundle's path is the key, so another main bundle leads to a new lookup. Both cached values
  // are read and written under the lock, and the caller gets a copy.
  if (folderFor_ != bundle.path()) {
    std::error_code ec;
    folder_ = fs::canonical(bundle.path() / "Contents/Resources" / resourcePath_, ec);
    if (ec) {
      return {};  // not kept: the folder may yet appear
    }
    folderFor_ = bundle.path();
  }
  return folder_;
}

kpui::SchemeResponse VelmarSchemeHandler::refuse(std::int64_t code, const std::string& text) const {
  // The same text goes to the log and into the error's description, so that the two can be
  // matched.
  XPlatLogError(text, logTag_);
  kpui::SchemeResponse response;
  response.error = kpui::WebError{kpui::kURLErrorDomain, code, text};
  return response;
}

kpui::SchemeResponse VelmarSchemeHandler::start(const kpui::SchemeRequest& request) const {
  XPlatLogInfo("Handling scheme request: " + request.url.value_or("<nil>"), logTag_);
  if (!request.url) {
    return refuse(kpui::kURLErrorBadURL, "Scheme task has no URL");
  }
  // This first check works on the address alone and cannot see symbolic links; the check on the
  // open file below covers those.
  const auto relative = getLocalPathForRequest(*request.url);
  if (!relative) {
    return refuse(kpui::kURLErrorBadURL, "Request path resolves outside resource folder: " + *request.url);
  }
  const auto bundle = kiv::platform::Bundle::main();
  const auto found = bundle ? bundle->resource(*relative, "") : std::nullopt;
  if (!found) {
    return refuse(kpui::kURLErrorFileDoesNotExist, "Resource not found in bundle: " + *relative);
  }
  // The file opened, links resolved, must still lie in the application's folder. The check is made
  // on the open file, so a link changed after it cannot redirect the read.
  kiv::platform::UniqueFd fd(::open(found->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  // Saved at once, because the calls that follow may overwrite errno before the error is built.
  const int openError = errno;
  // A failed open is not reported yet: the type is checked first, so an unreadable file of an
  // unserved type is answered as unsupported.
  if (fd.get() >= 0) {
    const fs::path folder = applicationFolder(*bundle);
    if (folder.empty() || !isBelow(pathOf(fd.get()), folder)) {
      return refuse(kpui::kURLErrorBadURL, "Request path resolves outside resource folder: " + *request.url);
    }
  }
  const auto mimeType = mimeTypeForExtension(extensionOf(found->string()));
  if (!mimeType) {
    return refuse(kpui::kURLErrorCannotDecodeContentData, "Unsupported file type: " + found->string());
  }
  kpui::SchemeResponse response;
  auto error = fd.get() < 0 ? std::optional<kpui::WebError>(posixError(openError))
                            : readWhole(fd.get(), response.body);
  if (error) {
    const std::string text = "Failed to read resource at " + found->string() + ": " + error->description;
    XPlatLogError(text, logTag_);
    // readWhole fills the buffer before and while it reads, so a failure can leave padding or part
    // of the file in it.
    response.body.clear();
    response.error = std::move(error);
    return response;
  }
  response.statusCode = 200;
  response.mimeType = *mimeType;
  response.textEncoding = "utf-8";
  return response;
}

std::optional<std::string> VelmarSchemeHandler::mimeTypeForExtension(std::string_view extension) {
  std::string lower(extension);
  // Only ASCII letters are changed, so the result does not depend on the locale: "PNG" and "png"
  // both give image/png.
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (lower == "html" || lower == "htm") {
    return "text/html";
  }
  if (lower == "js") {
    return "application/javascript";
  }
  if (lower == "css") {
    return "text/css";
  }
  if (lower == "png") {
    return "image/png";
  }
  if (lower == "svg") {
    return "image/svg+xml";
  }
  return std::nullopt;
}

}  // namespace kiv::ui::velmar
