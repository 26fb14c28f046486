// The auto-updater's service to the user-facing programs: its name, the identities it admits, the
// older product's identifier and the protocol of its six methods, as both sides speak it over the
// privileged connection: the exported object that turns messages into calls on the daemon's
// service object, and the proxy through which a client sends them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/xpc/xpc.h"

namespace kiv::ipc {

inline constexpr char AUServiceMachServiceName[] = "com.kiv.desktop.autoupdater.xpc";
inline constexpr char AUServiceKivAppBundleIdentifier[] = "com.kiv.desktop";
inline constexpr char AUServiceKivUIBundleIdentifier[] = "com.kiv.desktop.ui";
inline constexpr char AUServiceKivHelperBundleIdentifier[] = "com.kiv.desktop.helper";
inline constexpr char AUServiceKivSyncBundleIdentifier[] = "com.kiv.sync";
// The maker's code-signing team, a build setting.
extern const char* const AUServiceKivTeamIdentifier;

// What a cleanup call is about; only AUCleanupTargetKivSync is acted upon.
using AUCleanupTarget = std::int64_t;
inline constexpr AUCleanupTarget AUCleanupTargetKivSync = 1;

// The most hints a cleanup call may carry, and the longest hint; a call with more is malformed.
inline constexpr std::size_t kAUMaxHints = 64;
inline constexpr std::size_t kAUMaxHintBytes = 4096;

class AUServiceProtocol {
 public:
  static constexpr char kDetectCleanup[] = "detectCleanupForTarget:hints:reply:";
  static constexpr char kPerformCleanup[] = "performCleanupForTarget:hints:reply:";
  static constexpr char kUpdateOnQuit[] = "updateOnQuitWithReply:";
  static constexpr char kClearUpdateInfo[] = "clearUpdateInfoWithReply:";
  static constexpr char kExpectSilentUpdate[] = "expectSilentUpdateWithReply:";
  static constexpr char kClearIsKivUIRunning[] = "clearIsKivUIRunningWithReply:";

  using DetectionReply = std::function<void(std::vector<std::string> appBundlePaths, bool userDataPresent)>;
  using CleanupReply = std::function<void(bool succeeded, std::int64_t itemsRemoved)>;
  using Reply = std::function<void()>;

  static const kp::xpc::Interface& interface();

  virtual ~AUServiceProtocol() = default;
  // Each method answers at most once, from any thread.
  virtual void detectCleanupForTarget(AUCleanupTarget target, std::vector<std::string> hints,
                                      DetectionReply reply) = 0;
  virtual void performCleanupForTarget(AUCleanupTarget target, std::vector<std::string> hints,
                                       CleanupReply reply) = 0;
  virtual void updateOnQuitWithReply(Reply reply) = 0;
  virtual void clearUpdateInfoWithReply(Reply reply) = 0;
  virtual void expectSilentUpdateWithReply(Reply reply) = 0;
  virtual void clearIsKivUIRunningWithReply(Reply reply) = 0;
};

// Messages whose arguments do not fit the method (a target that is no integer, hints that are not
// an array of at most kAUMaxHints strings of at most kAUMaxHintBytes) never reach the service: the
// caller's reply is dropped, which it hears as a lost reply.
std::shared_ptr<kp::xpc::ExportedObject> exportAUService(std::shared_ptr<AUServiceProtocol> service);

// The caller's side, over a resumed connection with the protocol's remote interface. A failure of
// the connection, or a reply that does not fit the method, reaches `onError` in place of the reply;
// exactly one of the two runs, on the connection's queue.
class AUServiceProxy final : public AUServiceProtocol {
 public:
  AUServiceProxy(kp::xpc::ConnectionPtr connection, kp::xpc::Connection::ErrorHandler onError)
      : connection_(std::move(connection)), onError_(std::move(onError)) {}
  void detectCleanupForTarget(AUCleanupTarget target, std::vector<std::string> hints,
                              DetectionReply reply) override;
  void performCleanupForTarget(AUCleanupTarget target, std::vector<std::string> hints,
                               CleanupReply reply) override;
  void updateOnQuitWithReply(Reply reply) override;
  void clearUpdateInfoWithReply(Reply reply) override;
  void expectSilentUpdateWithReply(Reply reply) override;
  void clearIsKivUIRunningWithReply(Reply reply) override;

 private:
  void acknowledged(const char* selector, Reply reply);
  kp::xpc::ConnectionPtr connection_;
  kp::xpc::Connection::ErrorHandler onError_;
};

}  // namespace kiv::ipc
