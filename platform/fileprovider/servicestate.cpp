#include "platform/fileprovider/servicestate.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace kiv::platform::fileprovider::daemon {

namespace {

fs::path normalised(const fs::path& path) {
  std::error_code ec;
  fs::path result = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : result;
}

}  // namespace

void ServiceState::notifyWaiters() {
  const std::uint64_t one = 1;
  for (int fd : waiters) {
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

Parked ServiceState::park(int fd, const std::function<bool()>& ready,
                          std::optional<Clock::time_point> deadline) {
  const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event < 0) {
    throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  std::uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(mutex);
    generation = dropGeneration;
    waiters.insert(event);
  }
  const auto result = [&] {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (ready && ready()) {
          return Parked::Ready;
        }
        if (dropGeneration != generation) {
          return Parked::Dropped;
        }
      }
      int timeoutMs = -1;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) {
          return Parked::TimedOut;
        }
        timeoutMs = static_cast<int>(std::min<std::int64_t>(left, 60'000));
      }
      pollfd fds[2] = {{fd, POLLIN | POLLRDHUP, 0}, {event, POLLIN, 0}};
      if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
        return Parked::PeerGone;
      }
      // A client sends nothing after its request, so anything on its connection is a hang-up.
      if (fds[0].revents != 0) {
        return Parked::PeerGone;
      }
      if (fds[1].revents != 0) {
        std::uint64_t count;
        while (::read(event, &count, sizeof count) > 0) {
        }
      }
    }
  }();
  {
    std::lock_guard<std::mutex> lock(mutex);
    waiters.erase(event);
  }
  ::close(event);
  return result;
}

store::DomainRecord* ServiceState::find(const std::string& identifier) {
  auto it = std::find_if(domains.begin(), domains.end(),
                         [&](const store::DomainRecord& r) { return r.domain.identifier == identifier; });
  return it == domains.end() ? nullptr : &*it;
}

store::DomainRecord* ServiceState::match(const std::string& application, const Domain& wanted,
                                         bool anyApplication) {
  for (auto& record : domains) {
    if (!wanted.identifier.empty()) {
      if (record.domain.identifier == wanted.identifier && (anyApplication || record.owner == application)) {
        return &record;
      }
    } else if (record.owner == application && record.domain.displayName == wanted.displayName &&
               record.domain.volumeURL == wanted.volumeURL) {
      return &record;
    }
  }
  return nullptr;
}

store::DomainRecord& ServiceState::domainOf(const wire::Json& args) {
  const std::string identifier = args.value("domainId", std::string());
  store::DomainRecord* record = find(identifier);
  if (!record) {
    refuse(providerError(code::kNoSuchItem,
                         "No domain with the identifier \"" + identifier + "\" is registered"));
  }
  return *record;
}

store::ItemTable& ServiceState::table(const std::string& identifier) {
  auto& slot = tables[identifier];
  if (!slot) {
    slot = std::make_unique<store::ItemTable>(store::ItemTable::fileFor(identifier));
  }
  return *slot;
}

void ServiceState::save(const std::vector<store::DomainRecord>& updated) {
  store::saveDomains(updated);
  domains = updated;
}

void ServiceState::update(const std::string& identifier,
                          const std::function<void(store::DomainRecord&)>& change) {
  auto updated = domains;
  for (auto& record : updated) {
    if (record.domain.identifier == identifier) {
      change(record);
    }
  }
  save(updated);
  notifyWaiters();
}

std::optional<std::pair<store::DomainRecord*, std::string>> ServiceState::locate(const fs::path& path) {
  const fs::path wanted = normalised(path);
  for (auto& record : domains) {
    const fs::path relative = wanted.lexically_relative(normalised(record.folder));
    if (relative.empty() || *relative.begin() == "..") {
      continue;
    }
    return std::make_pair(&record, relative == "." ? std::string() : relative.string());
  }
  return std::nullopt;
}

void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

}  // namespace kiv::platform::fileprovider::daemon
