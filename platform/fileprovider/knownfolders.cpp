/*
 * Moves the user's Desktop and Documents folders into a domain's replica folder and leaves links
 * in the home folder, or undoes that. claimKnownFolders checks every requested folder before it
 * moves the first; releaseKnownFolders takes back only links that still point into the domain.
 * Both record each folder's bit in the domain record as they go and wake the waiters at the end.
 * Items of a moved folder are adopted by the extension's model or, without an extension, written
 * to the item table by registerItems.
 */
#include "platform/fileprovider/knownfolders.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <random>
#include <system_error>
#include <utility>

#include "platform/foundation/paths.h"

namespace fs = std::filesystem;

namespace kiv::platform::fileprovider::daemon {

namespace {

constexpr char kPosixErrorDomain[] = "NSPOSIXErrorDomain";
// Claim and release both go through the folders in this order and ignore other bits in a request.
constexpr unsigned kFolders[] = {kKnownFolderDesktop, kKnownFolderDocuments};

// Takes a single bit: any value other than the desktop bit, even both bits together, gives
// "Documents".
const char* folderName(unsigned folder) {
  return folder == kKnownFolderDesktop ? "Desktop" : "Documents";
}

Error alreadyClaimed() {
  return wire::makeError(kPosixErrorDomain, EINVAL, "The operation couldn't be completed. Not a directory");
}

// Only the first word of the file counts. A missing or empty file gives an empty answer, which
// lets the claim go ahead.
std::string consent() {
  std::ifstream in(knownFolderConsentFile());
  std::string answer;
  in >> answer;
  return answer;
}

bool isLink(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Looks at the name itself without following it, so a link that leads nowhere still counts as
// present.
bool present(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

Error moveError(int error, const std::string& what) {
  return cocoaError(code::kFileWriteUnknown, what + ": " + std::generic_category().message(error));
}

// The moved folder's items as the daemon's own, for a domain no extension serves: its folders and
// files (links inside stay files of the folder, not items) are shown where it lies now.
void registerItems(store::ItemTable& table, const fs::path& replica, const std::string& place) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const auto newIdentifier = [] { return "kivfpd.knownfolder." + std::to_string(random()); };
  std::map<std::string, std::string> identifiers;  // of the folders, by path
  table.transaction([&] {
    store::ItemRow top;
    top.identifier = newIdentifier();
    top.path = place;
    top.name = place;
    top.parent = kRootContainerItemIdentifier;
    top.folder = true;
    table.put(top);
    identifiers[place] = top.identifier;
    // A folder is visited before its contents, so its identifier is in the map by the time a child
    // looks it up. Links to folders are not entered, which means no path turns up below an entry
    // that was skipped.
    for (auto it = fs::recursive_directory_iterator(replica / place);
         it != fs::recursive_directory_iterator(); ++it) {
      const auto type = it->symlink_status().type();
      if (type != fs::file_type::directory && type != fs::file_type::regular) {
        continue;
      }
      const std::string path = fs::relative(it->path(), replica).generic_string();
      store::ItemRow row;
      row.identifier = newIdentifier();
      row.path = path;
      row.name = it->path().filename().string();
      // For "Desktop-box/a/b.txt" the part before the last slash is "Desktop-box/a", the parent's
      // key in the map.
      row.parent = identifiers.at(path.substr(0, path.rfind('/')));
      row.folder = type == fs::file_type::directory;
      table.put(row);
      if (row.folder) {
        identifiers[path] = row.identifier;
      }
    }
  });
}

}  // namespace

fs::path knownFolderConsentFile() {
  return store::stateRoot() / "known-folder-consent";
}

std::string knownFolderPlace(unsigned folder) {
  utsname name{};
  // On a machine called box this gives "Desktop-box". If uname fails, the name ends at the dash.
  return std::string(folderName(folder)) + "-" + (::uname(&name) == 0 ? name.nodename : "");
}

void claimKnownFolders(ServiceState& s, store::DomainRecord& record, unsigned folders) {
  const std::string answer = consent();
  if (answer == "cancel") {
    refuse(cocoaError(code::kUserCancelled, "The user cancelled the request."));
  }
  if (answer == "claimed") {
    refuse(alreadyClaimed());
  }
  // Copied: updating the record replaces it.
  const std::string id = record.domain.identifier;
  const fs::path visible = record.folder;
  const unsigned claimed = record.domain.replicatedKnownFolders;
  const fs::path home = platform::homeFolder();
  const fs::path replica = s.replicaFolder(record);
  store::ItemTable& table = s.table(id);
  // This first pass changes nothing, so a refusal for one folder leaves the others untouched as
  // well.
  for (const unsigned folder : kFolders) {
    if (!(folders & folder)) {
      continue;
    }
    // A link in place of the home folder means that something has already redirected it.
    if ((claimed & folder) || isLink(home / folderName(folder))) {
      refuse(alreadyClaimed());
    }
    const std::string place = knownFolderPlace(folder);
    // Both are asked, because the table may list an item that is not on disk and the disk may hold
    // one not yet listed.
    if (table.byPath(place) || present(replica / place)) {
      refuse(cocoaError(code::kFileWriteFileExists, place + " exists in the domain's folder"));
    }
  }
  const bool served = s.servedByExtension(record);
  for (const unsigned folder : kFolders) {
    if (!(folders & folder)) {
      continue;
    }
    const fs::path original = home / folderName(folder);
    const std::string place = knownFolderPlace(folder);
    // Moved as it is, never copied: a folder on another filesystem stays where it is.
    if (::rename(original.c_str(), (replica / place).c_str()) != 0) {
      // Saved before mkdir can overwrite it. ENOENT is taken to mean that the user has no such
      // folder, and an empty one is made in the domain instead; if that fails too, the first error
      // is the one reported.
      int error = errno;
      if (error == ENOENT && ::mkdir((replica / place).c_str(), 0700) == 0) {
        error = 0;
      }
      if (error != 0) {
        refuse(moveError(error, "cannot move " + original.string() + " into the domain"));
      }
    }
    // The link names the folder where every program sees it: the domain's folder (its mount).
    if (::symlink((visible / place).c_str(), original.c_str()) != 0) {
      // Saved before the rename that puts the folder back, since that call may set errno itself.
      const int error = errno;
      ::rename((replica / place).c_str(), original.c_str());
      refuse(moveError(error, "cannot leave a link at " + original.string()));
    }
    host::replicaChanged(replica, place);
    // Recorded folder by folder: if Documents fails after Desktop has moved, Desktop stays claimed
    // and can be released later.
    s.update(id, [&](store::DomainRecord& r) { r.domain.replicatedKnownFolders |= folder; });
    if (served) {
      s.model(id)->adoptFolder(place, [](const std::optional<Error>&) {});
    } else {
      registerItems(table, replica, place);
    }
  }
  s.notifyWaiters();
}

void releaseKnownFolders(ServiceState& s, store::DomainRecord& record, unsigned folders) {
  const std::string id = record.domain.identifier;
  const fs::path visible = record.folder;
  const fs::path home = platform::homeFolder();
  const fs::path replica = s.replicaFolder(record);
  // Without a check pass, each folder is finished before the next begins, so a failure leaves
  // earlier ones released.
  for (const unsigned folder : kFolders) {
    if (!(folders & folder)) {
      continue;
    }
    const fs::path link = home / folderName(folder);
    const std::string place = knownFolderPlace(folder);
    std::error_code ec;
    // A link that the user has since pointed elsewhere, or a real folder in its place, is left
    // alone.
    if (isLink(link) && fs::read_symlink(link, ec) == visible / place) {
      ::unlink(link.c_str());
      // If the folder is gone from the replica, the user gets an empty one at home rather than
      // none.
      const bool there = present(replica / place);
      if (there ? ::rename((replica / place).c_str(), link.c_str()) != 0 : ::mkdir(link.c_str(), 0700) != 0) {
        // Keeps the cause of the failure while the link is put back, so the claim stays as it was.
        const int error = errno;
        ::symlink((visible / place).c_str(), link.c_str());
        refuse(moveError(error, "cannot move " + place + " back to " + link.string()));
      }
      host::replicaChanged(replica, place);
      // The folder's items leave the domain; the cloud keeps what it holds of them.
      store::ItemTable& table = s.table(id);
      // One transaction covers the folder and everything below it.
      table.transaction([&] {
        for (const auto& row : table.atOrBelow(place)) {
          table.remove(row.identifier);
        }
      });
    }
    // Stands outside the link check, so the claim is dropped even when the link was no longer the
    // domain's.
    s.update(id, [&](store::DomainRecord& r) { r.domain.replicatedKnownFolders &= ~folder; });
  }
  s.notifyWaiters();
}

}  // namespace kiv::platform::fileprovider::daemon
