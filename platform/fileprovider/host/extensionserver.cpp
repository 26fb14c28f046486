/*
 * Answers requests that arrive as JSON frames on a socket by calling a replicated extension in the
 * same process. serve() reads on its caller's thread and passes each parsed request to the global
 * queue, so requests run side by side and answers leave in the order they are ready, matched by
 * id. dispatchRequest() gives a request its Responder, which the extension's completions and
 * observers share and which sends a single answer. The shared State holds the socket, the
 * enumerator table and the open fetches, each under its own mutex, and lives as long as a callback
 * refers to it. When the link ends, serve() invalidates the remaining enumerators and then the
 * extension.
 */
#include "platform/fileprovider/host/extensionserver.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/fileprovider/host/linkcodec.h"
#include "platform/fileprovider/protocol.h"

namespace fs = std::filesystem;

namespace kiv::platform::fileprovider::host {

using link::Json;

// Owned through shared pointers by the server, the queued blocks, the responders and the fetch
// completions. An extension may answer long after serve() has returned, and its callback must
// still find the mutexes and tables here.
struct ExtensionServer::State {
  // Borrowed: nothing here closes it, so the owner has to keep it open while answers can still be
  // sent.
  int fd = -1;
  std::shared_ptr<ReplicatedExtension> extension;
  std::shared_ptr<GlobalTransfers> transfers;

  // Guards the writes of whole frames.
  std::mutex writeMutex;
  // Guards the enumerator table.
  std::mutex enumeratorMutex;
  // A request copies the shared pointer out under the lock and works without it, so another
  // request may remove the entry meanwhile without destroying an enumerator in use.
  std::map<std::uint64_t, std::shared_ptr<Enumerator>> enumerators;
  // Numbers rise from 1 and are not used again, so one that was invalidated finds nothing instead
  // of a later enumerator.
  std::uint64_t nextEnumerator = 1;

  // The fetches the daemon may cancel, by the number it gave them: the extension's progress once
  // known, or the cancellation that came first.
  struct Fetch {
    std::shared_ptr<Progress> progress;
    bool cancelled = false;
  };
  // Guards fetches.
  std::mutex fetchMutex;
  // An entry is made by the fetch itself or by a cancellation that overtook it. It goes when the
  // fetch completes or when the cancelled fetch is refused.
  std::map<std::uint64_t, Fetch> fetches;
  // Cancellations of fetches that ended before them are kept until this many are.
  static constexpr std::size_t kMaxFetches = 4096;

  // A message too large for a frame is replaced by a small error under the same id, since the
  // other side would otherwise wait for an answer that cannot be sent.
  void send(const Json& message) {
    std::string frame;
    try {
      frame = wire::encodeFrame(message);
    } catch (const std::length_error& e) {
      // A message without an id falls back to 0.
      frame = tooLarge(message.value("id", std::uint64_t{0}), e);
    }
    sendFrame(frame);
  }

  // The reply `id` with a page of items as its result, written as its frame's text.
  void sendPage(std::uint64_t id, const link::PageResult& page) {
    // Four bytes are kept free at the front for sealFrame() to fill once the length is known; the
    // text of the page is appended straight behind them.
    std::string frame(4, '\0');
    link::appendResultMessageText(frame, id, page);
    try {
      wire::sealFrame(frame);
    } catch (const std::length_error& e) {
      frame = tooLarge(id, e);
    }
    sendFrame(frame);
  }

  // Builds the replacement frame but does not send it, so both senders go through sendFrame() once
  // whichever frame they end up with.
  static std::string tooLarge(std::uint64_t id, const std::length_error& e) {
    std::fprintf(stderr, "kivfpext: %s; answered with an error instead\n", e.what());
    return wire::encodeFrame(
        link::errorMessage(id, wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown,
                                               "the extension's answer is larger than a message may be")));
  }

  // Holds the lock for the whole frame: a large one may take several sends, and bytes of another
  // answer in between would make the stream unreadable.
  void sendFrame(const std::string& frame) {
    std::lock_guard<std::mutex> lock(writeMutex);
    std::size_t sent = 0;
    while (sent < frame.size()) {
      // MSG_NOSIGNAL turns a closed peer into an error return; the SIGPIPE raised otherwise would
      // end the process by default. A send may take part of the frame: if 200,000 of 450,000 bytes
      // are taken, the next round offers the 250,000 from that offset.
      const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        // The link is gone; the reader sees its end.
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }

  // Null stands for a number that is not in the table, which the caller answers with an error of
  // its own; a malformed number is refused by the codec instead.
  std::shared_ptr<Enumerator> enumerator(const Json& args) {
    const std::uint64_t number = link::unsignedFromJson(link::member(args, "enumerator"), "the enumerator");
    std::lock_guard<std::mutex> lock(enumeratorMutex);
    const auto it = enumerators.find(number);
    return it == enumerators.end() ? nullptr : it->second;
  }
};

namespace {

Error unreachableError(std::string why) {
  return wire::makeError(kFileProviderErrorDomain, code::kServerUnreachable, std::move(why));
}

// One request's answer: sent once; a responder released unanswered answers -1004, so that an
// extension that drops a completion or an observer leaves nobody waiting.
class Responder {
 public:
  Responder(std::shared_ptr<ExtensionServer::State> state, std::uint64_t id, std::string op)
      : state_(std::move(state)), id_(id), op_(std::move(op)) {}
  // Runs when the last completion or observer holding the responder is gone. If the request was
  // answered, the flag is set and nothing is sent.
  ~Responder() {
    if (!answered_.exchange(true)) {
      state_->send(
          link::errorMessage(id_, unreachableError("the extension released " + op_ + " unanswered")));
    }
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void result(Json value) {
    // The exchange picks one winner even when two threads answer together. The winner sends, and a
    // later answer of whatever kind is logged and dropped.
    if (!answered_.exchange(true)) {
      state_->send(link::resultMessage(id_, std::move(value)));
    } else {
      std::fprintf(stderr, "kivfpext: %s #%llu answered twice; the second answer is dropped\n", op_.c_str(),
                   static_cast<unsigned long long>(id_));
    }
  }
  // A page of items as the result.
  void resultPage(const link::PageResult& page) {
    if (!answered_.exchange(true)) {
      state_->sendPage(id_, page);
    } else {
      std::fprintf(stderr, "kivfpext: %s #%llu answered twice; the second answer is dropped\n", op_.c_str(),
                   static_cast<unsigned long long>(id_));
    }
  }
  // Shares the flag with the results, so an error reported after a result is dropped as well, and
  // the other way round.
  void error(const Error& error) {
    if (!answered_.exchange(true)) {
      state_->send(link::errorMessage(id_, error));
    } else {
      std::fprintf(stderr, "kivfpext: %s #%llu answered twice; the second answer is dropped\n", op_.c_str(),
                   static_cast<unsigned long long>(id_));
    }
  }
  std::uint64_t id() const { return id_; }

 private:
  std::shared_ptr<ExtensionServer::State> state_;
  const std::uint64_t id_;
  const std::string op_;
  // Set before the message is sent, not after it, so that a second answer cannot slip in while the
  // first is being written.
  std::atomic<bool> answered_{false};
};

using ResponderPtr = std::shared_ptr<Responder>;

// Gathers the items of one enumeration, which the extension may deliver in several batches and
// from different threads, and sends them as one page at the finish. If the extension lets the
// observer go unfinished, the responder it holds gives the answer.
class PageObserver final : public EnumerationObserver {
 public:
  PageObserver(ResponderPtr responder, std::optional<std::int64_t> suggested)
      : responder_(std::move(responder)), suggested_(suggested) {}

  void didEnumerateItems(const std::vector<ItemPtr>& items) override {
    std::lock_guard<std::mutex> lock(mutex_);
    page_.items.insert(page_.items.end(), items.begin(), items.end());
  }
  void finishEnumeratingUpToPage(const std::optional<Page>& nextPage) override {
    link::PageResult page;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Moved out under the lock and sent without it, so that a slow write does not hold up the
      // observer. The reset leaves a defined empty page, which a second finish would offer to the
      // responder and see dropped.
      page = std::move(page_);
      page_ = {};
    }
    page.nextPage = nextPage;
    responder_->resultPage(page);
  }
  // Items gathered so far are not sent: a failed enumeration is answered with the error alone.
  void finishEnumeratingWithError(const Error& error) override { responder_->error(error); }
  // Empty when the request named no size, which leaves the choice to the extension.
  std::optional<std::int64_t> suggestedPageSize() const override { return suggested_; }
  std::string description() const override {
    return "<kivfpext enumeration observer #" + std::to_string(responder_->id()) + ">";
  }

 private:
  ResponderPtr responder_;
  const std::optional<std::int64_t> suggested_;
  std::mutex mutex_;
  link::PageResult page_;
};

// Works as PageObserver does, with updates and deletions in two lists. The order within a list is
// kept, the order between an update and a deletion is not.
class ChangesObserver final : public ChangeObserver {
 public:
  ChangesObserver(ResponderPtr responder, std::optional<std::int64_t> suggested)
      : responder_(std::move(responder)), suggested_(suggested) {}

  void didUpdateItems(const std::vector<ItemPtr>& items) override {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.updated.insert(changes_.updated.end(), items.begin(), items.end());
  }
  void didDeleteItemsWithIdentifiers(const std::vector<ItemIdentifier>& identifiers) override {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.deleted.insert(changes_.deleted.end(), identifiers.begin(), identifiers.end());
  }
  void finishEnumeratingChangesUpToSyncAnchor(const SyncAnchor& anchor, bool moreComing) override {
    link::ChangesResult changes;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      changes = std::move(changes_);
      changes_ = {};
    }
    changes.anchor = anchor;
    // Passed on as the extension gave it. The server does not ask for the rest; the other side
    // does so with a new request from the returned anchor.
    changes.moreComing = moreComing;
    responder_->result(link::toJson(changes));
  }
  void finishEnumeratingWithError(const Error& error) override { responder_->error(error); }
  std::optional<std::int64_t> suggestedBatchSize() const override { return suggested_; }
  std::string description() const override {
    return "<kivfpext change observer #" + std::to_string(responder_->id()) + ">";
  }

 private:
  ResponderPtr responder_;
  const std::optional<std::int64_t> suggested_;
  std::mutex mutex_;
  link::ChangesResult changes_;
};

// One search page's answer; it keeps the search enumerator until the page is finished, then lets
// it go with invalidate().
class SearchPageObserver final : public SearchObserver {
 public:
  // Observer and enumerator may hold each other while a search runs. release() breaks that circle
  // by giving up the pointer kept here.
  SearchPageObserver(ResponderPtr responder, std::int64_t perPage,
                     std::shared_ptr<SearchEnumerator> enumerator)
      : responder_(std::move(responder)), perPage_(perPage), enumerator_(std::move(enumerator)) {}

  void didEnumerateSearchResults(const std::vector<ItemPtr>& items) override {
    std::lock_guard<std::mutex> lock(mutex_);
    page_.items.insert(page_.items.end(), items.begin(), items.end());
  }
  void finishEnumeratingUpToPage(const std::optional<Page>& nextPage) override {
    link::PageResult page;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      page = std::move(page_);
      page_ = {};
    }
    page.nextPage = nextPage;
    responder_->resultPage(page);
    release();
  }
  void finishEnumeratingWithError(const Error& error) override {
    responder_->error(error);
    release();
  }
  std::int64_t maximumNumberOfResultsPerPage() const override { return perPage_; }

 private:
  // Moving the pointer out under the lock makes a second finish find null, so invalidate() is
  // called once.
  void release() {
    std::shared_ptr<SearchEnumerator> enumerator;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      enumerator = std::move(enumerator_);
    }
    if (enumerator) {
      // Called from the queue, since release() runs inside the extension's own finishing call and
      // the enumerator should not be re-entered from there. The block's copy keeps it alive until
      // then.
      dispatch::Queue::global().async([enumerator] { enumerator->invalidate(); });
    }
  }

  ResponderPtr responder_;
  const std::int64_t perPage_;
  std::mutex mutex_;  // guards what follows
  link::PageResult page_;
  std::shared_ptr<SearchEnumerator> enumerator_;
};

// The answers of one thumbnail request, in the order they come.
struct ThumbnailAnswers {
  std::mutex mutex;  // guards thumbnails
  Json thumbnails = Json::array();
};

// A missing count and a null one mean the same: the request leaves the number open.
std::optional<std::int64_t> optionalCount(const Json& args, const char* name) {
  const auto it = args.find(name);
  if (it == args.end() || it->is_null()) {
    return std::nullopt;
  }
  const std::uint64_t value = link::unsignedFromJson(*it, name);
  // Limits the value before the cast: the largest unsigned number, 2^64 - 1, becomes 2^63 - 1 and
  // not -1.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, INT64_MAX));
}

// A file the daemon hands over: an absolute path, or none.
std::optional<fs::path> contentsFromJson(const Json& args) {
  const auto it = args.find("contents");
  if (it == args.end() || it->is_null()) {
    return std::nullopt;
  }
  const fs::path path = link::textFromJson(*it, link::kMaxTextBytes, "the contents");
  // A relative path would be looked up from this process's working directory, which need not be
  // that of the sender.
  if (!path.is_absolute()) {
    throw link::CodecError("the contents must be an absolute path");
  }
  return path;
}

// Gives a size for regular files alone. The status call does not follow links, so a symlink counts
// as having no size, as do a directory and a missing file; the second check covers a file that
// vanishes between the two calls.
std::optional<std::int64_t> fileSize(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(status)) {
    return std::nullopt;
  }
  const auto size = fs::file_size(path, ec);
  return ec ? std::nullopt : std::optional<std::int64_t>(static_cast<std::int64_t>(size));
}

// One transfer counted into the global progress of its kind, while the extension works on it. It
// ends at the request's answer, or when the answer can no longer come (the completion released
// unanswered, or a request refused before the extension saw it).
struct CountedTransfer {
  std::shared_ptr<GlobalTransfers> transfers;
  std::uint64_t number = 0;
  // The completion and the destructor both call end(); the flag lets the first one count, so the
  // size reported by the completion is not followed by an empty one.
  std::atomic<bool> ended{false};

  CountedTransfer(std::shared_ptr<GlobalTransfers> counter, FileOperationKind kind,
                  std::optional<std::int64_t> bytes)
      : transfers(std::move(counter)) {
    // Without a counter the transfer is served just the same and number stays 0; watch() and end()
    // then do nothing.
    if (transfers) {
      number = transfers->begin(kind, bytes);
    }
  }
  // The request's own progress moves the count.
  void watch(const std::shared_ptr<Progress>& progress) const {
    if (!transfers || !progress) {
      return;
    }
    // The extension may keep its progress longer than this object and the counter exist. The
    // observer therefore holds the counter weakly and copies the number, and does not refer to
    // this object.
    std::weak_ptr<GlobalTransfers> weak = transfers;
    progress->addObserver([weak, number = number](const Progress& p) {
      if (const auto counter = weak.lock()) {
        counter->advance(number, p.completedUnitCount(), p.totalUnitCount());
      }
    });
  }
  void end(std::optional<std::int64_t> bytes) {
    if (transfers && !ended.exchange(true)) {
      transfers->end(number, bytes);
    }
  }
  // Covers the paths without a completion call: a later argument that fails to decode, an
  // exception from the extension, or a completion it released.
  ~CountedTransfer() { end(std::nullopt); }
  CountedTransfer(const CountedTransfer&) = delete;
  CountedTransfer& operator=(const CountedTransfer&) = delete;
};

link::ItemResult itemResult(ItemPtr item, ItemFields pending, bool fetch) {
  return link::ItemResult{std::move(item), pending, fetch};
}

}  // namespace

ExtensionServer::ExtensionServer(int fd, std::shared_ptr<ReplicatedExtension> extension,
                                 std::shared_ptr<GlobalTransfers> transfers)
    : state_(std::make_shared<State>()) {
  state_->fd = fd;
  state_->extension = std::move(extension);
  state_->transfers = std::move(transfers);
}

// Does not wait for requests still on the queue; they hold State through pointers of their own.
ExtensionServer::~ExtensionServer() = default;

namespace {

Error userCancelled() {
  return wire::makeError(kCocoaErrorDomain, code::kUserCancelled, "the fetch was cancelled");
}

// The fetch is entered under its number before the extension is called, so a cancelFetch on
// another thread finds it. There are three cases: a cancellation that came first is answered here
// without a call; one that comes before the progress is known sets the flag, which is read after
// the call; a later one finds the stored progress and cancels it itself.
void serveFetch(const std::shared_ptr<ExtensionServer::State>& state, const link::ParsedRequest& request,
                const ResponderPtr& responder) {
  const Json& args = request.args;
  std::optional<ItemVersion> version;
  if (const auto it = args.find("version"); it != args.end() && !it->is_null()) {
    version = link::versionFromJson(*it);
  }
  // Version and identifier are decoded before the fetch is entered in the table, so a malformed
  // request leaves no entry behind.
  const ItemIdentifier identifier =
      link::identifierFromJson(link::member(args, "identifier"), "the identifier");
  std::optional<std::uint64_t> key;
  if (const auto it = args.find("fetch"); it != args.end() && !it->is_null()) {
    key = link::unsignedFromJson(*it, "the fetch");
    std::lock_guard<std::mutex> lock(state->fetchMutex);
    // Finds the entry an earlier cancellation left, or makes a new one that is not cancelled.
    auto& fetch = state->fetches[*key];
    if (fetch.cancelled) {
      state->fetches.erase(*key);
      responder->error(userCancelled());
      return;
    }
  }
  // The size of a download is not known yet, so the transfer begins without one and gets it from
  // the finished file.
  const auto counted =
      std::make_shared<CountedTransfer>(state->transfers, FileOperationKind::downloading, std::nullopt);
  auto progress = state->extension->fetchContents(
      identifier, version, request.who,
      [state, key, responder, counted](std::optional<fs::path> contents, ItemPtr item,
                                       std::optional<Error> error) {
        // The size is read before the answer is sent, while the file still belongs to this side. A
        // failed fetch ends without a size.
        counted->end(contents && !error ? fileSize(*contents) : std::nullopt);
        if (key) {
          std::lock_guard<std::mutex> lock(state->fetchMutex);
          // Removed before the answer goes out, so the progress is not kept for a fetch that is
          // over.
          state->fetches.erase(*key);
        }
        if (error) {
          responder->error(*error);
        } else {
          responder->result(Json{{"contents", contents ? Json(contents->string()) : Json()},
                                 {"item", item ? link::toJson(*item) : Json()}});
        }
      });
  counted->watch(progress);
  // Without a number nobody can cancel the fetch, and without a progress there is nothing to
  // cancel; the completion answers in both cases.
  if (!key || !progress) {
    return;
  }
  bool cancelNow = false;
  {
    std::lock_guard<std::mutex> lock(state->fetchMutex);
    // The extension may have completed within the call above, which removed the entry. A lookup
    // with find() does not bring it back, as operator[] would.
    const auto it = state->fetches.find(*key);
    if (it != state->fetches.end()) {  // else answered already
      it->second.progress = progress;
      cancelNow = it->second.cancelled;
    }
  }
  // Cancelled outside the lock: cancel() may run the completion on this thread, and that takes
  // fetchMutex itself, which would block on a mutex already held here.
  if (cancelNow) {
    progress->cancel();
  }
}

// Each source is asked for its endpoint at once: the daemon hands the list on as it is.
void serveServiceSources(ReplicatedExtension& extension, const Json& args, const ResponderPtr& responder) {
  // An extension without this role has no services to offer, which is a plain null answer and not
  // the unsupported error that the other roles give.
  auto* role = dynamic_cast<ServiceSupporting*>(&extension);
  if (!role) {
    responder->result(nullptr);
    return;
  }
  role->supportedServiceSources(
      link::identifierFromJson(link::member(args, "identifier"), "the identifier"),
      [responder](std::optional<std::vector<std::shared_ptr<ServiceSource>>> sources,
                  std::optional<Error> error) {
        if (error) {
          responder->error(*error);
          return;
        }
        if (!sources) {
          responder->result(nullptr);
          return;
        }
        Json list = Json::array();
        for (const auto& source : *sources) {
          if (!source) {
            continue;
          }
          // Kept per source, so one that makes no endpoint gets an entry with its error while the
          // others still deliver theirs.
          std::optional<Error> failure;
          const auto endpoint = source->makeListenerEndpoint(failure);
          Json entry{{"name", source->serviceName()}};
          if (endpoint) {
            entry["endpoint"] = *endpoint;
          } else {
            entry["error"] = wire::toJson(failure.value_or(
                wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown, "the service made no endpoint")));
          }
          list.push_back(std::move(entry));
        }
        responder->result(std::move(list));
      });
}

// Finds the operation by name, decodes its arguments and calls the extension, mostly returning
// before the answer exists: that comes through the completion, which holds the responder. A
// CodecError or other exception goes up to dispatchRequest(). Since arguments are decoded before
// the extension's method is entered, a malformed request has no effect on it.
void serveRequest(const std::shared_ptr<ExtensionServer::State>& state, const link::ParsedRequest& request,
                  const ResponderPtr& responder) {
  ReplicatedExtension& extension = *state->extension;
  const Json& args = request.args;
  const std::string& op = request.op;

  if (op == "item") {
    extension.item(link::identifierFromJson(link::member(args, "identifier"), "the identifier"), request.who,
                   [responder](ItemPtr item, std::optional<Error> error) {
                     if (error) {
                       responder->error(*error);
                     } else {
                       responder->result(item ? link::toJson(*item) : Json());
                     }
                   });
  } else if (op == "fetchContents") {
    serveFetch(state, request, responder);
  } else if (op == "cancelFetch") {
    // The answer is null whether or not the fetch was known, and says nothing about its outcome;
    // the fetch itself is answered by its own completion.
    const std::uint64_t key = link::unsignedFromJson(link::member(args, "fetch"), "the fetch");
    std::shared_ptr<Progress> progress;
    {
      std::lock_guard<std::mutex> lock(state->fetchMutex);
      const auto it = state->fetches.find(key);
      if (it != state->fetches.end()) {
        it->second.cancelled = true;
        progress = it->second.progress;
      } else if (state->fetches.size() < ExtensionServer::State::kMaxFetches) {
        // With 4096 entries in the table an early cancellation is answered but not remembered, and
        // its fetch runs as usual. The limit keeps cancellations of finished fetches from piling
        // up without end.
        state->fetches[key].cancelled = true;  // before its fetch started
      }
    }
    if (progress) {
      progress->cancel();
    }
    responder->result(nullptr);
  } else if (op == "createItem" || op == "modifyItem") {
    const auto contents = contentsFromJson(args);
    // Contents handed to the extension are an upload; an item without them moves no bytes.
    const auto counted = contents ? std::make_shared<CountedTransfer>(
                                        state->transfers, FileOperationKind::uploading, fileSize(*contents))
                                  : nullptr;
    // Both the completion and this function hold the counted transfer. If decoding fails below,
    // both references go and its destructor ends the count.
    auto completion = [responder, counted](ItemPtr item, ItemFields pending, bool fetch,
                                           std::optional<Error> error) {
      if (counted) {
        // No size here, as the size of an upload was given when the count began.
        counted->end(std::nullopt);
      }
      if (error) {
        responder->error(*error);
      } else {
        responder->result(link::toJson(itemResult(std::move(item), pending, fetch)));
      }
    };
    std::shared_ptr<Progress> progress;
    if (op == "createItem") {
      // A completion may run before this call returns, so it relies on nothing that is set
      // afterwards.
      progress = extension.createItem(
          link::itemFromJson(link::member(args, "template")),
          link::unsignedFromJson(link::member(args, "fields"), "the fields"), contents,
          link::unsignedFromJson(link::member(args, "options"), "the options"), request.who, completion);
    } else {
      progress = extension.modifyItem(
          link::itemFromJson(link::member(args, "item")),
          link::versionFromJson(link::member(args, "baseVersion")),
          link::unsignedFromJson(link::member(args, "changedFields"), "the changed fields"), contents,
          link::unsignedFromJson(link::member(args, "options"), "the options"), request.who, completion);
    }
    if (counted) {
      counted->watch(progress);
    }
  } else if (op == "deleteItem") {
    extension.deleteItem(link::identifierFromJson(link::member(args, "identifier"), "the identifier"),
                         link::versionFromJson(link::member(args, "baseVersion")),
                         link::unsignedFromJson(link::member(args, "options"), "the options"), request.who,
                         [responder](std::optional<Error> error) {
                           if (error) {
                             responder->error(*error);
                           } else {
                             responder->result(nullptr);
                           }
                         });
  } else if (op == "enumerator") {
    std::optional<Error> error;
    // The extension is called without the lock; the table is locked just to store the result.
    auto enumerator = extension.enumerator(
        link::identifierFromJson(link::member(args, "container"), "the container"), request.who, error);
    if (!enumerator) {
      responder->error(error ? *error : unreachableError("the extension made no enumerator"));
      return;
    }
    std::uint64_t number = 0;
    {
      std::lock_guard<std::mutex> lock(state->enumeratorMutex);
      // Stored before the number is sent, so a request that uses it at once finds the enumerator.
      // The first gets 1, the next 2.
      number = state->nextEnumerator++;
      state->enumerators.emplace(number, std::move(enumerator));
    }
    responder->result(Json{{"enumerator", number}});
  } else if (op == "enumerateItems" || op == "enumerateChanges" || op == "currentSyncAnchor") {
    // Looked up before page or anchor is decoded: an unknown number is reported as such even when
    // the rest of the request is malformed.
    const auto enumerator = state->enumerator(args);
    if (!enumerator) {
      responder->error(wire::makeError(kFileProviderErrorDomain, code::kNoSuchItem, "no such enumerator"));
      return;
    }
    if (op == "enumerateItems") {
      const Page page = link::bytesFromJson(link::member(args, "page"), link::kMaxPageBytes, "the page");
      // The observer is handed over without a copy kept here, so that it, and with it the
      // responder, can go as soon as the extension drops it.
      enumerator->enumerateItems(
          std::make_shared<PageObserver>(responder, optionalCount(args, "suggestedPageSize")), page);
    } else if (op == "enumerateChanges") {
      const SyncAnchor anchor =
          link::bytesFromJson(link::member(args, "anchor"), link::kMaxPageBytes, "the anchor");
      enumerator->enumerateChanges(
          std::make_shared<ChangesObserver>(responder, optionalCount(args, "suggestedBatchSize")), anchor);
    } else {
      enumerator->currentSyncAnchor([responder](std::optional<SyncAnchor> anchor) {
        // Having no anchor is a valid answer, sent as null.
        responder->result(anchor ? link::bytesToJson(*anchor) : Json());
      });
    }
  } else if (op == "invalidateEnumerator") {
    const std::uint64_t number = link::unsignedFromJson(link::member(args, "enumerator"), "the enumerator");
    std::shared_ptr<Enumerator> enumerator;
    {
      std::lock_guard<std::mutex> lock(state->enumeratorMutex);
      if (const auto it = state->enumerators.find(number); it != state->enumerators.end()) {
        // Taken out under the lock and invalidated after it, so that the extension's code does not
        // hold up other requests. Of two requests for one number the first gets the pointer; the
        // second finds nothing and is answered with null as well.
        enumerator = std::move(it->second);
        state->enumerators.erase(it);
      }
    }
    if (enumerator) {
      enumerator->invalidate();
    }
    responder->result(nullptr);
  } else if (op == "performAction") {
    // The role is checked before the arguments are read, so an extension without it answers as
    // unsupported even to a malformed request.
    auto* role = dynamic_cast<CustomAction*>(&extension);
    if (!role) {
      responder->error(wire::makeError(kCocoaErrorDomain, code::kCocoaFeatureUnsupported,
                                       "the extension performs no actions"));
      return;
    }
    std::vector<ItemIdentifier> identifiers;
    const Json& list = link::member(args, "identifiers");
    // A text would fail the first test and an overlong array the second; both are refused before
    // anything is copied.
    if (!list.is_array() || list.size() > link::kMaxListEntries) {
      throw link::CodecError("the identifiers must be an array");
    }
    for (const auto& identifier : list) {
      identifiers.push_back(link::identifierFromJson(identifier, "an identifier"));
    }
    role->performAction(link::textFromJson(link::member(args, "action"), 256, "the action"), identifiers,
                        [responder](std::optional<Error> error) {
                          if (error) {
                            responder->error(*error);
                          } else {
                            responder->result(nullptr);
                          }
                        });
  } else if (op == "search") {
    auto* role = dynamic_cast<Searching*>(&extension);
    if (!role) {
      responder->error(wire::makeError(kCocoaErrorDomain, code::kCocoaFeatureUnsupported,
                                       "the extension does not search"));
      return;
    }
    const StringSearchRequest search{link::textFromJson(link::member(args, "query"), 1024, "the query")};
    const Page page = link::bytesFromJson(link::member(args, "page"), link::kMaxPageBytes, "the page");
    // A request without a limit reaches the extension as 0.
    const auto perPage = optionalCount(args, "maximumNumberOfResultsPerPage").value_or(0);
    std::optional<Error> error;
    auto enumerator = role->searchEnumerator(search, error);
    if (!enumerator) {
      responder->error(error ? *error : unreachableError("the extension made no search enumerator"));
      return;
    }
    // The observer takes a reference of its own, because the local one ends with this block while
    // the search may still be running.
    enumerator->enumerateSearchResults(std::make_shared<SearchPageObserver>(responder, perPage, enumerator),
                                       page);
  } else if (op == "fetchThumbnails") {
    auto* role = dynamic_cast<Thumbnailing*>(&extension);
    if (!role) {
      responder->error(wire::makeError(kCocoaErrorDomain, code::kCocoaFeatureUnsupported,
                                       "the extension makes no thumbnails"));
      return;
    }
    std::vector<ItemIdentifier> identifiers;
    const Json& list = link::member(args, "identifiers");
    if (!list.is_array() || list.size() > link::kMaxListEntries) {
      throw link::CodecError("the identifiers must be an array");
    }
    for (const auto& identifier : list) {
      identifiers.push_back(link::identifierFromJson(identifier, "an identifier"));
    }
    // One number serves as width and height; without it the thumbnails are asked for at 320 by
    // 320.
    const auto side = static_cast<double>(optionalCount(args, "size").value_or(320));
    auto answers = std::make_shared<ThumbnailAnswers>();
    // The first callback runs per thumbnail, perhaps on several threads, and gathers entries; the
    // second marks the end and sends them together. An entry carries its data or its own error, so
    // a failed thumbnail does not hide the rest.
    role->fetchThumbnails(
        identifiers, side, side,
        [answers](const ItemIdentifier& identifier, std::optional<std::string> data,
                  std::optional<Error> error) {
          std::lock_guard<std::mutex> lock(answers->mutex);
          answers->thumbnails.push_back(Json{{"identifier", identifier},
                                             {"data", data ? link::bytesToJson(*data) : Json()},
                                             {"error", error ? wire::toJson(*error) : Json()}});
        },
        [responder, answers](std::optional<Error> error) {
          Json thumbnails;
          {
            std::lock_guard<std::mutex> lock(answers->mutex);
            thumbnails = answers->thumbnails;
          }
          // The overall error travels inside the result and not as an error reply, so the
          // thumbnails made before it still arrive.
          responder->result(
              Json{{"thumbnails", std::move(thumbnails)}, {"error", error ? wire::toJson(*error) : Json()}});
        });
  } else if (op == "isInteractionSuppressed" || op == "setInteractionSuppressed") {
    auto* role = dynamic_cast<UserInteractionSuppressing*>(&extension);
    if (!role) {
      responder->error(wire::makeError(kCocoaErrorDomain, code::kCocoaFeatureUnsupported,
                                       "the extension suppresses no interactions"));
      return;
    }
    // Taken as plain text of limited length and not through the item identifier decoder, since it
    // names an interaction, such as "move-out" in the tests.
    const std::string identifier =
        link::textFromJson(link::member(args, "identifier"), 1024, "the identifier");
    if (op == "isInteractionSuppressed") {
      responder->result(role->isInteractionSuppressed(identifier));
    } else {
      const Json& suppressed = link::member(args, "suppressed");
      // Numbers and texts are refused, so 1 or "true" does not pass for a boolean.
      if (!suppressed.is_boolean()) {
        throw link::CodecError("suppressed must be true or false");
      }
      role->setInteractionSuppressed(suppressed.get<bool>(), identifier);
      responder->result(nullptr);
    }
  } else if (op == "serviceSources") {
    serveServiceSources(extension, args, responder);
  } else if (op == "importDidFinish") {
    extension.importDidFinish([responder] { responder->result(nullptr); });
  } else if (op == "materializedItemsDidChange") {
    extension.materializedItemsDidChange([responder] { responder->result(nullptr); });
  } else if (op == "invalidate") {
    // This does not end the link. serve() calls invalidate() once more when the link closes, so
    // after such a request the extension sees it twice.
    extension.invalidate();
    responder->result(nullptr);
  } else {
    responder->error(
        wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown, "no operation \"" + op + "\""));
  }
}

// Makes sure that a request ends in an answer whatever serveRequest() does. If the extension
// answered first and then threw, the error sent here is the second answer and the responder drops
// it.
void dispatchRequest(const std::shared_ptr<ExtensionServer::State>& state,
                     const link::ParsedRequest& request) {
  // This function's reference goes when it returns. If the extension kept no completion by then
  // and gave no answer, the destructor answers at that point.
  auto responder = std::make_shared<Responder>(state, request.id, request.op);
  try {
    serveRequest(state, request, responder);
  } catch (const link::CodecError& e) {
    responder->error(wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown,
                                     "malformed " + request.op + " request: " + e.what()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kivfpext: %s failed: %s\n", request.op.c_str(), e.what());
    responder->error(
        wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown, request.op + " failed: " + e.what()));
  }
}

}  // namespace

// Runs on the caller's thread until the link ends. It calls the extension for nothing but the
// final invalidation, so a slow request does not stop the reading.
void ExtensionServer::serve() {
  // Sent before the first read, so it goes ahead of every answer on the link.
  state_->send(link::readyMessage());
  for (;;) {
    const auto text = wire::readFrameText(state_->fd);
    if (!text) {
      break;
    }
    const auto message = wire::parseMessage(*text);
    // Declared outside the try block so that the handler can see it. parseRequest() is given it to
    // fill in, so a request that fails after its id was read can still be answered; one without an
    // id is just logged.
    std::optional<std::uint64_t> id;
    try {
      if (!message) {
        throw link::CodecError("a message that is not JSON");
      }
      const link::ParsedRequest request = link::parseRequest(*message, id);
      // Copies the request and the shared state and does not capture this, so the block may run
      // after the server object is gone.
      dispatch::Queue::global().async([state = state_, request] { dispatchRequest(state, request); });
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kivfpext: refused a request: %s\n", e.what());
      if (id) {
        // Sent from the queue, so that this thread never waits on the link's writes and always
        // keeps reading.
        dispatch::Queue::global().async(
            [state = state_, reply = link::errorMessage(
                                 *id, wire::makeError(kCocoaErrorDomain, code::kFileWriteUnknown,
                                                      std::string("malformed request: ") + e.what()))] {
              state->send(reply);
            });
      }
    }
  }

  std::map<std::uint64_t, std::shared_ptr<Enumerator>> enumerators;
  {
    // Emptied under the lock and invalidated outside it. Requests still on the queue then get the
    // answer for an unknown enumerator instead of one being torn down.
    std::lock_guard<std::mutex> lock(state_->enumeratorMutex);
    enumerators.swap(state_->enumerators);
  }
  for (auto& [number, enumerator] : enumerators) {
    enumerator->invalidate();
  }
  // Comes last, after the enumerators the extension made, so that they are told to stop while it
  // is still valid.
  state_->extension->invalidate();
}

}  // namespace kiv::platform::fileprovider::host
