// What a caller of the folder fetcher tells it about a fetch: the process that caused it and
// whether the fetch may look ahead into subfolders. The fetcher hands the callers' records back
// when the folder's answer arrives.
#pragma once

#include <cstdint>
#include <gsl/pointers>
#include <memory>
#include <optional>
#include <string>

namespace kiv {

struct FolderFetchInitiatorProcess {
  std::string name;
  std::optional<std::uint64_t> pid;
};

struct FolderFetchAdditionalData {
  // Prefetching is on unless the caller turns it off afterwards.
  explicit FolderFetchAdditionalData(const FolderFetchInitiatorProcess& initiator)
      : initiatorProcess(initiator), shouldPrefetch(true) {}

  FolderFetchInitiatorProcess initiatorProcess;
  bool shouldPrefetch;
};

using FolderFetchAdditionalDataPtr = gsl::strict_not_null<std::shared_ptr<FolderFetchAdditionalData>>;

inline FolderFetchAdditionalDataPtr makeFolderFetchAdditionalData(
    const FolderFetchInitiatorProcess& initiator, bool shouldPrefetch = true) {
  auto data = std::make_shared<FolderFetchAdditionalData>(initiator);
  data->shouldPrefetch = shouldPrefetch;
  return FolderFetchAdditionalDataPtr(std::move(data));
}

namespace fmt {

// "name: Finder, pid:  42" (the identifier follows a blank of its own), "name: tarnel, pid: --".
std::string log(const FolderFetchInitiatorProcess& initiator);
// "initiatorProcess: <the initiator's text>, shouldPrefetch: 1".
std::string log(const FolderFetchAdditionalData& data);

}  // namespace fmt

}  // namespace kiv
