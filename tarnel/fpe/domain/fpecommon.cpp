#include "tarnel/fpe/domain/fpecommon.h"

#include <algorithm>
#include <boost/chrono/duration.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/make_shared.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace kiv {

namespace {

// Lives for the whole process: framework completions may set the domain until exit.
std::mutex& domainMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<const FpeCommon::Domain>& currentDomain() {
  static auto* domain = new std::shared_ptr<const FpeCommon::Domain>;
  return *domain;
}

// An exception held for another thread: every rethrow throws a deep copy made on the rethrowing
// thread, so the held exception's details are never shared with what that thread catches.
class DetachedException : public boost::exception_detail::clone_base {
 public:
  explicit DetachedException(const boost::exception_detail::clone_base& exception)
      : exception_(exception.clone()) {}

  const boost::exception_detail::clone_base* clone() const override {
    return new DetachedException(*exception_);
  }

  void rethrow() const override {
    // Unwinding releases the copy here, on this thread; what is thrown is its only other owner.
    const std::unique_ptr<const boost::exception_detail::clone_base> copy(exception_->clone());
    copy->rethrow();
  }

 private:
  const std::unique_ptr<const boost::exception_detail::clone_base> exception_;
};

}  // namespace

void FpeCommon::failWith(const Completion& completion, const boost::exception_detail::clone_base& thrown) {
  completion->set_exception(boost::exception_ptr(boost::make_shared<const DetachedException>(thrown)));
}

std::shared_ptr<const FpeCommon::Domain> FpeCommon::domain() {
  std::lock_guard<std::mutex> lock(domainMutex());
  return currentDomain();
}

void FpeCommon::setDomain(std::shared_ptr<const Domain> domain) {
  std::shared_ptr<const Domain> old;
  {
    std::lock_guard<std::mutex> lock(domainMutex());
    old = std::exchange(currentDomain(), std::move(domain));
  }
}

std::shared_ptr<FpeCommon::Manager> FpeCommon::domainManager() {
  const auto current = domain();
  if (!current) {
    KIV_THROW(FpeOperationManagerFailedException());
  }
  auto manager = Manager::forDomain(*current);
  if (!manager) {
    KIV_THROW(FpeOperationManagerFailedException());
  }
  return manager;
}

void FpeCommon::waitOnCompletion(const Completion& completion, const std::chrono::milliseconds& timeout,
                                 bool errorOnTimeout) {
  // Far enough for any caller, near enough not to overflow the clock.
  constexpr std::int64_t kLongestMs = 100LL * 365 * 24 * 3600 * 1000;
  auto future = completion->get_future();
  const auto deadline = boost::chrono::steady_clock::now() +
                        boost::chrono::milliseconds(std::clamp<std::int64_t>(timeout.count(), 0, kLongestMs));
  if (future.wait_until(deadline) == boost::future_status::ready) {
    future.get();
    return;
  }
  if (errorOnTimeout) {
    KIV_THROW(FpeOperationTimeoutException());
  }
}

}  // namespace kiv
