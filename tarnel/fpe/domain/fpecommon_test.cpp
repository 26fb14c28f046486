#include "tarnel/fpe/domain/fpecommon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <thread>

#include "tarnel/fpe/domain/fpedomainbase.h"
#include "tarnel/fpe/domain/fpedomaintestsupport.h"

namespace kiv {
namespace {

namespace fp = platform::fileprovider;
using namespace std::chrono_literals;

using FpeCommonTest = test::FileProviderTest;

TEST_F(FpeCommonTest, ManagerNeedsACurrentRegisteredDomain) {
  EXPECT_FALSE(FpeCommon::domain());
  EXPECT_THROW(FpeCommon::domainManager(), FpeOperationManagerFailedException);

  fp::Domain domain;
  domain.identifier = "com.kiv.desktop.fpe";
  domain.displayName = "Kiv";
  auto current = std::make_shared<const fp::Domain>(domain);
  FpeCommon::setDomain(current);
  EXPECT_EQ(FpeCommon::domain(), current);
  // The daemon does not know the domain yet.
  EXPECT_THROW(FpeCommon::domainManager(), FpeOperationManagerFailedException);

  std::promise<std::optional<fp::Error>> added;
  fp::Manager::addDomain(domain, [&](const std::optional<fp::Error>& error) { added.set_value(error); });
  ASSERT_FALSE(added.get_future().get());
  const auto manager = FpeCommon::domainManager();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->domain().identifier, "com.kiv.desktop.fpe");

  // A caller keeps the object it got while the current one changes.
  FpeCommon::setDomain(nullptr);
  EXPECT_FALSE(FpeCommon::domain());
  EXPECT_EQ(current->identifier, "com.kiv.desktop.fpe");
}

TEST(FpeCommonWait, EndsWithTheOutcomeOrTheTimeOut) {
  auto fulfilled = std::make_shared<boost::promise<void>>();
  fulfilled->set_value();
  EXPECT_NO_THROW(FpeCommon::waitOnCompletion(fulfilled, 0ms));

  // A completion failed before the wait rethrows at once, even with a long time-out.
  auto failed = std::make_shared<boost::promise<void>>();
  FpeCommon::fail(failed, FpeOperationFailedException() << exceptionExceptionMessage("refused"));
  try {
    FpeCommon::waitOnCompletion(failed, std::chrono::hours(1));
    ADD_FAILURE() << "no failure";
  } catch (const FpeOperationFailedException& e) {
    EXPECT_EQ(exceptionMessage(e), "refused");
  }

  auto never = std::make_shared<boost::promise<void>>();
  EXPECT_THROW(FpeCommon::waitOnCompletion(never, 50ms), FpeOperationTimeoutException);
  auto quiet = std::make_shared<boost::promise<void>>();
  EXPECT_NO_THROW(FpeCommon::waitOnCompletion(quiet, 50ms, false));
  // The handler may still answer after the caller gave up.
  quiet->set_value();

  // An answer from another thread ends the wait.
  auto later = std::make_shared<boost::promise<void>>();
  std::thread answer([later] { later->set_value(); });
  EXPECT_NO_THROW(FpeCommon::waitOnCompletion(later, std::chrono::hours(1)));
  answer.join();
}

// A completion failed on another thread, which lets go of it only after the waiter has caught
// the failure: the waiter's exception and the one held for it share no details, so neither
// thread's release of its own touches the other's.
TEST(FpeCommonWait, AFailureFromAnotherThreadReachesItsWaiterWithItsDetails) {
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    auto completion = std::make_shared<boost::promise<void>>();
    std::thread failing([held = completion]() mutable {
      FpeCommon::fail(held, FpeOperationFailedException()
                                << exceptionExceptionMessage("refused") << exceptionInodeIdObject(7));
      std::this_thread::sleep_for(1ms);
      held.reset();
    });
    // The waiter's own reference goes as the failure leaves the wait.
    const auto wait = [](FpeCommon::Completion mine) {
      FpeCommon::waitOnCompletion(mine, std::chrono::hours(1));
    };
    try {
      wait(std::move(completion));
      ADD_FAILURE() << "no failure";
    } catch (const FpeOperationFailedException& e) {
      EXPECT_EQ(exceptionMessage(e), "refused");
      const std::uint64_t* inode = boost::get_error_info<exceptionInodeIdObject>(e);
      ASSERT_NE(inode, nullptr);
      EXPECT_EQ(*inode, 7u);
      EXPECT_NE(boost::get_error_info<boost::throw_file>(e), nullptr);
    }
    failing.join();
  }
}

}  // namespace
}  // namespace kiv
