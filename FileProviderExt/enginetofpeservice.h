// The extension's server of the sync application's answers (SyncToShell on "EngineToFpe"): each
// call is answered at once and handed to the delegate on the global queue. Within the extension
// "engine" names the main sync application.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "SyncToShell.h"

namespace kiv::extension {

class ThriftService;

// Calls arrive on threads of the global queue, possibly at once and in another order than sent.
class EngineToFpeDelegate {
 public:
  virtual ~EngineToFpeDelegate() = default;
  virtual void returnSearch(int32_t requestId, const ResolvedSearchResults& searchResults) = 0;
  virtual void returnEnsureItemExistsForSearch(int64_t requestId, int32_t code) = 0;
  virtual void returnThumbnail(const std::string& requestID, const FileInfo& itemID, int64_t size,
                               const ThumbnailResponse& thumbnail) = 0;
};

// With the delegate gone, each call logs "Ignoring <call>" and is lost; the sync application has
// its reply already.
class EngineToFpeServiceHandler : public SyncToShellIf,
                                  public std::enable_shared_from_this<EngineToFpeServiceHandler> {
 public:
  explicit EngineToFpeServiceHandler(std::weak_ptr<EngineToFpeDelegate> delegate);

  void returnSearch(const int32_t requestId, const ResolvedSearchResults& searchResults) override;
  void returnEnsureItemExistsForSearch(const int64_t requestId, const int32_t code) override;
  void returnThumbnail(const std::string& requestID, const FileInfo& itemID, const int64_t size,
                       const ThumbnailResponse& thumbnail) override;

 private:
  void notifyDelegate(const char* operation, std::function<void(EngineToFpeDelegate&)> execute);

  const std::weak_ptr<EngineToFpeDelegate> delegate_;
};

class EngineToFpeService {
 public:
  // The running server, or nullptr when it does not start (its cause logged).
  static std::unique_ptr<EngineToFpeService> start(std::weak_ptr<EngineToFpeDelegate> delegate,
                                                   const std::string& domainDisplayName);
  // stop().
  ~EngineToFpeService();
  void stop();

 private:
  explicit EngineToFpeService(std::shared_ptr<ThriftService> service);
  std::shared_ptr<ThriftService> service_;
};

}  // namespace kiv::extension
