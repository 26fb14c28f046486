// The drive's benchmarks through the mount, run by `kiv-mainjob --bench`: the first read of a
// large file not yet local against a raw copy of it from cloud/, a re-read against reading the
// materialized copy itself, and `ls -l` of a large folder against the same listing of a plain one.
#pragma once

#include <ostream>
#include <string>

#include "testing/e2e/mainjob.h"

namespace kiv::e2e {

// `mounted`: whether kivfpd mounts (else `why` says why not, and nothing is measured).
int runDriveBench(const MainJobOptions& options, std::ostream& out, bool mounted, const std::string& why);

}  // namespace kiv::e2e
