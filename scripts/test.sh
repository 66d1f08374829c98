#!/usr/bin/env bash
# Installs what is needed, builds a release and an ASan+UBSan build, runs every test in both, then
# runs each libFuzzer target for a bounded time. Exits non-zero on the first failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"
jobs=$(nproc)

build() {  # build <dir> <cmake args...>
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== release build"
build "$root/build/release" -DCMAKE_BUILD_TYPE=Release
(cd "$root/build/release" && ctest --output-on-failure -j "$jobs" --timeout 600)

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
build "$root/build/asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTU_SANITIZE=ON -DVANTU_BENCH=OFF
(cd "$root/build/asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$jobs" --timeout 900 -LE no-sanitize)

echo "== fuzz targets (clang, bounded time)"
cmake -S "$root" -B "$root/build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTU_FUZZ=ON -DVANTU_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
cmake --build "$root/build/fuzz" -j "$jobs" --target vantu_fuzzers
fuzz_seconds=${VANTU_FUZZ_SECONDS:-20}
for f in $(find "$root/build/fuzz" -maxdepth 4 -type f -name 'fuzz_*' -perm -u+x | sort); do
  echo "-- $(basename "$f") for ${fuzz_seconds}s"
  corpus=$(mktemp -d)
  "$f" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" 2>"$corpus.log" || {
    tail -50 "$corpus.log"; echo "fuzz target $(basename "$f") failed"; exit 1; }
  rm -rf "$corpus" "$corpus.log"
done
echo "All test stages passed."
