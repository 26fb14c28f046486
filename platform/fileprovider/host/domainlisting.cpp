// The domain model's answers to a program listing a folder: the extension's pages of the folder,
// followed to their end.
#include "platform/fileprovider/host/domainmodel.h"

#include <memory>
#include <utility>

#include "platform/fileprovider/host/extensionanswers.h"

namespace kiv::platform::fileprovider::host {

using answers::failure;
using answers::member;
using answers::repeatedPage;
using answers::restartsOnExpiry;

// Runs on the queue and answers done there in every outcome. The path is first turned into a
// container, then an enumerator is opened and its pages are followed until one names no next page
// or an error ends the listing. An error gives an empty listing, even when earlier pages have
// already gone into the table.
void DomainModel::list(const std::string& path, std::optional<std::int64_t> pageSize, ListingDone done) {
  post([self = shared_from_this(), path, pageSize, done = std::move(done)] {
    ItemIdentifier container = kRootContainerItemIdentifier;
    std::optional<Error> refusal;
    // The empty path is the root and needs no row in the table; any other path, such as docs/new,
    // must be a folder the table holds.
    if (!path.empty()) {
      try {
        self->withTable([&](store::ItemTable& table) {
          const auto row = table.byPath(path);
          if (!row) {
            refusal = wire::makeError(kCocoaErrorDomain, code::kNoSuchFile, "No item at " + path);
          } else if (!row->folder) {
            refusal = wire::makeError(kCocoaErrorDomain, code::kNoSuchFile, path + " is not a folder");
          } else {
            container = row->identifier;
          }
        });
      } catch (const std::exception& e) {
        refusal = failure(e);
      }
    }
    if (refusal) {
      done({}, refusal);
      return;
    }
    // Asked before the enumerator is opened, so that an answer to a local change arriving from
    // here on counts as newer than the pages. It has to be matched by reportEnded on each way out,
    // or answers are kept for a report nobody waits for.
    const std::uint64_t askedAt = self->askReport();
    self->linkCall(
        "enumerator", Json{{"container", container}},
        [self, container, pageSize, done, askedAt](client::Reply reply) {
          if (reply.error) {
            self->reportEnded(askedAt);
            done({}, reply.error);
            return;
          }
          const std::int64_t enumerator = member(reply.result, "enumerator", std::int64_t{-1});
          auto listing = std::make_shared<Listing>();
          // Items whose parent folder is not known yet go from page to page here, so a child
          // listed ahead of its folder is put in place once the folder comes.
          auto deferred = std::make_shared<std::vector<ReportedItem>>();
          auto next = std::make_shared<std::function<void(std::string)>>();
          auto restarts = std::make_shared<int>(0);
          // Set once the listing is answered: a page asked for ahead and answered later is dropped.
          auto ended = std::make_shared<bool>(false);
          // The function in next holds next itself, so it is emptied here to break the circle;
          // otherwise the listing and the model would stay in memory.
          const auto finish = [self, enumerator, listing, next, ended, done,
                               askedAt](std::optional<Error> error) {
            *next = nullptr;
            *ended = true;
            self->reportEnded(askedAt);
            self->linkCall("invalidateEnumerator", Json{{"enumerator", enumerator}}, [](client::Reply) {});
            done(error ? Listing{} : std::move(*listing), error);
          };
          *next = [self, container, enumerator, pageSize, listing, deferred, next, restarts, ended, finish,
                   askedAt](std::string current) {
            self->nextPage(
                enumerator, current, pageSize,
                [self, container, listing, deferred, next, restarts, ended, finish, current, askedAt](
                    ReportedPage page, std::optional<Error> error) {
                  if (*ended) {
                    return;
                  }
                  if (restartsOnExpiry(error, current, *restarts)) {
                    // The listing starts over from the first page, so what was gathered is
                    // dropped; kept, the items would appear twice in the answer.
                    listing->pages.clear();
                    listing->items.clear();
                    deferred->clear();
                    (*next)(initialPageSortedByName());
                    return;
                  }
                  if (error) {
                    finish(error);
                    return;
                  }
                  // The next page is asked for before this one is taken in, so that the extension
                  // and the engine make it while the table takes this one: one page is out at a
                  // time, and pages are taken in in their order, on the queue.
                  const std::optional<std::string> following = std::move(page.next);
                  // A page naming itself as the next would be asked for forever. Its items are
                  // still taken in, then the listing ends with an error.
                  const bool repeated = following && *following == current;
                  if (following && !repeated) {
                    (*next)(*following);
                  }
                  std::vector<ReportedItem> items = std::move(page.items);
                  listing->pages.push_back(PageReport{items.size(), following});
                  // Copied before applyUpdates takes the items away by move.
                  for (const auto& item : items) {
                    listing->items.push_back(ListedItem{item.identifier, item.filename, item.folder});
                  }
                  try {
                    self->withTable([&](store::ItemTable& table) {
                      table.transaction(
                          [&] { self->applyUpdates(table, std::move(items), *deferred, askedAt); });
                      // Only the last page makes the list complete: with pages a, b, c missing
                      // items are removed after c, and a listing that fails at b removes nothing.
                      if (!following) {
                        std::set<ItemIdentifier> listedIdentifiers;
                        for (const auto& item : listing->items) {
                          listedIdentifiers.insert(item.identifier);
                        }
                        table.transaction(
                            [&] { self->removeUnlisted(table, container, listedIdentifiers, askedAt); });
                      }
                    });
                  } catch (const std::exception& e) {
                    finish(failure(e));
                    return;
                  }
                  if (repeated) {
                    finish(repeatedPage());
                  } else if (!following) {
                    finish(std::nullopt);
                  }
                });
          };
          (*next)(initialPageSortedByName());
        });
  });
}

}  // namespace kiv::platform::fileprovider::host
