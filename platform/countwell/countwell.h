// The maker's metrics library as the auto-updater uses it: metrics kept as rows of an SQLite
// database and posted in JSON batches through the caller's HTTP callback.
#pragma once

#include <cstdint>

namespace kiv::platform::countwell {

// (context, URL, body, headers as name, value, …, null) → HTTP status; 0 when nothing answered.
using HttpPostCallback = std::int32_t (*)(void* context, const char* url, const char* body,
                                          const char* const* headers);
// (context, level 0 debug … 3 error, message, function, line, file)
using LogCallback = void (*)(void* context, unsigned level, const char* message, const char* function,
                             unsigned line, const char* file);

// Ten words, as the library takes them.
struct CountwellInit {
  const char* deviceId;
  const char* applicationName;
  const char* applicationVersion;
  const char* endpointUrl;
  // An absolute path, kept under the platform root (sysPath).
  const char* databasePath;
  HttpPostCallback httpPost;
  LogCallback log;
  void* reserved[3];
};

// Records pending in the database wait for a batch; a batch is posted once this many are pending,
// and at shutdown.
inline constexpr int kBatchSize = 50;

// Opens (or makes) the database; later calls before ShutdownCountwell are ignored. Posting runs
// on a thread of the library's own, as callers expect it to block there.
void InitializeCountwell(CountwellInit init);
// Stores one metric. `keyValues` and `tags` are (key, value) pairs ended by a pair of nulls, or
// null; they are copied. `type` and `count` are kept as given. Ignored before initialisation.
void RecordMetric(const char* module, const char* name, int type, int count, const char* const* keyValues,
                  const char* const* tags);
// Posts what is pending (once), closes the database and forgets the set-up.
void ShutdownCountwell();

}  // namespace kiv::platform::countwell

namespace kp = kiv::platform;
