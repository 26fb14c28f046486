/*
 * Turns typed calls on three service protocols into selector messages with positional argument
 * slots, and messages back into calls. On the serving side an export function builds a table of
 * handlers; a handler reads its slots, calls the service object and encodes the answer into the
 * reply. On the calling side a proxy method encodes its arguments, and `call` sends them and
 * decodes the reply for the completion. Both sides share one decoder that remembers whether a slot
 * failed to fit, so what it read counts only after `ok` has been checked.
 */
#include "platform/xpc/protocols.h"

#include <cmath>
#include <future>
#include <map>
#include <utility>

namespace kiv::platform::xpc {

namespace {

using Date = collaborationProtocol::Date;

// Seconds from 1970-01-01 to 2001-01-01, where property-list dates count from.
constexpr double kReferenceDateOffset = 978307200.0;

// Serves both ends: an exported object answers a misfit request with it, and a proxy gives it to
// its own completion for a misfit reply. The selector in the text tells which message was at
// fault.
Error badArguments(const std::string& selector) {
  return Error{
      kCocoaErrorDomain, kCoderReadCorrupt, {{"NSDebugDescription", "malformed arguments of " + selector}}};
}

// These overloads turn nullopt into an empty Value instead of leaving the slot out, because the
// receiver reads by position: a token answer without a document identifier still has its access
// token in slot 2.
Value encode(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value();
}
Value encode(const std::optional<Error>& error) {
  return error ? toValue(*error) : Value();
}
Value encode(const std::optional<Date>& date) {
  if (!date) {
    return Value();
  }
  // 1,800,000,000 seconds after 1970 goes out as 1,800,000,000 - 978,307,200 = 821,692,800, and
  // `Decoder::date` adds the offset back. A date before 2001 goes out negative.
  const double unix = std::chrono::duration<double>(date->time_since_epoch()).count();
  return Value(kp::Date{unix - kReferenceDateOffset});
}

// Reads argument slots by kind; the first slot of a wrong kind (or a missing one) sets `ok`
// false and reads as empty.
class Decoder {
 public:
  // Keeps a reference, not a copy, so the arguments must outlive the decoder.
  explicit Decoder(const Arguments& args) : args_(args) {}
  // Starts true and can only turn false, so one check after the last read covers all slots read.
  bool ok() const { return ok_; }

  // The readers that return an optional accept an empty slot as nullopt and leave `ok` true;
  // `flag`, `unsignedInteger` and `number` demand a value. A caller that cannot do without a text
  // must therefore test the optional as well as `ok`.
  std::optional<std::string> text(std::size_t i) { return optional<std::string>(i); }
  std::optional<std::string> data(std::size_t i) {
    const auto bytes = optional<kp::Data>(i);
    // The string is only a container for bytes here: nothing checks for UTF-8, and zero bytes
    // survive because the length comes from the range.
    return bytes ? std::make_optional<std::string>(bytes->bytes.begin(), bytes->bytes.end()) : std::nullopt;
  }
  std::optional<Dict> dict(std::size_t i) { return optional<Dict>(i); }
  std::optional<Error> error(std::size_t i) {
    if (absent(i)) {
      return std::nullopt;
    }
    // A filled slot that does not hold an error gives nullopt just as an empty one does; only `ok`
    // tells the two apart.
    auto error = errorFromValue(args_[i]);
    ok_ = ok_ && error.has_value();
    return error;
  }
  std::optional<Date> date(std::size_t i) {
    const auto date = optional<kp::Date>(i);
    if (!date) {
      return std::nullopt;
    }
    const double unix = date->secondsSinceReferenceDate + kReferenceDateOffset;
    // The cast drops any fraction finer than the clock's tick.
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(unix)));
  }
  bool flag(std::size_t i) { return required<bool>(i).value_or(false); }
  std::uint64_t unsignedInteger(std::size_t i) {
    // Undoes the senders' cast to a signed integer, the kind that travels. The upper half of the
    // range goes out as negative numbers: 2^64 - 1 is sent as -1 and becomes 2^64 - 1 again here.
    return static_cast<std::uint64_t>(required<std::int64_t>(i).value_or(0));
  }
  // Takes an integer slot too, so a whole number sent as the integer 30 reads as 30.0 instead of
  // failing.
  double number(std::size_t i) {
    if (i < args_.size()) {
      if (const auto* d = args_[i].get<double>()) {
        return *d;
      }
      if (const auto* n = args_[i].get<std::int64_t>()) {
        return static_cast<double>(*n);
      }
    }
    // Reached for a missing slot, an empty one and one of another kind. The 0 is a mere filler,
    // yet it would pass as a real timeout, so the caller has to look at `ok` before using it.
    ok_ = false;
    return 0;
  }

 private:
  // A slot past the end counts as empty, so a message that is too short reads as if it ended in
  // empty slots.
  bool absent(std::size_t i) const {
    return i >= args_.size() || std::holds_alternative<std::monostate>(args_[i]);
  }
  template <class T>
  std::optional<T> optional(std::size_t i) {
    if (absent(i)) {
      return std::nullopt;
    }
    const T* value = args_[i].get<T>();
    // The `&&` preserves an earlier failure: a good slot after a bad one must not turn `ok` true
    // again.
    ok_ = ok_ && value != nullptr;
    return value ? std::make_optional(*value) : std::nullopt;
  }
  template <class T>
  std::optional<T> required(std::size_t i) {
    // Emptiness has to be caught before handing over to `optional`, which would let it pass; from
    // there on only the kind is left to judge.
    if (absent(i)) {
      ok_ = false;
      return std::nullopt;
    }
    return optional<T>(i);
  }

  const Arguments& args_;
  bool ok_ = true;
};

// An exported object that hands each selector to its handler.
class SelectorTable final : public ExportedObject {
 public:
  using Handler = std::function<void(const Arguments&, Reply)>;
  // A second handler for the same selector replaces the first. There is no lock: the export
  // functions register everything before they return the table, and afterwards it is only read.
  void on(const char* selector, Handler handler) { handlers_[selector] = std::move(handler); }
  void invoke(const std::string& selector, const Arguments& args, Reply reply) override {
    // Keys are strings, so the selector is matched by its text and not by the address of a
    // constant. A selector without a handler runs nothing.
    if (const auto it = handlers_.find(selector); it != handlers_.end()) {
      it->second(args, std::move(reply));
    }
  }

 private:
  std::map<std::string, Handler> handlers_;
};

// Sends a call whose reply the decoder turns into the completion's values; a failed call or a
// malformed reply reaches `fail`.
void call(const ConnectionPtr& connection, const char* selector, Arguments args,
          std::function<void(Decoder&)> decode, std::function<void(const Error&)> fail) {
  // The reply comes later and the lambda keeps only the selector's pointer, so `selector` must be
  // a string that stays alive, as the protocols' static constants do. `fail` is copied into both
  // handlers, since either may be the one that runs.
  connection->send(
      selector, std::move(args),
      [selector, decode, fail](Arguments values) {
        // `values` belongs to this lambda, so the decoder's reference holds for the whole of
        // `decode`.
        Decoder decoder(values);
        decode(decoder);
        // Checked after `decode`, because only then have the slots been read. `decode` must leave
        // the completion alone when `ok` is false, as `fail` is about to call it.
        if (!decoder.ok()) {
          fail(badArguments(selector));
        }
      },
      fail);
}

Interface makeInterface(const char* name, std::set<std::string> selectors) {
  return Interface{name, std::move(selectors)};
}

}  // namespace

// Marmo.

const Interface& MarmoServiceProtocol::interface() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; the language makes this first initialization thread-safe.
  static const Interface interface = makeInterface("MarmoServiceProtocol", {kEnumerateItems});
  return interface;
}

std::shared_ptr<ExportedObject> exportMarmoService(std::shared_ptr<MarmoServiceProtocol> service) {
  auto table = std::make_shared<SelectorTable>();
  // The handler holds the shared pointer by value, so the service lives at least as long as the
  // table.
  table->on(MarmoServiceProtocol::kEnumerateItems, [service](const Arguments& args, Reply reply) {
    // Without a reply there is nobody to receive the listing, so the service is not asked at all.
    if (!reply) {
      return;
    }
    Decoder decoder(args);
    const std::optional<std::string> identifier = decoder.text(0);
    // Two tests for two cases: a slot of the wrong kind clears `ok`, while an empty one leaves it
    // true and only the missing identifier shows it.
    if (!decoder.ok() || !identifier) {
      reply({Value(), toValue(badArguments(MarmoServiceProtocol::kEnumerateItems))});
      return;
    }
    // `identifier` lives only until this handler returns, so a service that answers later has to
    // copy it. The reply is copied into the completion and may be used after that point.
    service->enumerateItemsForContainer(
        *identifier, [reply](std::optional<std::string> data, std::optional<Error> error) {
          Value bytes = data ? Value(kp::Data{{data->begin(), data->end()}}) : Value();
          reply({std::move(bytes), encode(error)});
        });
  });
  return table;
}

void MarmoServiceProxy::enumerateItemsForContainer(const std::string& itemIdentifier,
                                                   EnumerationCompletion completion) {
  call(
      connection_, kEnumerateItems, {Value(itemIdentifier)},
      [completion](Decoder& d) {
        auto data = d.data(0);
        auto error = d.error(1);
        // On two bools `!=` is an exclusive or: exactly one of data and error must be there. When
        // `ok` is false neither branch runs, and `call` reports the misfit reply through the
        // failure handler.
        if (d.ok() && data.has_value() != error.has_value()) {
          completion(std::move(data), std::move(error));
        } else if (d.ok()) {
          // Both or neither: not an answer the service gives.
          completion(std::nullopt, badArguments(kEnumerateItems));
        }
      },
      [completion](const Error& error) { completion(std::nullopt, error); });
}

MarmoServiceProxy::Answer MarmoServiceProxy::enumerate(const Endpoint& endpoint,
                                                       const std::string& itemIdentifier) {
  const auto connection = Connection::toEndpoint(endpoint);
  connection->setRemoteObjectInterface(interface());
  connection->resume();
  // Shared, because a std::function must be copyable and a promise is not; the completion's copy
  // also keeps the promise alive for as long as an answer may come.
  auto answer = std::make_shared<std::promise<Answer>>();
  MarmoServiceProxy(connection)
      .enumerateItemsForContainer(itemIdentifier,
                                  [answer](std::optional<std::string> data, std::optional<Error> error) {
                                    answer->set_value(Answer{std::move(data), std::move(error)});
                                  });
  // Blocks the calling thread until the completion has run. The connection is closed only
  // afterwards, since closing it earlier would cut off the call still waiting on it.
  Answer result = answer->get_future().get();
  connection->invalidate();
  return result;
}

// Office.

const Interface& OfficeServiceProtocol::interface() {
  static const Interface interface = makeInterface("OfficeServiceProtocol", {kRetrieveProperties});
  return interface;
}

std::shared_ptr<ExportedObject> exportOfficeService(std::shared_ptr<OfficeServiceProtocol> service) {
  auto table = std::make_shared<SelectorTable>();
  table->on(OfficeServiceProtocol::kRetrieveProperties, [service](const Arguments& args, Reply reply) {
    if (!reply) {
      return;
    }
    Decoder decoder(args);
    // The reply has only a slot for the properties and none for an error, so a misfit URL cannot
    // be refused; the service is asked with nullopt, just as when no URL was sent.
    std::optional<std::string> url = decoder.text(0);
    if (!decoder.ok()) {
      url.reset();  // the address is only logged; an unreadable one counts as none
    }
    service->retrievePropertiesAtItem(url,
                                      [reply](Dict properties) { reply({Value(std::move(properties))}); });
  });
  return table;
}

void OfficeServiceProxy::retrievePropertiesAtItem(
    const std::optional<std::string>& url,
    std::function<void(std::optional<Dict>, std::optional<Error>)> completion) {
  call(
      connection_, OfficeServiceProtocol::kRetrieveProperties, {encode(url)},
      [completion](Decoder& d) {
        auto properties = d.dict(0);
        // An empty slot leaves `ok` true, so `call` would not notice that the properties are
        // missing; the second branch has to report it, or the completion would never run.
        if (d.ok() && properties) {
          completion(std::move(properties), std::nullopt);
        } else if (d.ok()) {
          completion(std::nullopt, badArguments(OfficeServiceProtocol::kRetrieveProperties));
        }
      },
      [completion](const Error& error) { completion(std::nullopt, error); });
}

// Collaboration.

const Interface& collaborationProtocol::interface() {
  // These names must stay in step with the handlers that `exportCollaboration` registers: a
  // selector listed here without a handler there would get no answer from the table.
  static const Interface interface = makeInterface(
      "collaborationProtocol", {kFetchVersionAndCapabilities, kSetEnvironmentType, kFetchCollaborationToken,
                                kFetchLatestRevision, kRefreshSharingState, kFetchPrivacyState,
                                kDocumentIsInUse, kFetchFileProviderIdentifier, kFetchURLForSharingFile});
  return interface;
}

std::shared_ptr<ExportedObject> exportCollaboration(std::shared_ptr<collaborationProtocol> document) {
  using P = collaborationProtocol;
  auto table = std::make_shared<SelectorTable>();
  table->on(P::kFetchVersionAndCapabilities, [document](const Arguments&, Reply reply) {
    if (reply) {
      document->fetchVersionAndCapabilities(
          [reply](std::uint64_t version, std::uint64_t capabilities, std::optional<Error> error) {
            reply({Value(static_cast<std::int64_t>(version)), Value(static_cast<std::int64_t>(capabilities)),
                   encode(error)});
          });
    }
  });
  // The reply is ignored, so an argument that is missing or not an integer ends the message
  // without a word to the sender.
  table->on(P::kSetEnvironmentType, [document](const Arguments& args, Reply) {
    Decoder decoder(args);
    const std::uint64_t type = decoder.unsignedInteger(0);
    if (decoder.ok()) {
      document->setEnvironmentType(type);
    }
  });
  table->on(P::kFetchCollaborationToken, [document](const Arguments&, Reply reply) {
    if (reply) {
      // The progress that the document returns is dropped here; the peer's proxy counts on a
      // progress of its own.
      document->fetchCollaborationToken(
          [reply](std::optional<std::string> fileProviderIdentifier,
                  std::optional<std::string> documentIdentifier, std::optional<std::string> accessToken,
                  std::optional<Date> expirationDate, std::optional<Error> error) {
            reply({encode(fileProviderIdentifier), encode(documentIdentifier), encode(accessToken),
                   encode(expirationDate), encode(error)});
          });
    }
  });
  // Builds the handler for methods whose whole answer is one error slot. The method comes in as a
  // member pointer, which still dispatches virtually, so the implementing class's override runs.
  auto errorOnly = [document](std::shared_ptr<Progress> (P::*method)(P::ErrorCompletion)) {
    return [document, method](const Arguments&, Reply reply) {
      if (reply) {
        ((*document).*method)([reply](std::optional<Error> error) { reply({encode(error)}); });
      }
    };
  };
  table->on(P::kFetchLatestRevision, errorOnly(&P::fetchLatestRevision));
  table->on(P::kRefreshSharingState, errorOnly(&P::refreshSharingState));
  table->on(P::kFetchPrivacyState, [document](const Arguments&, Reply reply) {
    if (reply) {
      document->fetchPrivacyState([reply](bool ownerAllowed, bool userAllowed, std::optional<std::string> url,
                                          std::optional<Error> error) {
        reply({Value(ownerAllowed), Value(userAllowed), encode(url), encode(error)});
      });
    }
  });
  table->on(P::kDocumentIsInUse, [document](const Arguments& args, Reply) {
    Decoder decoder(args);
    // 30.5 and 86400 get through; 86401, -1, infinity and NaN are dropped silently, as is a slot
    // that holds no number.
    const double timeout = decoder.number(0);
    // A day at most: a longer promise would keep the document in use past any editing session.
    if (decoder.ok() && std::isfinite(timeout) && timeout >= 0 && timeout <= 86400) {
      document->documentIsInUse(timeout);
    }
  });
  // Like `errorOnly`, for methods that answer with a text slot and an error slot and return no
  // progress.
  auto text = [document](void (P::*method)(P::TextCompletion)) {
    return [document, method](const Arguments&, Reply reply) {
      if (reply) {
        ((*document).*method)([reply](std::optional<std::string> value, std::optional<Error> error) {
          reply({encode(value), encode(error)});
        });
      }
    };
  };
  table->on(P::kFetchFileProviderIdentifier, text(&P::fetchFileProviderIdentifier));
  table->on(P::kFetchURLForSharingFile, text(&P::fetchURLForSharingFile));
  return table;
}

namespace {

// A progress of one unit that completes when `completion`'s wrapper runs.
template <class... Values>
std::pair<std::shared_ptr<Progress>, std::function<void(Values...)>> counted(
    std::function<void(Values...)> completion) {
  auto progress = std::make_shared<Progress>(1);
  return {progress, [progress, completion](Values... values) {
            // Set before the completion runs, so that code in the completion, or code woken by it,
            // already sees the progress as finished. An error completes it as well, because the
            // failure path calls the same wrapper.
            progress->setCompletedUnitCount(1);
            completion(std::move(values)...);
          }};
}

}  // namespace

void collaborationProtocolProxy::fetchVersionAndCapabilities(VersionCompletion completion) {
  call(
      connection_, kFetchVersionAndCapabilities, {},
      [completion](Decoder& d) {
        const auto version = d.unsignedInteger(0);
        const auto capabilities = d.unsignedInteger(1);
        auto error = d.error(2);
        // Without this guard a misfit reply would complete twice: here with the decoder's fillers
        // and again through the failure handler.
        if (d.ok()) {
          completion(version, capabilities, std::move(error));
        }
      },
      [completion](const Error& error) { completion(0, 0, error); });
}

void collaborationProtocolProxy::setEnvironmentType(std::uint64_t environmentType) {
  // One-way: with no reply and no failure handler, the caller learns neither that the message
  // arrived nor that it was dropped.
  connection_->send(kSetEnvironmentType, {Value(static_cast<std::int64_t>(environmentType))}, nullptr,
                    nullptr);
}

std::shared_ptr<Progress> collaborationProtocolProxy::fetchCollaborationToken(
    TokenCompletion completionHandler) {
  auto [progress, counting] = counted(std::move(completionHandler));
  // A plain variable is needed because `counting` is a structured binding, which lambdas cannot
  // capture before C++20.
  auto completion = counting;
  call(
      connection_, kFetchCollaborationToken, {},
      [completion](Decoder& d) {
        // The slot numbers follow the order in which the exporter's handler lists its reply; a
        // change on one side has to be made on the other.
        auto fileProviderIdentifier = d.text(0);
        auto documentIdentifier = d.text(1);
        auto accessToken = d.text(2);
        auto expirationDate = d.date(3);
        auto error = d.error(4);
        if (d.ok()) {
          completion(std::move(fileProviderIdentifier), std::move(documentIdentifier), std::move(accessToken),
                     expirationDate, std::move(error));
        }
      },
      [completion](const Error& error) {
        completion(std::nullopt, std::nullopt, std::nullopt, std::nullopt, error);
      });
  return progress;
}

std::shared_ptr<Progress> collaborationProtocolProxy::fetchLatestRevision(ErrorCompletion completionHandler) {
  auto [progress, counting] = counted(std::move(completionHandler));
  auto completion = counting;
  call(
      connection_, kFetchLatestRevision, {},
      [completion](Decoder& d) {
        // An empty slot means success and reaches the completion as nullopt.
        auto error = d.error(0);
        if (d.ok()) {
          completion(std::move(error));
        }
      },
      [completion](const Error& error) { completion(error); });
  return progress;
}

std::shared_ptr<Progress> collaborationProtocolProxy::refreshSharingState(ErrorCompletion completionHandler) {
  auto [progress, counting] = counted(std::move(completionHandler));
  auto completion = counting;
  call(
      connection_, kRefreshSharingState, {},
      [completion](Decoder& d) {
        auto error = d.error(0);
        if (d.ok()) {
          completion(std::move(error));
        }
      },
      [completion](const Error& error) { completion(error); });
  return progress;
}

std::shared_ptr<Progress> collaborationProtocolProxy::fetchPrivacyState(PrivacyCompletion completionHandler) {
  auto [progress, counting] = counted(std::move(completionHandler));
  auto completion = counting;
  call(
      connection_, kFetchPrivacyState, {},
      [completion](Decoder& d) {
        // Both flags are required, even beside an error: a reply that leaves one empty counts as
        // malformed. The exporter meets this by sending both every time.
        const bool ownerAllowed = d.flag(0);
        const bool userAllowed = d.flag(1);
        auto url = d.text(2);
        auto error = d.error(3);
        if (d.ok()) {
          completion(ownerAllowed, userAllowed, std::move(url), std::move(error));
        }
      },
      [completion](const Error& error) { completion(false, false, std::nullopt, error); });
  return progress;
}

void collaborationProtocolProxy::documentIsInUse(double timeout) {
  // The range is not checked on this side; a timeout that the exporter refuses simply has no
  // effect.
  connection_->send(kDocumentIsInUse, {Value(timeout)}, nullptr, nullptr);
}

void collaborationProtocolProxy::fetchFileProviderIdentifier(TextCompletion completion) {
  call(
      connection_, kFetchFileProviderIdentifier, {},
      [completion](Decoder& d) {
        // Passed on as they come: unlike the Marmo proxy, this one does not insist that exactly
        // one of text and error is set.
        auto value = d.text(0);
        auto error = d.error(1);
        if (d.ok()) {
          completion(std::move(value), std::move(error));
        }
      },
      [completion](const Error& error) { completion(std::nullopt, error); });
}

void collaborationProtocolProxy::fetchURLForSharingFile(TextCompletion completion) {
  call(
      connection_, kFetchURLForSharingFile, {},
      [completion](Decoder& d) {
        auto value = d.text(0);
        auto error = d.error(1);
        if (d.ok()) {
          completion(std::move(value), std::move(error));
        }
      },
      [completion](const Error& error) { completion(std::nullopt, error); });
}

}  // namespace kiv::platform::xpc
