/*
 * Connects a program's notification calls to one of two backends, chosen once when a Center is
 * made: a presenter from the installed factory, or else the spool folder. Results and clicks are
 * posted to the program's run loop, where completions and the delegate are called. In spool mode
 * an inotify watch wakes the loop when a file arrives, and the waiting responses are then read and
 * matched against delivered requests. The shared State lets queued work outlast the Center, while
 * long-lived callbacks hold it weakly. The factory must be set before the centers that should use
 * it.
 */
#include "platform/usernotify/usernotify.h"

#include <sys/inotify.h>

#include <mutex>
#include <string>

namespace kiv::platform::usernotify {

namespace {

std::mutex factoryLock;
// Call with factoryLock held. The object is never freed, so it stays usable while other statics
// are destroyed at exit.
PresenterFactory& presenterFactory() {
  static auto* factory = new PresenterFactory;
  return *factory;
}

}  // namespace

void setPresenterFactory(PresenterFactory factory) {
  std::lock_guard<std::mutex> lock(factoryLock);
  presenterFactory() = std::move(factory);
}

// Either presenter or spool is set, not both, so each use of the spool must first rule out a
// presenter.
struct Center::State {
  std::shared_ptr<dispatch::RunLoop> loop;
  std::unique_ptr<Spool> spool;
  std::shared_ptr<Presenter> presenter;  // in place of the spool when there is one
  UniqueFd inotify;
  std::optional<dispatch::RunLoop::SourceId> watch;
  mutable std::mutex mutex;  // guards what follows
  std::vector<Category> categories;
  std::weak_ptr<Delegate> delegate;

  // On the loop: hands a presenter's click to the delegate.
  void deliverResponse(const Response& response) {
    std::shared_ptr<Delegate> target;
    {
      // The lock covers only the step from weak to strong pointer. The delegate is called without
      // it, so it may call setDelegate or categories() on the center without a deadlock.
      std::lock_guard<std::mutex> lock(mutex);
      target = delegate.lock();
    }
    if (target) {
      target->didReceive(response);
    }
  }

  // On the loop: hands each waiting click of a delivered notification to the delegate.
  void deliverResponses() {
    std::shared_ptr<Delegate> target;
    {
      std::lock_guard<std::mutex> lock(mutex);
      target = delegate.lock();
    }
    if (!target) {
      return;  // the clicks wait in the spool for a delegate
    }
    const auto responses = spool->takeResponses();
    for (const auto& response : responses) {
      // takeResponses has already deleted the file, so a click that fails this test is gone for
      // good.
      if (spool->contains(response.requestIdentifier)) {
        target->didReceive(response);
      }
    }
  }
};

Center::Center(std::string bundleId, std::shared_ptr<dispatch::RunLoop> loop)
    : state_(std::make_shared<State>()) {
  state_->loop = std::move(loop);
  PresenterFactory factory;
  {
    std::lock_guard<std::mutex> lock(factoryLock);
    factory = presenterFactory();
  }
  // The assignment is intended: a factory that returns null for this bundle leads on to the spool.
  if (factory && (state_->presenter = factory(bundleId))) {
    std::weak_ptr<State> weak = state_;
    // State owns the presenter, so a strong pointer in the responder would make a cycle that is
    // never freed. The pointer is tested again on the loop because the center may go away in
    // between.
    state_->presenter->setResponder([weak](const Response& response) {
      if (const auto state = weak.lock()) {
        state->loop->perform([weak, response] {
          if (const auto alive = weak.lock()) {
            alive->deliverResponse(response);
          }
        });
      }
    });
    return;
  }
  state_->spool = std::make_unique<Spool>(bundleId);
  state_->inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (state_->inotify.get() >= 0) {
    // The path through /proc names the folder that the spool already opened and checked, instead
    // of looking it up by name again.
    const std::string folder = "/proc/self/fd/" + std::to_string(state_->spool->fd());
    ::inotify_add_watch(state_->inotify.get(), folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR);
    std::weak_ptr<State> weak = state_;
    state_->watch = state_->loop->addReader(state_->inotify.get(), [weak] {
      const auto state = weak.lock();
      if (!state) {
        return;
      }
      alignas(inotify_event) char buffer[4096];
      // The events are only a signal, since deliverResponses lists the folder itself. They must be
      // drained or the descriptor stays readable; being non-blocking, the read fails once none are
      // left.
      while (::read(state->inotify.get(), buffer, sizeof buffer) > 0) {
      }
      state->deliverResponses();
    });
  }
}

// The loop, and State through queued work, can outlive the center, so both sources of new clicks
// are cut off here.
Center::~Center() {
  if (state_->presenter) {
    state_->presenter->setResponder({});
  }
  if (state_->watch) {
    state_->loop->removeSource(*state_->watch);
  }
}

void Center::requestAuthorization(unsigned,
                                  std::function<void(bool, std::optional<std::string>)> completion) {
  if (state_->presenter) {
    auto loop = state_->loop;
    state_->presenter->authorize(
        [loop, completion = std::move(completion)](bool granted, std::optional<std::string> error) mutable {
          loop->perform([completion = std::move(completion), granted, error = std::move(error)] {
            if (completion) {
              completion(granted, error);
            }
          });
        });
    return;
  }
  const bool granted = !state_->spool->denied();
  state_->loop->perform([completion = std::move(completion), granted] {
    if (completion) {
      completion(granted, std::nullopt);
    }
  });
}

void Center::setCategories(std::vector<Category> categories) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->categories = std::move(categories);
}

std::vector<Category> Center::categories() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->categories;
}

void Center::add(Request request, std::function<void(std::optional<std::string>)> completion) {
  if (state_->presenter) {
    auto state = state_;
    // The presenter may answer after add() has returned, so the request is kept in a shared copy
    // for willPresent.
    auto shown = std::make_shared<Request>(request);
    state_->presenter->show(
        request, categories(),
        [state, shown, completion = std::move(completion)](std::optional<std::string> error) mutable {
          state->loop->perform([state, shown, error = std::move(error), completion = std::move(completion)] {
            if (!error) {
              std::shared_ptr<Delegate> target;
              {
                std::lock_guard<std::mutex> lock(state->mutex);
                target = state->delegate.lock();
              }
              if (target) {
                target->willPresent(*shown);
              }
            }
            if (completion) {
              completion(error);
            }
          });
        });
    return;
  }
  std::optional<std::string> error;
  // Denial is tested before write(), so a refused request leaves its attachment files with the
  // caller.
  if (state_->spool->denied()) {
    error = "Notifications are not allowed for this application";
  } else {
    error = state_->spool->write(request);
  }
  auto state = state_;
  // Holding State strongly lets the completion run even if the center is destroyed first. On
  // success the delegate hears of the request before the completion does.
  state_->loop->perform([state, request = std::move(request), error, completion = std::move(completion)] {
    if (!error) {
      std::shared_ptr<Delegate> target;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        target = state->delegate.lock();
      }
      if (target) {
        target->willPresent(request);
      }
    }
    if (completion) {
      completion(error);
    }
  });
}

void Center::removeDeliveredNotifications(const std::vector<std::string>& identifiers) {
  if (state_->presenter) {
    state_->presenter->withdraw(identifiers);
    return;
  }
  for (const auto& identifier : identifiers) {
    state_->spool->remove(identifier);
  }
}

std::vector<Request> Center::deliveredNotifications() const {
  if (state_->presenter) {
    return state_->presenter->shown();
  }
  return state_->spool->delivered();
}

void Center::setDelegate(std::weak_ptr<Delegate> delegate) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->delegate = std::move(delegate);
  }
  if (state_->presenter) {
    return;
  }
  std::weak_ptr<State> weak = state_;
  // Events for clicks that came without a delegate are already drained and will not wake the loop
  // again, so the spool must be looked at once here.
  state_->loop->perform([weak] {
    if (const auto state = weak.lock()) {
      state->deliverResponses();
    }
  });
}

}  // namespace kiv::platform::usernotify
