// The drive's benchmarks through the mount, run by `kiv-mainjob --bench`, each case against a plain
// folder in the same run, on a drive of many items (200,000 by default): the first `ls -l` of a
// large folder not listed yet, the same warm, after a pause longer than a cache of a second or two
// and after the kernel's cache of it expired; the first `find` of a large tree not listed yet, and
// warm; small files written by a shell loop until all are in cloud/; the first read of a large file
// not yet local, and its re-read; dbench; `rm`, `rmdir` and `mv` of one item on a drive of a
// thousand items and of all of them. Where rclone is installed, its mount of a local folder with
// its full cache runs the same rows. After each case kivfpd's mount says what its work cost.
#pragma once

#include <ostream>
#include <string>

#include "testing/e2e/mainjob.h"

namespace kiv::e2e {

// `mounted`: whether kivfpd mounts (else `why` says why not, and nothing is measured).
int runDriveBench(const MainJobOptions& options, std::ostream& out, bool mounted, const std::string& why);

}  // namespace kiv::e2e
