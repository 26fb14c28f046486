/*
 * A single I/O thread owns the child process and its descriptors; callers touch only the
 * mutex-guarded part of State and an eventfd. enqueue() encodes a request, appends it to the queue
 * and signals the eventfd; run() takes the whole queue as a batch, launches a process if there is
 * none, writes the batch, then polls the eventfd, the link and the standard-error pipe. A
 * completion travels beside its frame, moves into the child's in-flight map when writing starts,
 * and leaves it through readReply() or endChild(). The reading and writing steps only mark a
 * broken child as lost; run() then has endChild() reap it, set the back-off and answer what was in
 * flight.
 */
#include "platform/fileprovider/host/extensionprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/fileprovider/host/linkcodec.h"
#include "platform/foundation/uniquefd.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace kiv::platform::fileprovider::host {

namespace {

// The descriptor the process finds its link on.
constexpr int kLinkFd = 3;
// Bytes of the process's standard error kept to name why it ended.
constexpr std::size_t kStderrTail = 4096;

// What answers a request: the caller's completion, or that of a page (enumerateItems()), which
// gets the reply read into the page.
struct Done {
  // One of the two is set and the other is empty; operator() tells them apart by testing `page`.
  std::function<void(client::Reply)> reply;
  std::function<void(ExtensionLink::PageReply)> page;

  void operator()(client::Reply answer) const {
    if (page) {
      page(ExtensionLink::pageReplyOf(std::move(answer)));
    } else {
      reply(std::move(answer));
    }
  }
};

client::Reply unreachable(std::string why) {
  return client::Reply{nullptr,
                       wire::makeError(kFileProviderErrorDomain, code::kServerUnreachable, std::move(why))};
}

// Posting to the global queue keeps a completion off the caller's stack and off the I/O thread, so
// a slow one does not hold up the link and one that makes another call does not re-enter this
// code.
void answer(Done done, client::Reply reply) {
  dispatch::Queue::global().async(
      [done = std::move(done), reply = std::move(reply)]() mutable { done(std::move(reply)); });
}

// Moves a new descriptor above the ones a child is given, so that no file action of the spawn
// overwrites another.
int highFd(int fd) {
  if (fd < 0 || fd > 9) {
    return fd;
  }
  // F_DUPFD_CLOEXEC takes the lowest free number from 10 up, so a 4 may become 10, and the copy
  // still closes on exec. The low original is closed either way.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

// The last non-empty line of `text`.
std::string lastLine(const std::string& text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) {
    --end;
  }
  // For "a\nbc\n\n", `end` stops at 4, the search backwards from index 3 finds the newline at 1,
  // and the result is the two characters from index 2, "bc".
  const std::size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1));
}

// Why a process ended, from what it wrote last: its last fatal-error report when it made one
// (runtime noise may follow it), else its last line.
std::string failureLine(const std::string& tail) {
  std::string fatal;
  std::size_t start = 0;
  while (start < tail.size()) {
    std::size_t end = tail.find('\n', start);
    if (end == std::string::npos) {
      end = tail.size();
    }
    const std::string line = tail.substr(start, end - start);
    if (line.find("Fatal error") != std::string::npos) {
      // Later matches overwrite earlier ones, which is how the last fatal line wins.
      fatal = line;
    }
    start = end + 1;
  }
  return fatal.empty() ? lastLine(tail) : fatal;
}

// Follows the shell's convention: an exit with 3 gives 3, an end by SIGKILL (9) gives 137.
int exitCode(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return -1;
}

struct Child {
  pid_t pid = 0;
  UniqueFd link;
  UniqueFd errors;
  Clock::time_point started;
  // Set by the process's ready message. Requests are written without waiting for it; it decides
  // whether the start timeout still applies and whether an end counts as a failed start.
  bool ready = false;
  // Once set, nothing more is written to this process, and run() calls endChild() before it polls
  // again.
  bool lost = false;
  // Lost by a fault of its own (a malformed message, no start in time): killed at once.
  bool violated = false;
  std::string stderrTail;
  // Keyed by request id. Taking an entry out before answering it is what keeps a second reply with
  // the same id from running the completion twice.
  std::map<std::uint64_t, Done> inFlight;
};

}  // namespace

struct ExtensionProcess::State {
  fs::path kivfpext;
  fs::path module;
  Domain domain;
  LaunchPolicy policy;

  // Guards what call(), status() and the thread share: the queue of requests not yet written,
  // the status, the launch times and the stop flag.
  mutable std::mutex mutex;
  // Each entry is the request id, its encoded frame and its completion.
  std::deque<std::pair<std::uint64_t, std::pair<std::string, Done>>> queue;
  ExtensionStatus status;
  std::deque<Clock::time_point> launchTimes;
  // The clock's epoch to begin with, so the first launch does not wait.
  Clock::time_point nextLaunch{};
  // Counts on across relaunches, so a request keeps its id when it is handed to a later process.
  std::uint64_t nextId = 1;
  bool stopping = false;
  UniqueFd wake;
  std::thread thread;

  // The I/O thread's own.
  std::unique_ptr<Child> child;

  void wakeUp() const {
    const std::uint64_t one = 1;
    // The counter adds up writes until it is read, so several calls may cost the thread one
    // wake-up; that is enough because run() takes the whole queue at once.
    [[maybe_unused]] const ssize_t n = ::write(wake.get(), &one, sizeof one);
  }

  // The request for the thread to write.
  void enqueue(std::string op, wire::Json args, Done done);
  void run();
  bool launch();
  void writeQueued(std::deque<std::pair<std::uint64_t, std::pair<std::string, Done>>>& batch);
  void readReply();
  void readErrors();
  // Publishes the number of calls in flight to status().
  void countInFlight();
  // Reaps the process (killed at once after a violation, else after `exitGrace`), records how it
  // ended and answers its calls in flight.
  void endChild();
};

ExtensionProcess::ExtensionProcess(fs::path kivfpext, fs::path module, Domain domain, LaunchPolicy policy)
    : state_(std::make_shared<State>()) {
  state_->kivfpext = std::move(kivfpext);
  state_->module = std::move(module);
  state_->domain = std::move(domain);
  state_->policy = policy;
  state_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (state_->wake.get() < 0) {
    throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  // The thread holds its own reference to the state, so the state stays valid for as long as run()
  // is executing.
  state_->thread = std::thread([state = state_] { state->run(); });
}

ExtensionProcess::~ExtensionProcess() {
  shutdown();
}

void ExtensionProcess::shutdown() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Set under the mutex that enqueue() checks it under, so a call is either in the queue before
    // the stop or refused.
    state_->stopping = true;
  }
  state_->wakeUp();
  // A thread cannot join itself, and after the first join the thread is no longer joinable, so a
  // later shutdown(), such as the destructor's, passes through.
  if (state_->thread.joinable() && state_->thread.get_id() != std::this_thread::get_id()) {
    state_->thread.join();
  }
}

void ExtensionProcess::call(std::string op, wire::Json args, std::function<void(client::Reply)> done) {
  state_->enqueue(std::move(op), std::move(args), Done{std::move(done), nullptr});
}

void ExtensionProcess::enumerateItems(wire::Json args, std::function<void(PageReply)> done) {
  state_->enqueue("enumerateItems", std::move(args), Done{nullptr, std::move(done)});
}

void ExtensionProcess::State::enqueue(std::string op, wire::Json args, Done done) {
  std::unique_lock<std::mutex> lock(mutex);
  if (stopping) {
    lock.unlock();
    answer(std::move(done), unreachable("the extension of the domain is stopped"));
    return;
  }
  const std::uint64_t id = nextId++;
  std::string frame;
  try {
    // Encoding here, not on the I/O thread, lets an oversized request fail by itself, before it
    // reaches the queue or a process. Its id is simply skipped.
    frame = wire::encodeFrame(link::request(id, op, std::move(args)));
  } catch (const std::length_error& e) {
    lock.unlock();
    answer(std::move(done),
           client::Reply{nullptr, wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown,
                                                  std::string("request too large: ") + e.what())});
    return;
  }
  queue.emplace_back(id, std::make_pair(std::move(frame), std::move(done)));
  lock.unlock();
  wakeUp();
}

ExtensionStatus ExtensionProcess::status() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->status;
}

void ExtensionProcess::State::run() {
  for (;;) {
    std::deque<std::pair<std::uint64_t, std::pair<std::string, Done>>> batch;
    std::optional<Clock::duration> timeout;
    bool stop = false;
    {
      std::unique_lock<std::mutex> lock(mutex);
      stop = stopping;
      if (!stop && !queue.empty()) {
        // Nothing resets gaveUp in this state, so from then on each round only answers what has
        // been queued.
        if (!child && status.gaveUp) {
          batch.swap(queue);
          lock.unlock();
          for (auto& [id, request] : batch) {
            answer(std::move(request.second),
                   unreachable("the extension of the domain failed; no new start"));
          }
          batch.clear();
          continue;
        }
        // During the back-off the requests stay queued and `batch` stays empty; the poll below
        // then sleeps for what is left of the delay. A new call wakes it early, and the time left
        // is worked out again.
        if (!child && Clock::now() < nextLaunch) {
          timeout = nextLaunch - Clock::now();
        } else {
          batch.swap(queue);
        }
      }
    }
    if (stop) {
      break;
    }
    if (!batch.empty()) {
      if (!child && !launch()) {
        // Retried, or answered as given up, by the next round.
        std::lock_guard<std::mutex> lock(mutex);
        // Going backwards with push_front keeps the order: with 4 and 5 in the batch and 6 queued
        // meanwhile, 5 goes in front and then 4, giving 4, 5, 6.
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
          queue.push_front(std::move(*it));
        }
        continue;
      }
      writeQueued(batch);
      if (child->lost) {
        endChild();
        continue;
      }
    }
    if (child && !child->ready) {
      // With the default 30 s, a process started 29.5 s ago leaves 500 ms for the poll to wait; at
      // zero or below it is ended.
      const auto left = child->started + policy.readyTimeout - Clock::now();
      if (left <= Clock::duration::zero()) {
        std::fprintf(stderr, "kivfpd: %s: the extension did not start within %lld ms; ending it\n",
                     domain.identifier.c_str(), static_cast<long long>(policy.readyTimeout.count()));
        // Added to the tail so that failureLine() can report it; a "Fatal error" line, or anything
        // the process writes after this, takes precedence.
        child->stderrTail += "\nthe extension did not start in time\n";
        child->lost = true;
        child->violated = true;
        endChild();
        continue;
      }
      timeout = timeout ? std::min(*timeout, left) : left;
    }

    // poll() skips entries with a negative descriptor, which covers both having no child and an
    // error pipe already closed.
    pollfd fds[3] = {{wake.get(), POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
    if (child) {
      fds[1].fd = child->link.get();
      fds[2].fd = child->errors.get();
    }
    // Rounded up: 0.4 ms cut down to 0 would make poll() return at once and the loop spin until
    // the time is reached. With nothing to wait for, -1 sleeps until a descriptor is ready.
    const int ms =
        timeout ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*timeout).count()) : -1;
    if (::poll(fds, 3, ms) < 0 && errno != EINTR) {
      std::fprintf(stderr, "kivfpd: poll on the extension's link: %s\n", std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      // Resets the counter before the next round looks at the queue. A call that arrives after
      // this read makes the eventfd readable again, so its wake-up is not lost.
      [[maybe_unused]] const ssize_t n = ::read(wake.get(), &count, sizeof count);
    }
    if (child && fds[2].revents != 0) {
      readErrors();
    }
    if (child && fds[1].revents != 0) {
      readReply();
    }
    if (child && child->lost) {
      endChild();
    }
  }

  if (child) {
    // Closing the link asks the process to leave on its own.
    child->link.reset();
    endChild();
  }
  std::deque<std::pair<std::uint64_t, std::pair<std::string, Done>>> left;
  {
    // enqueue() refuses calls once `stopping` is set, so nothing can join the queue after this
    // swap and be left unanswered.
    std::lock_guard<std::mutex> lock(mutex);
    left.swap(queue);
  }
  for (auto& [id, request] : left) {
    answer(std::move(request.second), unreachable("the extension of the domain is stopped"));
  }
}

bool ExtensionProcess::State::launch() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto now = Clock::now();
    // Launches that have left the window no longer count. With the defaults, starts at 0, 1, 5, 10
    // and 20 s make a sixth at 40 s give up, while at 60 s the first would have been dropped and
    // the start allowed.
    while (!launchTimes.empty() && now - launchTimes.front() >= policy.window) {
      launchTimes.pop_front();
    }
    if (launchTimes.size() >= policy.maxLaunches) {
      status.gaveUp = true;
      status.lastError = "the extension was started " + std::to_string(launchTimes.size()) +
                         " times within " + std::to_string(policy.window.count()) + " ms; no new start";
      std::fprintf(stderr, "kivfpd: %s: %s\n", domain.identifier.c_str(), status.lastError.c_str());
      return false;
    }
    launchTimes.push_back(now);
    ++status.launches;
  }

  int pair[2];
  int errs[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    const int error = errno;
    std::lock_guard<std::mutex> lock(mutex);
    status.gaveUp = true;
    status.lastError = std::string("socketpair: ") + std::strerror(error);
    return false;
  }
  // The child's ends are held here only until this function returns. Were they kept open, the
  // daemon would see no end of file on the link or the error pipe when the process ends.
  UniqueFd ours(highFd(pair[0]));
  UniqueFd theirs(highFd(pair[1]));
  if (::pipe2(errs, O_CLOEXEC) != 0) {
    const int error = errno;
    std::lock_guard<std::mutex> lock(mutex);
    status.gaveUp = true;
    status.lastError = std::string("pipe: ") + std::strerror(error);
    return false;
  }
  UniqueFd errorsOurs(highFd(errs[0]));
  UniqueFd errorsTheirs(highFd(errs[1]));
  // Room for the process's reports while the daemon is busy elsewhere; a smaller pipe only means
  // the process waits sooner.
  ::fcntl(errorsOurs.get(), F_SETPIPE_SZ, 1 << 20);

  const std::string program = kivfpext.string();
  const std::string moduleText = module.string();
  // The `replace` handler turns invalid UTF-8 into replacement characters, where the default would
  // throw on this thread.
  const std::string domainText =
      wire::toJson(domain).dump(-1, ' ', false, wire::Json::error_handler_t::replace);
  const std::string fdText = std::to_string(kLinkFd);
  // The array points into the named strings above, which therefore have to live until
  // posix_spawn() has returned.
  std::vector<char*> argv = {const_cast<char*>(program.c_str()),    const_cast<char*>("--bundle"),
                             const_cast<char*>(moduleText.c_str()), const_cast<char*>("--domain-json"),
                             const_cast<char*>(domainText.c_str()), const_cast<char*>("--fd"),
                             const_cast<char*>(fdText.c_str()),     nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A descriptor made by dup2 does not inherit close-on-exec, so these copies on 2 and 3 reach the
  // new program while the originals close.
  posix_spawn_file_actions_adddup2(&actions, errorsTheirs.get(), STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), kLinkFd);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The daemon blocks its stop signals and ignores SIGPIPE; the extension starts with neither.
  sigset_t none;
  sigemptyset(&none);
  // A blocked mask and an ignored signal both survive exec, so each has to be reset explicitly,
  // and the flags below are what make the two sets take effect.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signo : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
    sigaddset(&defaults, signo);
  }
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // The error comes back as the return value, not in errno. A failure here gives up at once,
  // without using the remaining launches.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    std::lock_guard<std::mutex> lock(mutex);
    status.gaveUp = true;
    status.lastError = "cannot start " + program + ": " + std::strerror(rc);
    std::fprintf(stderr, "kivfpd: %s: %s\n", domain.identifier.c_str(), status.lastError.c_str());
    return false;
  }
  child = std::make_unique<Child>();
  child->pid = pid;
  child->started = Clock::now();
  child->link = std::move(ours);
  child->errors = std::move(errorsOurs);
  std::lock_guard<std::mutex> lock(mutex);
  status.pid = pid;
  return true;
}

void ExtensionProcess::State::writeQueued(
    std::deque<std::pair<std::uint64_t, std::pair<std::string, Done>>>& batch) {
  for (auto& [id, request] : batch) {
    auto& [frame, done] = request;
    if (child->lost) {
      // Written to no process: the next round starts another for it.
      std::lock_guard<std::mutex> lock(mutex);
      queue.emplace_back(id, std::make_pair(std::move(frame), std::move(done)));
      continue;
    }
    // Registered before the first byte goes out, so a frame cut off halfway is answered as
    // unreachable by endChild() and is not sent again to the next process.
    child->inFlight.emplace(id, std::move(done));
    std::size_t sent = 0;
    while (sent < frame.size()) {
      // MSG_DONTWAIT makes a full socket return EAGAIN, so the thread can wait below on more than
      // the link; MSG_NOSIGNAL turns a closed peer into an error return.
      const ssize_t n =
          ::send(child->link.get(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // While the process reads slowly, its reports are still taken (it may be waiting to write
        // them), and a stop is still heard.
        pollfd fds[3] = {
            {child->link.get(), POLLOUT, 0}, {child->errors.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0 && errno != EINTR) {
          child->lost = true;
          break;
        }
        if (fds[1].revents != 0) {
          readErrors();
        }
        if (fds[2].revents != 0) {
          std::lock_guard<std::mutex> lock(mutex);
          // A stop in the middle of a frame skips the grace period: `violated` makes endChild()
          // kill at once. The rest of the batch goes back to the queue, where run() answers it as
          // stopped.
          if (stopping) {
            child->lost = true;
            child->violated = true;
            break;
          }
        }
        continue;
      }
      // Answered with the others in flight when the loss is handled.
      child->lost = true;
      break;
    }
    if (!child->lost) {
      countInFlight();
    }
  }
}

void ExtensionProcess::State::countInFlight() {
  const std::size_t count = child ? child->inFlight.size() : 0;
  std::lock_guard<std::mutex> lock(mutex);
  status.inFlight = count;
}

void ExtensionProcess::State::readReply() {
  const auto text = wire::readFrameText(child->link.get());
  if (!text) {
    child->lost = true;
    return;
  }
  // A page in kivfpext's own form is read into the page as it is parsed.
  if (const auto id = pageMessageId(*text)) {
    // The direct path needs a call in flight that wants a page and a message that reads fully
    // under the same id. Otherwise the entry is left in place and the text goes through the
    // general parser, where Done converts the reply to a page.
    if (const auto it = child->inFlight.find(*id); it != child->inFlight.end() && it->second.page) {
      if (auto read = readPageMessage(*text); read && read->id == *id) {
        auto page = std::move(it->second.page);
        child->inFlight.erase(it);
        countInFlight();
        dispatch::Queue::global().async([page = std::move(page), read = std::move(*read)]() mutable {
          page(PageReply{std::move(read.page), std::nullopt});
        });
        return;
      }
    }
  }
  auto message = wire::parseMessage(*text);
  auto reply = message ? link::parseReply(std::move(*message)) : std::nullopt;
  // Without a readable id the message cannot be matched to one call, so the whole process is given
  // up and each call still in flight is answered as unreachable.
  if (!reply) {
    std::fprintf(stderr, "kivfpd: %s: the extension sent a malformed message; ending it\n",
                 domain.identifier.c_str());
    child->lost = true;
    child->violated = true;
    return;
  }
  if (reply->ready) {
    child->ready = true;
    return;
  }
  const auto it = child->inFlight.find(reply->id);
  // Harmless to the other calls, so the process keeps running.
  if (it == child->inFlight.end()) {
    std::fprintf(stderr, "kivfpd: %s: a reply to no request in flight (%llu) is dropped\n",
                 domain.identifier.c_str(), static_cast<unsigned long long>(reply->id));
    return;
  }
  Done done = std::move(it->second);
  child->inFlight.erase(it);
  countInFlight();
  answer(std::move(done), client::Reply{std::move(reply->result), std::move(reply->error)});
}

void ExtensionProcess::State::readErrors() {
  char buffer[4096];
  // The callers poll first, so this read finds data or a hang-up and does not block on a silent
  // process.
  const ssize_t n = ::read(child->errors.get(), buffer, sizeof buffer);
  if (n <= 0) {
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      // At end of file the descriptor has to go: a hung-up pipe stays ready, and poll() would
      // return at once every time.
      child->errors.reset();
    }
    return;
  }
  // Passed on, so that the extension's reports stay in the daemon's log.
  [[maybe_unused]] const ssize_t echoed = ::write(STDERR_FILENO, buffer, static_cast<std::size_t>(n));
  child->stderrTail.append(buffer, static_cast<std::size_t>(n));
  // With 4000 bytes kept and 500 new ones, the oldest 404 are dropped.
  if (child->stderrTail.size() > kStderrTail) {
    child->stderrTail.erase(0, child->stderrTail.size() - kStderrTail);
  }
}

// Runs on the I/O thread with a child present. The mutex is taken only to publish the outcome, so
// call() and status() are not held up while the process takes its time to leave.
void ExtensionProcess::State::endChild() {
  if (child->violated) {
    ::kill(child->pid, SIGKILL);
  }
  child->link.reset();
  // Waits for the process to leave, reading what it still reports.
  const auto deadline = Clock::now() + policy.exitGrace;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(child->pid, &status, WNOHANG);
    if (done == child->pid || (done < 0 && errno != EINTR)) {
      break;
    }
    if (Clock::now() >= deadline) {
      ::kill(child->pid, SIGKILL);
      while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    // Reading goes on during the wait because a process blocked on a full error pipe could not
    // exit. The 10 ms limit brings the loop back to waitpid() and the deadline.
    if (child->errors.get() >= 0) {
      pollfd pfd{child->errors.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 10) > 0) {
        readErrors();
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Takes what is already in the pipe without waiting for end of file, since a descendant of the
  // process may still hold the other end open.
  while (child->errors.get() >= 0) {
    pollfd pfd{child->errors.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 0) <= 0) {
      break;
    }
    readErrors();
  }
  const int code = exitCode(status);
  {
    std::lock_guard<std::mutex> lock(mutex);
    this->status.lastExit = code;
    this->status.pid.reset();
    this->status.inFlight = 0;
    // A clean exit after a successful start leaves the earlier lastError as it was.
    if (code != 0 || !child->ready) {
      std::string line = failureLine(child->stderrTail);
      if (line.empty()) {
        line = "the extension ended with status " + std::to_string(code);
      }
      this->status.lastError = line;
    }
    if (!child->ready && !stopping) {
      // A process that cannot start is not started again and again.
      this->status.gaveUp = true;
    }
    // The launch that just ended is in the list, so it is taken off: with the defaults the first
    // end gives 200 ms, the second 400, the third 800. The exponent stops at 16 to keep the shift
    // within range.
    const std::size_t recent = launchTimes.empty() ? 0 : launchTimes.size() - 1;
    const auto delay = std::min<Clock::duration>(
        policy.maxDelay, policy.firstDelay * (1u << std::min<std::size_t>(recent, 16)));
    nextLaunch = Clock::now() + delay;
  }
  // Answered after the status and `nextLaunch` are set, so a completion that asks for status()
  // already sees this end.
  for (auto& [id, done] : child->inFlight) {
    answer(std::move(done), unreachable("the extension of the domain went away"));
  }
  child.reset();
}

}  // namespace kiv::platform::fileprovider::host
