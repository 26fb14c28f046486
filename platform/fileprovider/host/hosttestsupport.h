// For tests of kivfpd's host model and of its requests: an extension over an in-memory cloud,
// reached through an in-process ExtensionLink.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/fileprovider/extension.h"
#include "platform/fileprovider/host/extensionlink.h"
#include "platform/fileprovider/host/reporteditem.h"
#include "platform/foundation/uti.h"
#include "testing/support/testsupport.h"

namespace kiv::test {

namespace fp = kiv::platform::fileprovider;
using fp::host::encodeBase64;
using fp::wire::Json;

// Packs a number into 8 bytes, lowest byte first, for use as a page or a sync anchor: 300 is 0x12c
// and gives 2c 01 and six zero bytes. The shift is done unsigned, so negative values survive the
// round trip too.
inline std::string markerBytes(std::int64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) {
    bytes[static_cast<std::size_t>(i)] =
        static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xff);
  }
  return bytes;
}

// The inverse of markerBytes, from the highest byte down: 01, then 01 2c, which is 300. It reads 8
// bytes without looking at the length, so the string must hold at least that many.
inline std::int64_t markerValue(const std::string& bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  }
  return static_cast<std::int64_t>(value);
}

// Both parts of the version follow from `version`: "2" gives the content version "2" and the
// metadata version "m2", each in Base64. A test that passes another version therefore changes
// both.
inline Json modelItem(const std::string& id, const std::string& parent, const std::string& name,
                      bool folder = false, const std::string& version = "1") {
  return Json{{"identifier", id},
              {"parent", parent},
              {"filename", name},
              {"contentType", folder ? kp::uti::kFolder : kp::uti::kData},
              {"version", {{"content", encodeBase64(version)}, {"metadata", encodeBase64("m" + version)}}},
              {"capabilities", 63},
              {"isUploaded", true},
              {"decorations", Json::array()}};
}

// An extension over an in-memory cloud: items by identifier, a change log behind sync anchors,
// pages of 200 in insertion order, and scripted refusals per operation.
class FakeExtensionLink : public fp::host::ExtensionLink {
 public:
  // Records the call, works out its reply under the lock, and delivers it later on the global
  // queue. A scripted refusal comes before the model, so a refused call is recorded but changes
  // nothing in the cloud.
  void call(std::string op, Json args, std::function<void(fp::client::Reply)> done) override {
    fp::client::Reply reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back({op, args});
      auto scripted = refusals_.find(op);
      if (scripted != refusals_.end() && !scripted->second.empty()) {
        // Refusals of an operation are used up one per call, in the order they were scripted;
        // after the last one the model answers again.
        reply.error = scripted->second.front();
        scripted->second.erase(scripted->second.begin());
        // The real extension takes the contents file as soon as it has the call, refused or not.
        if (args.contains("contents") && args["contents"].is_string()) {
          std::error_code ec;
          std::filesystem::remove(args["contents"].get<std::string>(), ec);
        }
      } else {
        reply = answer(op, args);
      }
      if (holding_) {
        // The reply is already fixed here. A listing held now and released after a put() still
        // shows the cloud as it was at the call.
        held_.push_back({op, [done, reply] { done(reply); }});
        return;
      }
    }
    // Delivered outside the lock, as `done` may call this link again and the mutex is not
    // recursive.
    kp::dispatch::Queue::global().async([done, reply] { done(reply); });
  }

  // From now on answers wait (the calls themselves take effect) until released, in call order.
  void holdAnswers() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
  }
  void releaseAnswers() {
    std::vector<std::pair<std::string, std::function<void()>>> answers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Holding ends under the same lock that takes the held answers, so no answer can slip in
      // between and be left behind.
      holding_ = false;
      answers.swap(held_);
    }
    for (auto& answer : answers) {
      kp::dispatch::Queue::global().async(std::move(answer.second));
    }
  }
  // The answers held to calls of `op` only, the others still held; whether there were any.
  bool releaseAnswersTo(const std::string& op) {
    std::vector<std::function<void()>> answers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = held_.begin(); it != held_.end();) {
        if (it->first == op) {
          answers.push_back(std::move(it->second));
          it = held_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& answer : answers) {
      kp::dispatch::Queue::global().async(std::move(answer));
    }
    // The functions were moved from, but the vector keeps its length, so this still tells whether
    // there were any.
    return !answers.empty();
  }

  // Changes of the cloud, each recorded behind a new anchor.
  void put(const Json& item) {
    std::lock_guard<std::mutex> lock(mutex_);
    putLocked(item);
  }
  // Without a tombstone the anchor does not move, so a reader at the current anchor learns
  // nothing. If the item was last put at anchor 5, changes from 4 report it deleted and changes
  // from 5 are empty.
  void erase(const std::string& id, bool tombstone = true) {
    std::lock_guard<std::mutex> lock(mutex_);
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
    items_.erase(id);
    if (tombstone) {
      log_.push_back({++anchor_, id, true});
    }
  }
  // The next `count` pages after the first are answered as expired.
  void expireNextPages(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    expiringPages_ = count;
  }
  // The given anchor itself stays valid: with 5, anchor 4 is answered as expired and 5 is not.
  void expireAnchorsBefore(std::int64_t anchor) {
    std::lock_guard<std::mutex> lock(mutex_);
    expiredBefore_ = anchor;
  }
  std::int64_t anchor() {
    std::lock_guard<std::mutex> lock(mutex_);
    return anchor_;
  }
  // The answer to "serviceSources" from now on (null: no services).
  void offerServices(Json services) {
    std::lock_guard<std::mutex> lock(mutex_);
    services_ = std::move(services);
  }
  // Adds to the refusals already waiting for this operation; other operations are not affected.
  void refuseNext(const std::string& op, fp::Error error, int times = 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < times; ++i) {
      refusals_[op].push_back(error);
    }
  }
  std::vector<std::pair<std::string, Json>> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // The calls but the daemon's housekeeping (enumerators let go, notices of the materialized set).
  std::vector<std::string> ops() {
    std::vector<std::string> names;
    // calls() takes the lock itself and returns a copy, so the lock must not be held here.
    for (const auto& [op, args] : calls()) {
      if (op != "invalidateEnumerator" && op != "materializedItemsDidChange") {
        names.push_back(op);
      }
    }
    return names;
  }
  // Forgets the recorded calls only; the cloud, the uploads and the waiting refusals stay.
  void clearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  std::optional<Json> item(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = items_.find(id);
    return found == items_.end() ? std::nullopt : std::optional<Json>(found->second);
  }
  // What the extension had in the contents file at the time of the call, by call number.
  std::vector<std::string> uploaded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return uploaded_;
  }

 private:
  struct Change {
    std::int64_t anchor;
    std::string id;
    bool deleted;
  };

  // The caller holds mutex_. A known identifier keeps its place in order_ and only its contents
  // are replaced, so an update does not shift the pages.
  void putLocked(const Json& item) {
    const std::string id = item["identifier"];
    if (!items_.count(id)) {
      order_.push_back(id);
    }
    items_[id] = item;
    log_.push_back({++anchor_, id, false});
  }

  fp::client::Reply ok(Json result = nullptr) { return fp::client::Reply{std::move(result), std::nullopt}; }

  // Answers from the model and applies what the call changes. Runs under the lock of call(), so it
  // must not use the public methods that lock.
  fp::client::Reply answer(const std::string& op, const Json& args) {
    if (op == "enumerator") {
      // Enumerators are numbered from 1 and stay known for the life of the link, even after
      // "invalidateEnumerator".
      containers_[++enumerators_] = args["container"];
      return ok(Json{{"enumerator", enumerators_}});
    }
    if (op == "currentSyncAnchor") {
      return ok(encodeBase64(markerBytes(anchor_)));
    }
    if (op == "enumerateItems") {
      const std::string container = containers_[args["enumerator"].get<std::int64_t>()];
      const std::string page = *fp::host::decodeBase64(args["page"].get<std::string>());
      // A page made here is 8 bytes long and holds the offset of its first item; a page of another
      // length means the beginning.
      const std::int64_t start = page.size() == 8 ? markerValue(page) : 0;
      // The first page is never refused, so an enumeration can always start over. After
      // expireNextPages(1) the page at 200 fails once and is served the next time.
      if (start > 0 && expiringPages_ > 0) {
        --expiringPages_;
        return fp::client::Reply{nullptr, fp::wire::makeError(fp::kFileProviderErrorDomain,
                                                              fp::code::kPageExpired, "page expired")};
      }
      const std::int64_t size = args.value("suggestedPageSize", std::int64_t{200});
      std::vector<Json> members;
      for (const auto& id : order_) {
        // The working set holds every item; another container holds its direct children only.
        if (container == fp::kWorkingSetContainerItemIdentifier || items_[id]["parent"] == container) {
          members.push_back(items_[id]);
        }
      }
      Json items = Json::array();
      for (std::int64_t i = start; i < start + size && i < static_cast<std::int64_t>(members.size()); ++i) {
        items.push_back(members[static_cast<std::size_t>(i)]);
      }
      // With 450 members and a size of 200 the pages start at 0, 200 and 400, and the last has 50
      // items and no next page. With exactly 400, the page at 200 is the last, so no empty page
      // follows.
      const bool more = start + size < static_cast<std::int64_t>(members.size());
      return ok(Json{{"items", items},
                     {"nextPage", more ? Json(encodeBase64(markerBytes(start + size))) : Json()}});
    }
    if (op == "enumerateChanges") {
      const std::int64_t from = markerValue(*fp::host::decodeBase64(args["anchor"].get<std::string>()));
      if (from < expiredBefore_) {
        return fp::client::Reply{nullptr, fp::wire::makeError(fp::kFileProviderErrorDomain,
                                                              fp::code::kSyncAnchorExpired, "expired")};
      }
      Json updated = Json::array();
      Json deleted = Json::array();
      std::set<std::string> seen;
      // Walks from the newest change back to the anchor, and the newest change of an item decides.
      // After put A, put B, put A, erase B, the answer from 0 is A updated and B deleted, each
      // once.
      for (auto it = log_.rbegin(); it != log_.rend() && it->anchor > from; ++it) {
        if (!seen.insert(it->id).second) {
          continue;
        }
        // The second condition catches items erased without a tombstone, whose newest entry in the
        // log is still a put.
        if (it->deleted || !items_.count(it->id)) {
          deleted.push_back(it->id);
        } else {
          // Inserted at the front to undo the backward walk, so updates come oldest first. The
          // item is given as it is now, not as it was at that change.
          updated.insert(updated.begin(), items_[it->id]);
        }
      }
      return ok(Json{{"updated", updated},
                     {"deleted", deleted},
                     {"anchor", encodeBase64(markerBytes(anchor_))},
                     {"moreComing", false}});
    }
    if (op == "createItem" || op == "modifyItem") {
      Json item = op == "createItem" ? args["template"] : args["item"];
      if (op == "createItem") {
        // A created item gets an identifier of the cloud's own, c1, c2 and so on, whatever the
        // template carried.
        item["identifier"] = "c" + std::to_string(++created_);
      }
      // `args` is const, so the key must be present, with null where there are no contents.
      if (args["contents"].is_string()) {
        // Only accepted calls with contents add an entry, so the index counts uploads, not calls.
        uploaded_.push_back(kiv::test::readFile(args["contents"].get<std::string>()));
      }
      // putLocked below raises the anchor by one, so the change logged at anchor 5 has the content
      // version "v5". Each accepted create or modify thus gets a new content version, even without
      // contents.
      item["version"] = {{"content", encodeBase64("v" + std::to_string(anchor_ + 1))},
                         {"metadata", encodeBase64("m")}};
      putLocked(item);
      return ok(Json{{"item", item}, {"stillPending", 0}, {"shouldFetchContent", false}});
    }
    if (op == "serviceSources") {
      return ok(services_);
    }
    if (op == "isInteractionSuppressed") {
      // An identifier that was never set reads as false.
      return ok(suppressed_[args["identifier"].get<std::string>()]);
    }
    if (op == "setInteractionSuppressed") {
      suppressed_[args["identifier"].get<std::string>()] = args["suppressed"].get<bool>();
      return ok();
    }
    if (op == "deleteItem") {
      // Does what erase() does with a tombstone; erase() itself would lock the mutex a second
      // time.
      const std::string id = args["identifier"];
      order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
      items_.erase(id);
      log_.push_back({++anchor_, id, true});
      return ok();
    }
    // Other operations succeed with a null result, the daemon's notices among them.
    return ok();
  }

  std::mutex mutex_;
  std::map<std::string, Json> items_;
  std::vector<std::string> order_;
  // Anchors rise by one with each entry, which lets the search for changes stop at the first one
  // that is not newer.
  std::vector<Change> log_;
  std::int64_t anchor_ = 0;
  std::int64_t expiredBefore_ = 0;
  int expiringPages_ = 0;
  std::int64_t enumerators_ = 0;
  std::int64_t created_ = 0;
  std::map<std::int64_t, std::string> containers_;
  std::map<std::string, std::vector<fp::Error>> refusals_;
  std::vector<std::pair<std::string, Json>> calls_;
  std::vector<std::string> uploaded_;
  std::map<std::string, bool> suppressed_;
  Json services_;
  bool holding_ = false;
  std::vector<std::pair<std::string, std::function<void()>>> held_;  // by op, in call order
};

}  // namespace kiv::test
