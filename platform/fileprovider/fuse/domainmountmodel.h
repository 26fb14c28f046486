// What a domain's mount asks, answered by kivfpd: sizes from the domain's item table, fetches
// and edits through the domain's model, the same paths that the file manager's requests take.
#pragma once

#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/fileprovider/fuse/mountmodel.h"
#include "platform/fileprovider/protocol.h"

namespace kiv::platform::fileprovider::daemon {
struct ServiceState;
}

namespace kiv::platform::fileprovider::host {
class DomainModel;
}  // namespace kiv::platform::fileprovider::host

namespace kiv::platform::fileprovider::fuse {

// The errno value a program sees for the model's refusal.
int errnoOf(const Error& error);

class DomainMountModel : public MountModel {
 public:
  DomainMountModel(std::weak_ptr<daemon::ServiceState> state, std::string domain);

  std::optional<std::uint64_t> datalessSize(const std::string& path) override;
  std::map<std::string, std::uint64_t> datalessSizes(const std::string& folder) override;
  int prepareFolder(const std::string& path, bool complete) override;
  int materialize(const std::string& path, const Caller& caller, Cancellation& cancel) override;
  int makeFolder(const std::string& path) override;
  int createFile(const std::string& path) override;
  int writing(const std::string& path, bool create, std::uint64_t& hold) override;
  void closed(std::uint64_t hold) override;
  int modified(const std::string& path) override;
  int timesChanged(const std::string& path) override;
  int move(const std::string& from, const std::string& to, bool replace) override;
  int remove(const std::string& path) override;
  int synced() override;

 private:
  // How long the opening of a folder waits for the extension's listing of it.
  static constexpr std::chrono::seconds kListingWait{30};
  // The items of each page of that listing: the fewer pages, the fewer round trips through the
  // extension and the engine while the program waits.
  static constexpr std::int64_t kListingPageSize = 1000;
  // How many folders are listed behind at once: a program walking a tree opens many more in a
  // moment, and the extension would refuse the flood, and what else waits for it meanwhile (the
  // user's changes going out) with it.
  static constexpr std::size_t kListingsBehind = 2;

  std::weak_ptr<daemon::ServiceState> state_;
  std::string domain_;
  std::mutex holdsMutex_;  // guards holds_
  // The model of each hold that writing() gave, until closed.
  std::map<std::uint64_t, std::weak_ptr<host::DomainModel>> holds_;
  struct Folder {
    bool listed = false;                       // by the extension, since the mount began
    std::shared_future<bool> running;          // the listing asked for, started or queued
    std::shared_ptr<std::promise<bool>> done;  // which sets `running` once it ended
    bool started = false;                      // whether the extension was asked yet
    bool known = false;  // whether the table held items of it when last asked for its listing
    std::chrono::steady_clock::time_point retryAfter;  // after a listing that failed
  };
  struct Folders {
    std::mutex mutex;  // guards everything below
    std::map<std::string, Folder> byPath;
    std::deque<std::string> queued;  // the listings behind not started yet, oldest first
    std::size_t behind = 0;          // the listings behind the extension is asked for now
  };
  // Starts the listing of `path` (now when `urgent`, else queued behind the others) and, when
  // `behindMayStart`, those queued that may start.
  static void startListings(const std::shared_ptr<Folders>& folders,
                            const std::shared_ptr<host::DomainModel>& model,
                            const std::optional<std::string>& path, bool urgent, bool behindMayStart);
  // Shared with the listings under way, which may end after the model.
  std::shared_ptr<Folders> folders_ = std::make_shared<Folders>();
};

}  // namespace kiv::platform::fileprovider::fuse
