#!/usr/bin/env bash
# Builds package_copy and runs every test: ./scripts/test.sh [preset]
# The preset is one of default (the default), debug, asan, or werror (build
# only, every warning an error).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --workflow --preset "${1:-default}"
