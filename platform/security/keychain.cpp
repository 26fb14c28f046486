/*
 * Finds, adds and deletes the items of a keychain kept as plain files under the user's home. The
 * searches go through readFolder(), which checks the sub-folder and returns its files sorted by
 * name; toIdentity(), toPassword() or firstCertificate() then turns a file into an item or drops
 * it. Nothing is cached, so a call sees the files as they are at that moment. A file that does not
 * parse is passed over without an error, and an unusable folder looks the same as an empty one.
 */
#include "platform/security/keychain.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "platform/foundation/foldernames.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/uniquefd.h"
#include "platform/security/securityfiles.h"

namespace kiv::platform::security::keychain {

namespace {

using Bio = std::unique_ptr<BIO, int (*)(BIO*)>;

// A file already read into memory, with the bare name it has in its sub-folder. Its owner and mode
// come along because readFolder() leaves judging them to its callers.
struct Entry {
  std::string name;
  SmallFile file;
};

// The files of a keychain sub-folder, by name; nothing when the folder is missing, not ours or
// writable by others.
std::vector<Entry> readFolder(const char* sub) {
  std::vector<Entry> entries;
  const auto path = folder() / sub;
  // The checks and the reads below use this descriptor, so the folder that was checked is the one
  // that is read, even if the path is replaced meanwhile.
  kiv::platform::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return entries;
  }
  for (const auto& name : kiv::platform::folderNames(dir.get()).value_or(std::vector<std::string>{})) {
    if (name.front() == '.') {
      continue;
    }
    if (auto file = readSmallFileWithOwner(dir.get(), name.c_str(), kMaxSecurityFileBytes)) {
      entries.push_back({name, std::move(*file)});
    }
  }
  // A directory lists its names in no set order. Deleting the first match and returning passwords
  // in the order they were added both rest on this sort.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

std::shared_ptr<Certificate> toCertificate(X509* x509) {
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer itself, so it has to be released
  // with OPENSSL_free().
  const int n = i2d_X509(x509, &der);
  if (n <= 0) {
    return nullptr;
  }
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return Certificate::fromDER(bytes);
}

// The first certificate of a PEM or DER file.
std::shared_ptr<Certificate> firstCertificate(const std::string& bytes) {
  if (auto der = Certificate::fromDER(bytes)) {
    return der;
  }
  Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free);
  // The reader skips PEM blocks of other kinds, so this also finds the certificate in an identity
  // file that starts with its key.
  std::unique_ptr<X509, void (*)(X509*)> x509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                              X509_free);
  return x509 ? toCertificate(x509.get()) : nullptr;
}

// A file holding a certificate and the private key that belongs to it.
std::shared_ptr<Identity> toIdentity(const Entry& entry) {
  // Any permission for group or others rules the file out: 0600 & 077 is 0, but 0640 & 077 is 040.
  if (entry.file.uid != ::geteuid() || (entry.file.mode & 077) != 0) {
    return nullptr;
  }
  const std::string& bytes = entry.file.bytes;
  Bio certBio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free);
  std::unique_ptr<X509, void (*)(X509*)> x509(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr),
                                              X509_free);
  // A second reader over the same bytes: the first has moved past what it read, and the key may
  // stand before the certificate.
  Bio keyBio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free);
  // A key protected by a passphrase is not ours to unlock: the callback refuses to ask.
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      PEM_read_bio_PrivateKey(
          keyBio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr),
      EVP_PKEY_free);
  if (!x509 || !key || X509_check_private_key(x509.get(), key.get()) != 1) {
    return nullptr;
  }
  auto certificate = toCertificate(x509.get());
  if (!certificate) {
    return nullptr;
  }
  // Keeps the whole text of the file, so any further certificates in it stay part of what pem()
  // returns.
  return std::make_shared<Identity>(std::move(certificate), bytes, entry.name);
}

// Looks at the direct issuer only, not further up the chain. Names are decoded and compared with
// X509_NAME_cmp(), because equal names may differ in their encoded bytes. An empty list of issuers
// matches nothing.
bool issuedByOneOf(const Certificate& certificate, const std::vector<std::string>& issuers) {
  const std::string own = certificate.issuerDER();
  const auto* p = reinterpret_cast<const unsigned char*>(own.data());
  std::unique_ptr<X509_NAME, void (*)(X509_NAME*)> name(
      d2i_X509_NAME(nullptr, &p, static_cast<long>(own.size())), X509_NAME_free);
  if (!name) {
    return false;
  }
  return std::any_of(issuers.begin(), issuers.end(), [&](const std::string& issuer) {
    const auto* q = reinterpret_cast<const unsigned char*>(issuer.data());
    std::unique_ptr<X509_NAME, void (*)(X509_NAME*)> other(
        d2i_X509_NAME(nullptr, &q, static_cast<long>(issuer.size())), X509_NAME_free);
    // An issuer that does not decode matches nothing and does not stop the search through the
    // others.
    return other && X509_NAME_cmp(name.get(), other.get()) == 0;
  });
}

std::optional<GenericPassword> toPassword(const Entry& entry) {
  const auto plist = entry.file.uid == ::geteuid() ? parsePlist(entry.file.bytes) : std::nullopt;
  if (!plist) {
    return std::nullopt;
  }
  GenericPassword item;
  for (const auto& [key, field] :
       {std::pair{"creator", &item.creator}, std::pair{"service", &item.service},
        std::pair{"account", &item.account}, std::pair{"password", &item.password}}) {
    const auto it = plist->find(key);
    // A key that is missing or not a string leaves its field empty; the item is still returned.
    const std::string* text = it == plist->end() ? nullptr : it->second.get<std::string>();
    if (text) {
      *field = *text;
    }
  }
  return item;
}

}  // namespace

std::vector<GenericPassword> genericPasswords() {
  std::vector<GenericPassword> items;
  for (const Entry& entry : readFolder("passwords")) {
    if (auto item = toPassword(entry)) {
      items.push_back(std::move(*item));
    }
  }
  return items;
}

void addGenericPassword(const GenericPassword& item) {
  const auto passwords = folder() / "passwords";
  std::filesystem::create_directories(passwords);
  std::filesystem::permissions(folder(), std::filesystem::perms::owner_all);
  // Has to come before readFolder() below: a folder made under umask 002 is writable by the group,
  // readFolder() would return nothing for it, and the numbering would start again at 0.
  std::filesystem::permissions(passwords, std::filesystem::perms::owner_all);
  // Names that sort in the order items were added.
  std::size_t next = 0;
  for (const Entry& entry : readFolder("passwords")) {
    std::size_t n = 0;
    const char* digits = entry.name.data() + 5;
    // "item-", six digits and ".plist" make 17 characters. For item-000041.plist n is 41 and next
    // becomes 42; files with other names do not count.
    if (entry.name.size() == 17 && entry.name.compare(0, 5, "item-") == 0 &&
        std::from_chars(digits, digits + 6, n).ptr == digits + 6) {
      next = std::max(next, n + 1);
    }
  }
  std::string number = std::to_string(next);
  // Pads to six digits so that names sort as numbers: 42 gets four zeros and becomes 000042. The
  // min() keeps the subtraction from wrapping around for longer numbers.
  number.insert(0, 6 - std::min<std::size_t>(6, number.size()), '0');
  const auto path = passwords / ("item-" + number + ".plist");
  writePlistAtomic(path, {{"creator", Value(item.creator)},
                          {"service", Value(item.service)},
                          {"account", Value(item.account)},
                          {"password", Value(item.password)}});
  std::filesystem::permissions(path,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Removes one item per call, the first in name order, so removing duplicates takes repeated calls
// until kItemNotFound. A file that cannot be removed gives kItemNotFound too.
int deleteGenericPassword(const std::string& creator, const std::string& service) {
  for (const Entry& entry : readFolder("passwords")) {
    const auto item = toPassword(entry);
    if (item && item->creator == creator && item->service == service) {
      std::error_code ec;
      return std::filesystem::remove(folder() / "passwords" / entry.name, ec) ? kSuccess : kItemNotFound;
    }
  }
  return kItemNotFound;
}

std::filesystem::path folder() {
  return homeFolder() / "Library" / "Keychains" / "kiv";
}

IdentitySearch identities(const std::vector<std::string>& issuers,
                          std::chrono::system_clock::time_point date) {
  IdentitySearch search;
  for (const Entry& entry : readFolder("identities")) {
    auto identity = toIdentity(entry);
    // The date is checked against the identity's own certificate only, not those that issued it.
    if (identity && identity->certificate()->isValidAt(date) &&
        issuedByOneOf(*identity->certificate(), issuers)) {
      search.identities.push_back(std::move(identity));
    }
  }
  search.status = search.identities.empty() ? kItemNotFound : kSuccess;
  return search;
}

// Takes one certificate per file, with the files of "certificates" before those of "identities".
// One present in both folders is returned twice, and both count towards max.
std::vector<std::shared_ptr<Certificate>> certificates(std::size_t max) {
  std::vector<std::shared_ptr<Certificate>> found;
  for (const char* sub : {"certificates", "identities"}) {
    for (const Entry& entry : readFolder(sub)) {
      if (found.size() >= max) {
        return found;
      }
      if (auto certificate = firstCertificate(entry.file.bytes)) {
        found.push_back(std::move(certificate));
      }
    }
  }
  return found;
}

}  // namespace kiv::platform::security::keychain
