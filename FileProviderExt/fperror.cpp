/*
 * Builds the extension's error values and converts other failures into them. A caught exception
 * goes through from(), which keeps an FpeError and turns anything else into server unreachable,
 * while shellErrorValue() recognises the two declared Thrift exceptions by type. frameworkError()
 * then flattens an FpeError into the domain, code and description that the framework takes.
 */
#include "FileProviderExt/fperror.h"

#include <utility>

#include "shell_constants.h"
#include "shell_types.h"

namespace kiv::extension {

namespace {

std::string describe(const std::string& domain, std::int64_t code) {
  return "Error Domain=" + domain + " Code=" + std::to_string(code);
}

}  // namespace

// The base class is initialised before the members, so describe() reads domain before it is moved
// into domain_.
FpeError::FpeError(std::string domain, std::int64_t code, std::map<std::string, std::string> userInfo)
    : std::runtime_error(describe(domain, code)),
      domain_(std::move(domain)),
      code_(code),
      userInfo_(std::move(userInfo)) {}

kiv::platform::fileprovider::Error frameworkError(const FpeError& error) {
  namespace fp = kiv::platform::fileprovider;
  const auto it = error.userInfo().find(fp::kLocalizedDescriptionKey);
  // Without a localized description the text is what(), for example "Error Domain=D Code=-1005"
  // for domain D.
  return fp::Error{error.domain(), error.code(), it != error.userInfo().end() ? it->second : error.what()};
}

bool FpeError::operator==(const FpeError& other) const {
  // Comparing whether each side has an underlying error comes first, so that the dereference below
  // finds both pointers set or both null.
  if (domain_ != other.domain_ || code_ != other.code_ || userInfo_ != other.userInfo_ ||
      collidingItem_ != other.collidingItem_ || (underlying_ == nullptr) != (other.underlying_ == nullptr)) {
    return false;
  }
  // Recurses down the chain of underlying errors by value, so two separately built chains with the
  // same contents are equal.
  return underlying_ == nullptr || *underlying_ == *other.underlying_;
}

FpeError FpeError::nonExistentItem(const std::string& itemIdentifier) {
  return FpeError(kiv::platform::fileprovider::kFileProviderErrorDomain,
                  kiv::platform::fileprovider::code::kNoSuchItem,
                  {{kiv::platform::fileprovider::kNonExistentItemIdentifierKey, itemIdentifier}});
}

FpeError FpeError::collision(std::shared_ptr<const kiv::platform::fileprovider::Item> existingItem) {
  FpeError error(kiv::platform::fileprovider::kFileProviderErrorDomain,
                 kiv::platform::fileprovider::code::kFilenameCollision);
  error.collidingItem_ = std::move(existingItem);
  return error;
}

// The pointer must hold an exception, since rethrowing a null exception_ptr is undefined. The same
// holds for errorText().
FpeError FpeError::from(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const FpeError& e) {
    return e;
  } catch (...) {
    return serverUnreachable();
  }
}

FpeError FpeError::serverUnreachable() {
  return FpeError(kiv::platform::fileprovider::kFileProviderErrorDomain,
                  kiv::platform::fileprovider::code::kServerUnreachable);
}

// Matches on the dynamic type, so the argument must be passed by reference to the original
// exception; a copy sliced to std::exception would match neither cast.
std::optional<FpeError> shellErrorValue(const std::exception& error) {
  if (dynamic_cast<const GetItemInfoException*>(&error)) {
    return FpeError(g_shell_constants.Sync_shellErrorDomain, kGetItemInfoExceptionCode);
  }
  if (dynamic_cast<const AjaxException*>(&error)) {
    return FpeError(g_shell_constants.Sync_shellErrorDomain, kAjaxExceptionCode);
  }
  return std::nullopt;
}

std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace kiv::extension
