#!/bin/sh
# Sets everything up and runs every test: installs the Debian packages,
# configures, builds and runs the whole suite through ctest.
set -eu
cd "$(dirname "$0")/.."

sh scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
ctest --test-dir build --output-on-failure -j "$(nproc)"
