#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, and only those that are missing.
set -euo pipefail

packages=(
  g++ clang lld cmake ninja-build ccache pkg-config git python3
  thrift-compiler libthrift-dev python3-thrift
  libboost-dev libboost-thread-dev libboost-log-dev libboost-serialization-dev
  libboost-program-options-dev libboost-filesystem-dev libboost-system-dev
  libboost-date-time-dev libboost-chrono-dev libboost-regex-dev
  libsqlite3-dev sqlite3 libmsgsl-dev libgtest-dev libgmock-dev libbenchmark-dev
  libicu-dev libplist-dev libplist++-dev libxml2-dev zlib1g-dev nlohmann-json3-dev
  libssl-dev libzip-dev fuse3 libfuse3-dev libcurl4-openssl-dev
  python3-openssl
)

. "$(dirname "$0")/aptinstall.sh"
missing_packages "${packages[@]}"
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing missing packages: ${missing[*]}"
apt_install -- "${missing[@]}"
