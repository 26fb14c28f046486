// The one File Provider domain object the engine currently works with, the framework's manager
// for it, and the bounded blocking wait on a framework completion that every domain operation
// uses.
#pragma once

#include <boost/thread/future.hpp>
#include <chrono>
#include <memory>

#include "platform/fileprovider/fileprovider.h"
#include "tarnel/fpe/drive/fpeoperationtimeoutexception.h"
#include "tarnel/runtime/exception/baseexception.h"

namespace kiv {

// No current domain, or the framework gives no manager for it.
KIV_DECLARE_EXCEPTION(FpeOperationManagerFailedException, BaseException);

// Class operations only; any thread may call them. The process-wide domain is guarded by a mutex
// that is held only to read or swap it, never during a framework call or a wait.
class FpeCommon {
 public:
  using Domain = platform::fileprovider::Domain;
  using Manager = platform::fileprovider::Manager;
  // A framework call's outcome: fulfilled, or failed with the engine exception of the failure.
  using Completion = std::shared_ptr<boost::promise<void>>;

  // The current domain, or null. The caller keeps its own reference: a later setDomain does not
  // change the object it got.
  static std::shared_ptr<const Domain> domain();
  static void setDomain(std::shared_ptr<const Domain> domain);

  // The framework's manager of the current domain, looked up anew on every call. Throws
  // FpeOperationManagerFailedException without a current domain or manager.
  static std::shared_ptr<Manager> domainManager();

  // Waits until the completion is satisfied or `timeout` has passed on the steady clock. A
  // satisfied completion rethrows the exception it was failed with. On time-out throws
  // FpeOperationTimeoutException, or with `errorOnTimeout` false returns and leaves the
  // completion to its handler. Each completion can be waited on once.
  static void waitOnCompletion(const Completion& completion, const std::chrono::milliseconds& timeout,
                               bool errorOnTimeout = true);

  // Fails `completion` with `exception`, thrown from the caller's site so that its details and
  // throw location travel with it. Any thread may fail a completion that another thread waits on.
  template <typename Exception>
  static void fail(const Completion& completion, const Exception& exception) {
    try {
      KIV_THROW(exception);
    } catch (const boost::exception_detail::clone_base& thrown) {
      failWith(completion, thrown);
    }
  }

 private:
  // Stores a copy of `thrown` that the waiter gets as a copy of its own. boost.exception counts
  // the references to an exception's details without atomics, and a rethrow from an
  // exception_ptr throws a copy that shares them with the stored exception: the failing thread
  // releasing the stored one and the waiter releasing its copy would race on that count.
  static void failWith(const Completion& completion, const boost::exception_detail::clone_base& thrown);
};

}  // namespace kiv
