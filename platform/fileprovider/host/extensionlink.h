// How kivfpd calls the extension of one domain, which runs in its own kivfpext process: one
// request, one reply, over a socketpair in the frames of protocol.h.
//
// A request is {"id": n, "op": OP, "args": {...}}; its reply {"id": n, "result": ...} or
// {"id": n, "error": Error}. Replies may come in any order. Byte strings (versions, pages,
// anchors) travel in base64.
//
//   op                          args                                      result
//   "item"                      identifier                                item
//   "createItem"                template (item), fields, contents (path   {item, stillPending,
//                               or null), options                          shouldFetchContent}
//   "modifyItem"                item, baseVersion, changedFields,         as createItem
//                               contents, options
//   "deleteItem"                identifier, baseVersion, options          null
//   "enumerator"                container                                 {enumerator: n}
//   "enumerateItems"            enumerator, page, suggestedPageSize?      {items, nextPage (or null)}
//   "enumerateChanges"          enumerator, anchor, suggestedBatchSize?   {updated, deleted, anchor,
//                                                                          moreComing}
//   "currentSyncAnchor"         enumerator                                anchor or null
//   "invalidateEnumerator"      enumerator                                null
//   "fetchContents"             identifier, version?, fetch?              {contents (a path or
//                                                                          null), item}
//   "cancelFetch"               fetch                                     null
//   "performAction"             action, identifiers                       null
//   "isInteractionSuppressed"   identifier                                bool
//   "setInteractionSuppressed"  identifier, suppressed                    null
//   "serviceSources"            identifier                                [{name, endpoint} or
//                                                                          {name, error}] or null
//   "importDidFinish", "materializedItemsDidChange", "invalidate"         null
//   "search"                    query, page, maximumNumberOfResults-      {items, nextPage (or null)}
//                               PerPage?
//   "fetchThumbnails"           identifiers, size?                        {thumbnails: [{identifier,
//                                                                          data (or null), error (or
//                                                                          null)}], error (or null)}
//
// Every request may also carry "request": {executable, system}. An item is {identifier, parent,
// filename, contentType?, documentSize?, created?, modified?, lastUsed?, version?: {content,
// metadata}, capabilities?, flags?, contentPolicy?, symlinkTarget?, ownerName? (strings),
// isUploaded, isShared, isSharedByCurrentUser, decorations, userInfo}; dates are seconds since
// 1970 (a double). host/linkcodec.h reads and writes these forms and checks what it reads.
//
// "fetch" is a number the daemon gives a fetch so that "cancelFetch" can cancel the extension's
// progress of it (the fetch is then answered as the extension answers its cancellation; a fetch
// cancelled before it started is answered kCocoaErrorDomain 3072 without reaching the extension).
//
// kivfpext's first message, once the extension object exists, is {"ready": true}; a process that
// ends before it failed to start. A request it cannot read is answered kCocoaErrorDomain 512; an
// enumerator number it does not know (invalidated, or from an earlier process) -1005; an optional
// role the extension lacks (actions, suppression, search, thumbnails) kCocoaErrorDomain 3328; an
// extension without services offers none (null). A search makes its own search enumerator, which
// the page's end invalidates. A completion or observer
// the extension releases unfinished is answered -1004.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/fileprovider/client.h"
#include "platform/fileprovider/host/reporteditem.h"
#include "platform/fileprovider/protocol.h"

namespace kiv::platform::fileprovider::host {

// One domain's extension as the daemon sees it. Thread-safe.
class ExtensionLink {
 public:
  virtual ~ExtensionLink() = default;
  // `done` runs exactly once, never inside this call: with the extension's reply, or with
  // kFileProviderErrorDomain kServerUnreachable when the extension process is lost before it
  // answers or cannot be started.
  virtual void call(std::string op, wire::Json args, std::function<void(client::Reply)> done) = 0;

  // "enumerateItems" as call() makes it, its result read as reportedPage reads it. A link may
  // read a page's reply without its JSON in between (as kivfpext's does); the page is the same.
  struct PageReply {
    ReportedPage page;
    std::optional<Error> error;
  };
  virtual void enumerateItems(wire::Json args, std::function<void(PageReply)> done) {
    call("enumerateItems", std::move(args),
         [done = std::move(done)](client::Reply reply) { done(pageReplyOf(std::move(reply))); });
  }
  static PageReply pageReplyOf(client::Reply reply) {
    if (reply.error) {
      return PageReply{{}, std::move(reply.error)};
    }
    return PageReply{reportedPage(reply.result), std::nullopt};
  }
};

}  // namespace kiv::platform::fileprovider::host
