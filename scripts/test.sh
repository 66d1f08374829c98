#!/usr/bin/env bash
# Installs what is needed, builds a release and an ASan+UBSan build, checks that every library of
# the release build links with what it declares, runs every test in both, then runs each libFuzzer
# target for a bounded time. Exits non-zero on the first failure.
# Every stage prints its wall and CPU time, and a summary closes the run, so a slower stage shows in
# every log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)  # honours taskset / CPU affinity
# Tests at once (VANTU_TEST_JOBS overrides both): more than there are CPUs, since many tests spend
# part of their time waiting on a peer, a timer or a deadline. Measured on 2 CPUs: the release
# (end-to-end) tests 205 s with 2 at once, 162 s with 3, 169 s with 4; the sanitizer (unit) tests
# 192-212 s with 2, 138 s with 4. Memory is bounded separately, by the CTest resource file below.
test_jobs=${VANTU_TEST_JOBS:-$((jobs + 2))}
e2e_test_jobs=${VANTU_TEST_JOBS:-$((jobs + 1))}
run_start=$(date +%s)
summary=()
flaky=()  # tests that passed only when run again

# CPU seconds (user + system) of every finished child process of this shell so far: the children
# fields of /proc/<shell>/stat (after the command name in parentheses), in clock ticks.
clk_tck=$(getconf CLK_TCK)
child_cpu() {
  local stat
  stat=$(</proc/$$/stat)
  stat=${stat##*) }
  awk -v t="$clk_tck" '{ printf "%d", ($14 + $15) / t }' <<<"$stat"
}

cpu_min() { awk -v s="$1" 'BEGIN { printf "%.1f", s / 60 }'; }

# stage <name> <command...>: runs one stage and reports its wall time and the CPU time it used
# (on a loaded or shared machine the CPU time is the figure to compare between runs).
stage() {
  local name=$1; shift
  local t0 c0 rc=0
  t0=$(date +%s)
  c0=$(child_cpu)
  echo "== $name"
  "$@" || rc=$?
  local dt=$(( $(date +%s) - t0 ))
  local cpu=$(( $(child_cpu) - c0 ))
  local line
  line=$(printf '%-44s %4d:%02d %7s' "$name" $((dt / 60)) $((dt % 60)) "$(cpu_min "$cpu")")
  summary+=("$line")
  echo "-- $name: ${dt}s wall, ${cpu}s CPU"
  if [ $rc -ne 0 ]; then
    echo "stage failed: $name (exit $rc)"
    print_summary
    exit $rc
  fi
}

print_summary() {
  local total=$(( $(date +%s) - run_start ))
  echo "== stage wall times (m:ss) and CPU-minutes on $jobs CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '  %s\n' "${summary[@]}"
  printf '  %-44s %4d:%02d %7s\n' "total" $((total / 60)) $((total % 60)) "$(cpu_min "$(child_cpu)")"
  if [ ${#flaky[@]} -gt 0 ]; then printf '  passed only when run again: %s\n' "${flaky[@]}"; fi
}

configure() {  # configure <dir> <cmake args...>
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
}

build() {  # build <dir> [ninja targets...]
  local dir=$1; shift
  if [ $# -gt 0 ]; then
    cmake --build "$dir" -j "$jobs" --target "$@"
  else
    cmake --build "$dir" -j "$jobs"
  fi
}

# Tests that start RDMA servers over the software provider hold their pools resident (a registration
# pins its pages, as a NIC's does): each declares the memory it needs in "mem" slots of 256 MiB, and
# CTest runs no more of them at once than 70% of the memory available now holds. Without the limit a
# parallel run on a machine with more CPUs than memory per CPU had servers killed by the kernel.
mem_resources() {  # mem_resources <build dir>: writes the CTest resource file and prints its path
  local f="$1/mem-resources.json" avail_kb slots
  avail_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
  slots=$(( avail_kb * 7 / 10 / (256 * 1024) ))
  [ "$slots" -ge 24 ] || slots=24  # the largest test needs 21: with fewer it could never start
  printf '{"version": {"major": 1, "minor": 0}, "local": [{"mem": [{"id": "0", "slots": %d}]}]}\n' "$slots" >"$f"
  echo "$f"
}

# ctest_once_more <build dir> <tests at once> <ctest args...>: runs the tests; those that failed run
# once more, one at a time. The stage fails if any fails again. A test that passed only on its
# second run is named in the log and in the closing summary: on a shared machine a timing-sensitive
# case can lose a race against its neighbours, and each such name is a flaw to chase, not noise to
# hide.
ctest_once_more() {
  local dir=$1 parallel=$2; shift 2
  (cd "$dir" && ctest --output-on-failure -j "$parallel" "$@") && return 0
  local failed_log="$dir/Testing/Temporary/LastTestsFailed.log" names
  [ -s "$failed_log" ] || return 1
  names=$(cut -d: -f2- "$failed_log" | paste -sd' ')
  echo "-- failed in the parallel run, run again one at a time: $names"
  (cd "$dir" && ctest --output-on-failure -j 1 --rerun-failed "$@") || return 1
  echo "-- passed only when run again (flaky under load): $names"
  flaky+=("$names")
}

# Every static and object library links on its own against exactly the libraries it declares
# (cmake/VantuLinkCheck.cmake): one small link each, over the libraries the release build just
# built. All of them are tried, so that one run names every library at fault.
link_check() {
  cmake --build "$root/build/release" -j "$jobs" --target vantu_link_check -- -k 0
}

release_tests() {
  local resources
  resources=$(mem_resources "$root/build/release")
  ctest_once_more "$root/build/release" "$e2e_test_jobs" --timeout 600 --resource-spec-file "$resources"
}

# intercept_tls_get_addr=0: GCC 12's sanitizer runtime can misread a dynamic TLS block of a dlopen'd
# library (the verbs provider, the GPU runtimes) as carrying an old glibc header, and its leak
# check's tracer then dies with SIGSEGV at exit.
sanitizer_tests() {
  local resources
  resources=$(mem_resources "$root/build/asan")
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest_once_more "$root/build/asan" "$test_jobs" --timeout 900 -LE no-sanitize --resource-spec-file "$resources"
}

# Each libFuzzer target runs for its full bounded time; up to one target per CPU at once.
fuzz_runs() {
  local fuzz_seconds=${VANTU_FUZZ_SECONDS:-20}
  local targets=() pids=() f
  mapfile -t targets < <(find "$root/build/fuzz" -maxdepth 4 -type f -name 'fuzz_*' -perm -u+x | sort)
  [ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets built"; return 1; }
  local tmp
  tmp=$(mktemp -d)
  run_one() {
    local f=$1 name corpus
    name=$(basename "$f")
    corpus="$tmp/$name"
    mkdir -p "$corpus"
    if "$f" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" 2>"$corpus.log"; then
      echo "-- $name ran ${fuzz_seconds}s"
    else
      tail -50 "$corpus.log"; echo "fuzz target $name failed"; return 1
    fi
  }
  local failed=0 i=0
  while [ $i -lt ${#targets[@]} ]; do
    pids=()
    for f in "${targets[@]:$i:$jobs}"; do
      run_one "$f" & pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p" || failed=1; done
    i=$((i + jobs))
  done
  rm -rf "$tmp"
  return $failed
}

stage "install packages" "$root/scripts/install-deps.sh" all

stage "release: configure" configure "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DVANTU_TESTS=e2e
stage "release: build" build "$root/build/release"
stage "release: link check" link_check
stage "release: tests" release_tests

stage "ASan+UBSan: configure" configure "$root/build/asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTU_SANITIZE=ON -DVANTU_BENCH=OFF \
  -DVANTU_TESTS=unit
stage "ASan+UBSan: build" build "$root/build/asan"
stage "ASan+UBSan: tests" sanitizer_tests

stage "fuzz (clang): configure" configure "$root/build/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTU_FUZZ=ON -DVANTU_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
stage "fuzz (clang): build" build "$root/build/fuzz" vantu_fuzzers
stage "fuzz: runs (${VANTU_FUZZ_SECONDS:-20}s each)" fuzz_runs

print_summary
echo "All test stages passed."
