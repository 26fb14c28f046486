// The engine's exit status for the failure that ended a run: one fixed TarnelExitCode per
// exception type, shared with the sync application that launches the engine.
#pragma once

namespace kiv {

// Status of a failure the table does not name (TarnelExitCode leaves it unnamed).
inline constexpr int kUnmappedFailureExitStatus = 1;

// Call only inside a catch block. Writes one error record with the diagnostic information of
// the exception in flight and returns its status; a failure of no row of the table also gets
// the JSON report on standard error and kUnmappedFailureExitStatus. Never 0, never throws.
int exitStatusForCurrentException() noexcept;

}  // namespace kiv
