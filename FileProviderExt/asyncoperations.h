// The registry of create and modify requests that wait for the engine's completion report: found
// by the item's inode id when the engine knows it, or by the framework's temporary system id.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "FileProviderExt/fpelog.h"
#include "fpenodemetadata_types.h"
#include "platform/dispatch/queue.h"

namespace kiv::extension {

// `Info` is the record of one waiting operation; its `progress` (a pointer) answers
// setCompletedUnitCount(int64_t). Every operation runs on queue(): callers wrap each call in a
// synchronous dispatch onto it. The registry never calls a completion handler or a progress
// observer's code beyond the unit count: callers take a record out and complete it outside.
template <class Info>
class AsyncOperationRegistry {
 public:
  static constexpr const char* kQueueLabel = "com.kiv.desktop.async_operations";

  AsyncOperationRegistry() : queue_(kp::dispatch::Queue::serial(kQueueLabel)) {}
  AsyncOperationRegistry(const AsyncOperationRegistry&) = delete;
  AsyncOperationRegistry& operator=(const AsyncOperationRegistry&) = delete;

  kp::dispatch::Queue& queue() { return *queue_; }

  // A key already present is replaced; the record it held is given back, for the caller to answer.
  std::optional<Info> addOperation(std::uint64_t inodeId, Info info) {
    return put(inodeIdsToOperations_, inodeId, std::move(info));
  }
  std::optional<Info> addOperation(const std::string& systemId, Info info) {
    return put(systemIdsToOperations_, systemId, std::move(info));
  }

  // The inode id first, then the system id; an item waiting under neither is logged.
  void updateOperationProgress(const UploadProgressNodeMetadata& nodeMetadata, std::int64_t progress) {
    const auto inodeId = static_cast<std::uint64_t>(nodeMetadata.inodeId);
    if (auto it = inodeIdsToOperations_.find(inodeId); it != inodeIdsToOperations_.end()) {
      setProgress(it->second, progress);
      return;
    }
    if (nodeMetadata.__isset.systemId) {
      if (auto it = systemIdsToOperations_.find(nodeMetadata.systemId); it != systemIdsToOperations_.end()) {
        setProgress(it->second, progress);
        return;
      }
    }
    KIVFP_LOG_ERROR << "updateOperationProgress(): Unknown inode ID " << inodeId << " (" << inodeKeys()
                    << ") or system ID " << (nodeMetadata.__isset.systemId ? nodeMetadata.systemId : "")
                    << " (" << systemKeys() << ")";
  }

  std::optional<Info> removeOperation(std::uint64_t inodeId) {
    if (auto info = take(inodeIdsToOperations_, inodeId)) {
      return info;
    }
    KIVFP_LOG_ERROR << "removeOperation(): Unknown inode ID " << inodeId << " (" << inodeKeys() << ")";
    return std::nullopt;
  }

  std::optional<Info> removeOperation(const std::string& systemId) {
    if (auto info = take(systemIdsToOperations_, systemId)) {
      return info;
    }
    KIVFP_LOG_ERROR << "removeOperation(): Unknown system ID " << systemId << " (" << systemKeys() << ")";
    return std::nullopt;
  }

  // Under the inode id, else under the system id when one is given.
  std::optional<Info> removeOperation(std::uint64_t inodeId, const std::optional<std::string>& systemId) {
    if (auto info = take(inodeIdsToOperations_, inodeId)) {
      return info;
    }
    if (systemId) {
      if (auto info = take(systemIdsToOperations_, *systemId)) {
        return info;
      }
    }
    KIVFP_LOG_ERROR << "removeOperation(): Unknown inode ID " << inodeId << " (" << inodeKeys()
                    << ") or system ID " << systemId.value_or("") << " (" << systemKeys() << ")";
    return std::nullopt;
  }

  bool isEmpty() const { return inodeIdsToOperations_.empty() && systemIdsToOperations_.empty(); }

  // Those keyed by inode id first, then those keyed by system id; both maps end empty.
  std::vector<Info> removeAllOperations() {
    std::vector<Info> all;
    all.reserve(inodeIdsToOperations_.size() + systemIdsToOperations_.size());
    for (auto& [key, info] : inodeIdsToOperations_) {
      all.push_back(std::move(info));
    }
    for (auto& [key, info] : systemIdsToOperations_) {
      all.push_back(std::move(info));
    }
    inodeIdsToOperations_.clear();
    systemIdsToOperations_.clear();
    return all;
  }

 private:
  template <class Map, class Key>
  static std::optional<Info> put(Map& map, const Key& key, Info info) {
    auto [it, added] = map.try_emplace(key, std::move(info));
    if (added) {
      return std::nullopt;
    }
    std::optional<Info> replaced(std::move(it->second));
    it->second = std::move(info);
    return replaced;
  }
  template <class Map, class Key>
  static std::optional<Info> take(Map& map, const Key& key) {
    auto it = map.find(key);
    if (it == map.end()) {
      return std::nullopt;
    }
    std::optional<Info> info(std::move(it->second));
    map.erase(it);
    return info;
  }
  static void setProgress(Info& info, std::int64_t progress) {
    if (info.progress) {
      info.progress->setCompletedUnitCount(progress);
    }
  }
  // The key lists as the log shows them: [1, 2] and ["a", "b"].
  std::string inodeKeys() const {
    std::ostringstream out;
    out << "[";
    const char* separator = "";
    for (const auto& entry : inodeIdsToOperations_) {
      out << separator << entry.first;
      separator = ", ";
    }
    out << "]";
    return out.str();
  }
  std::string systemKeys() const {
    std::ostringstream out;
    out << "[";
    const char* separator = "";
    for (const auto& entry : systemIdsToOperations_) {
      out << separator << '"' << entry.first << '"';
      separator = ", ";
    }
    out << "]";
    return out.str();
  }

  const std::shared_ptr<kp::dispatch::Queue> queue_;
  // On queue_ only.
  std::unordered_map<std::uint64_t, Info> inodeIdsToOperations_;
  std::unordered_map<std::string, Info> systemIdsToOperations_;
};

}  // namespace kiv::extension
