#!/usr/bin/env bash
# Builds the property-list fuzz target with clang, libFuzzer and the
# sanitizers, and runs it from the seed corpus for a bounded time or number
# of runs:
#
#   fuzz/run.sh [-time SECONDS] [-runs N] [-jobs N] [LIBFUZZER-OPTION ...]
#
# Defaults: 300 seconds, no run limit, one job. The working corpus grows in
# fuzz/corpus-run/ (not kept in git; the seeds in fuzz/seeds/ are, made by
# fuzz/make_seeds.py); crashes, timeouts and out-of-memory inputs land in
# build/fuzz/artifacts/ as crash-*, timeout-*, oom-*. Reproduce one with:
#   build/fuzz/fuzz/property_list_fuzzer build/fuzz/artifacts/crash-...
# With -jobs N each job logs to build/fuzz/fuzz-<job>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
# clang's C++ driver, libFuzzer and the sanitizer runtimes (libclang-rt-14-dev).
ensure_packages "${BUILD_PACKAGES[@]}" clang libclang-rt-14-dev

time_limit=300
runs=-1
jobs=1
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    -time) time_limit="$2"; shift 2 ;;
    -runs) runs="$2"; shift 2 ;;
    -jobs) jobs="$2"; shift 2 ;;
    *) extra+=("$1"); shift ;;
  esac
done

root="$PWD"
build="$root/build/fuzz"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DPACKAGE_COPY_FUZZ=ON -DPACKAGE_COPY_TESTS=OFF -DPACKAGE_COPY_BENCH=OFF >/dev/null
cmake --build "$build" --target property_list_fuzzer -j"$(nproc)" >/dev/null
fuzzer="$build/fuzz/property_list_fuzzer"

mkdir -p fuzz/corpus-run "$build/artifacts"

# Limits: an input up to 64 KiB (real Info.plists are a few KiB; the
# layer's own size limit is tested by the unit tests), 10 s per input,
# 2 GiB of memory in all and 256 MiB in one allocation.
options=(-max_len=65536 -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=256
         -max_total_time="$time_limit" -runs="$runs" -dict="$root/fuzz/plist.dict"
         -artifact_prefix="$build/artifacts/" -print_final_stats=1)
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
if [ "$jobs" -gt 1 ]; then
  # Parallel jobs share the corpus; each logs to fuzz-N.log in the build
  # directory.
  options+=(-jobs="$jobs" -workers="$jobs")
fi
cd "$build"
exec "$fuzzer" "${options[@]}" "${extra[@]}" "$root/fuzz/corpus-run" "$root/fuzz/seeds"
