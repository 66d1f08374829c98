#!/usr/bin/env bash
# Compares the TCP data path with Redis on this machine, in one run: a vantu server (memory store,
# then file store) and a Redis server on loopback, `vantu bench --tcp` against `redis-benchmark`
# at 4 KiB, 64 KiB and 1 MiB, then one-thread 4 KiB latency. Prints a table with the ratios, and
# the client engine's per-operation path (`vantu bench --engine-op`) against the direct one at 4 KiB.
#
# Redis is only the reference: redis-server and redis-tools are installed from Debian when
# missing; nothing of vantu uses them.
#
# Settings (environment):
#   VANTU_BIN      the vantu program              (default: build/release/server/vantu)
#   THREADS        client threads / connections   (default: 16)
#   VANTU_PORT     vantu data port                (default: 19900; the admin API takes the next)
#   REDIS_PORT     Redis port                     (default: 16379)
#   FILE_DIR       directory of the file-mode shard files (default: /dev/shm, tmpfs)
#   FILE_COUNT     file-mode shard files, 8 GiB in all (default: one per CPU, at least 4)
#   SCALE          multiplies every operation count (default: 1)
#   SKIP_FILE=1    leaves out the file-mode row
#   REDIS_IO_THREADS  redis-server --io-threads (default: 4; its I/O threads spin, so on a machine
#                  that is busy with other work Redis falls far behind: say so beside the figures)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
VANTU_BIN=${VANTU_BIN:-$root/build/release/server/vantu}
THREADS=${THREADS:-16}
VANTU_PORT=${VANTU_PORT:-19900}
REDIS_PORT=${REDIS_PORT:-16379}
FILE_DIR=${FILE_DIR:-/dev/shm}
# Writes into one file take its inode lock in turn: several files, as with several drives, one per
# CPU (at least four) so that the session threads seldom queue on one; 8 GiB in all.
FILE_COUNT=${FILE_COUNT:-$(($(nproc) < 4 ? 4 : $(nproc)))}
SCALE=${SCALE:-1}
SKIP_FILE=${SKIP_FILE:-0}
REDIS_IO_THREADS=${REDIS_IO_THREADS:-4}

if [[ ! -x $VANTU_BIN ]]; then
  echo "vantu program not found at $VANTU_BIN (build it: ninja -C build/release vantu, or set VANTU_BIN)" >&2
  exit 1
fi
if ! command -v redis-server >/dev/null || ! command -v redis-benchmark >/dev/null; then
  echo "installing redis-server and redis-tools (benchmark reference only)" >&2
  if [[ $(id -u) -eq 0 ]]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends redis-server redis-tools >&2
  else
    sudo DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends redis-server redis-tools >&2
  fi
fi

work=$(mktemp -d /tmp/vantu-compare-redis.XXXXXX)
vantu_pid=""
redis_pid=""
cleanup() {
  [[ -n $vantu_pid ]] && kill "$vantu_pid" 2>/dev/null && wait "$vantu_pid" 2>/dev/null || true
  [[ -n $redis_pid ]] && kill "$redis_pid" 2>/dev/null && wait "$redis_pid" 2>/dev/null || true
  rm -f "$FILE_DIR"/vantu-compare-redis-$$-*.dat
  rm -rf "$work"
}
trap cleanup EXIT

VANTU_AUTH_KEY=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
export VANTU_AUTH_KEY

port_free() {
  if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then
    echo "127.0.0.1:$1 is already in use (set VANTU_PORT / REDIS_PORT)" >&2
    exit 1
  fi
}

wait_port() {  # port [tries of 50 ms]
  local port=$1
  for _ in $(seq 1 "${2:-200}"); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on 127.0.0.1:$port" >&2
  return 1
}

start_vantu() {  # $1 = memory | file
  port_free "$VANTU_PORT"
  local cfg=$work/vantu-$1.yaml
  {
    echo "network:"
    echo "  address: \"127.0.0.1:$VANTU_PORT\""
    echo "storage:"
    echo "  mode: $1"
    if [[ $1 == memory ]]; then
      echo "  max_size: 8 GiB"
    else
      echo "  block_size: 1 MiB"
      echo "  drives:"
      for ((f = 0; f < FILE_COUNT; f++)); do
        echo "    - media: $FILE_DIR/vantu-compare-redis-$$-$f.dat"
        echo "      max_size: $((8192 / FILE_COUNT)) MiB"
      done
    fi
    echo "logging:"
    echo "  level: warn"
    echo "  format: text"
  } >"$cfg"
  "$VANTU_BIN" start --config "$cfg" --log-file none --metrics-history-path none >"$work/vantu-$1.log" 2>&1 &
  vantu_pid=$!
  # New shard files on a disk file system take seconds to create and flush (3 s on /tmp here).
  if [[ $1 == file ]]; then wait_port "$VANTU_PORT" 1200; else wait_port "$VANTU_PORT"; fi
}

# The server's peak resident memory so far, in MiB: the store holds a byte budget, and what the
# allocator keeps beside the values shows here.
peak_rss_mib() { awk '/^VmHWM:/ { printf "%.0f", $2 / 1024 }' "/proc/$vantu_pid/status" 2>/dev/null || echo "?"; }

stop_vantu() {
  kill "$vantu_pid" 2>/dev/null || true
  wait "$vantu_pid" 2>/dev/null || true
  vantu_pid=""
  rm -f "$FILE_DIR"/vantu-compare-redis-$$-*.dat
}

# vantu bench --tcp; prints "write_ops read_ops write_p50_us read_p50_us" (aggregate ops/s: the
# per-thread IOPS times the threads, which is how the bench's aggregate throughput is computed).
vantu_bench() {  # threads size iterations
  local out=$work/bench.out
  "$VANTU_BIN" bench --tcp --servers "127.0.0.1:$VANTU_PORT" -t "$1" --block-size "$2" --iterations "$3" \
    --warmup 10 --drop >"$out" 2>&1 || { cat "$out" >&2; return 1; }
  bench_figures "$1" "$out"
}

# The figures of one bench output, printed as vantu_bench describes them.
bench_figures() {  # threads output-file
  awk -v t="$1" '
    /^WRITE Results/ { sec = "w"; next } /^READ Results/ { sec = "r"; next } /Results/ { sec = "" }
    sec != "" && /P50:/ { p50[sec] = $2 }
    sec != "" && /IOPS/ { iops[sec] = $1 }
    END { printf "%.0f %.0f %.1f %.1f\n", iops["w"] * t, iops["r"] * t, p50["w"], p50["r"] }' "$2"
}

# vantu bench --tcp --engine-op: a write-only run, then a read-only run of the same keys; prints
# "write_ops read_ops write_p50_us read_p50_us" as vantu_bench does. Every call uses one client id:
# each writes its keys before it reads them, so a later call may overwrite an earlier one's.
vantu_engine_op() {  # threads size iterations connections
  local out=$work/engine.out phase
  : >"$out"
  for phase in --write-only --read-only; do
    "$VANTU_BIN" bench --tcp --engine-op "$phase" --client-id 1 --servers "127.0.0.1:$VANTU_PORT" -t "$1" \
      --block-size "$2" --iterations "$3" --warmup 10 --connections "$4" >>"$out" 2>&1 || { cat "$out" >&2; return 1; }
  done
  bench_figures "$1" "$out"
}

# redis-benchmark SET and GET; prints "set_rps get_rps set_p50_us get_p50_us".
redis_bench() {  # clients size requests keyspace threads
  redis-benchmark -h 127.0.0.1 -p "$REDIS_PORT" -t set,get -c "$1" --threads "$5" -d "$2" -n "$3" -r "$4" --csv \
    2>/dev/null | tr -d '"' | awk -F, '
      $1 == "SET" { s = $2; sp = $5 * 1000 } $1 == "GET" { g = $2; gp = $5 * 1000 }
      END { printf "%.0f %.0f %.1f %.1f\n", s, g, sp, gp }'
}

fmt_rate() {  # ops/s size -> "12.7k ops/s" or "4.12 GB/s" at 1 MiB
  if (($2 >= 1048576)); then
    awk -v o="$1" -v s="$2" 'BEGIN { printf "%.2f GB/s", o * s / 1e9 }'
  else
    awk -v o="$1" 'BEGIN { printf "%.1fk ops/s", o / 1000 }'
  fi
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

port_free "$REDIS_PORT"
redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --io-threads "$REDIS_IO_THREADS" --save "" --appendonly no \
  --protected-mode yes --daemonize no >"$work/redis.log" 2>&1 &
redis_pid=$!
wait_port "$REDIS_PORT"

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
start_vantu memory

sizes=(4096 65536 1048576)
names=("4 KiB" "64 KiB" "1 MiB")
v_iter=($((2000 * SCALE)) $((1000 * SCALE)) $((100 * SCALE)))
r_req=($((100000 * SCALE)) $((50000 * SCALE)) $((5000 * SCALE)))
r_keys=(100000 10000 1000)

rows=()
for i in 0 1 2; do
  read -r vw vr _ _ < <(vantu_bench "$THREADS" "${sizes[$i]}" "${v_iter[$i]}")
  if ((i == 0)); then dw4=$vw dr4=$vr; fi
  read -r rs rg _ _ < <(redis_bench "$THREADS" "${sizes[$i]}" "${r_req[$i]}" "${r_keys[$i]}" 4)
  redis-cli -p "$REDIS_PORT" flushall >/dev/null
  rows+=("| ${names[$i]} | $(fmt_rate "$vw" "${sizes[$i]}") | $(fmt_rate "$rs" "${sizes[$i]}") | $(ratio "$vw" "$rs") \
| $(fmt_rate "$vr" "${sizes[$i]}") | $(fmt_rate "$rg" "${sizes[$i]}") | $(ratio "$vr" "$rg") |")
done

read -r _ _ vpw vpr < <(vantu_bench 1 4096 $((5000 * SCALE)))
read -r _ _ rps rpg < <(redis_bench 1 4096 $((20000 * SCALE)) 10000 1)
redis-cli -p "$REDIS_PORT" flushall >/dev/null
memory_peak=$(peak_rss_mib)
# The engine spreads its operations over its pool's connections in turn (8 by default); one
# connection is the A/B reference. These runs keep their keys, so they come after the RSS reading.
read -r ew er _ _ < <(vantu_engine_op "$THREADS" 4096 $((2000 * SCALE)) 8)
read -r ew1 er1 _ _ < <(vantu_engine_op "$THREADS" 4096 $((2000 * SCALE)) 1)
read -r _ _ epw epr < <(vantu_engine_op 1 4096 $((5000 * SCALE)) 8)
read -r _ _ epw1 epr1 < <(vantu_engine_op 1 4096 $((5000 * SCALE)) 1)
stop_vantu

file_row=""
if [[ $SKIP_FILE != 1 ]]; then
  start_vantu memory
  read -r mw _ _ _ < <(vantu_bench "$THREADS" 1048576 $((100 * SCALE)))
  stop_vantu
  start_vantu file
  read -r fw fr _ _ < <(vantu_bench "$THREADS" 1048576 $((100 * SCALE)))
  stop_vantu
  file_row="File mode ($FILE_COUNT files in $FILE_DIR), 1 MiB, $THREADS threads: write $(fmt_rate "$fw" 1048576), read $(fmt_rate "$fr" 1048576); \
memory mode write in the same run $(fmt_rate "$mw" 1048576); ratio $(ratio "$fw" "$mw")"
fi
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo "Memory mode, $THREADS threads (redis-server --io-threads $REDIS_IO_THREADS, redis-benchmark -c $THREADS --threads 4)"
echo
echo "| value | vantu write | Redis SET | ratio | vantu read | Redis GET | ratio |"
echo "|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
echo
echo "One thread, 4 KiB, p50: vantu put ${vpw} µs, get ${vpr} µs; Redis SET ${rps} µs, GET ${rpg} µs (redis-benchmark -c 1)"
echo "vantu server peak RSS over the memory-mode rows: $memory_peak MiB (each bench run deletes its keys)"
echo "Engine per-op path, 4 KiB, $THREADS threads: write $(fmt_rate "$ew" 4096) ($(ratio "$ew" "$dw4") of direct), \
read $(fmt_rate "$er" 4096) ($(ratio "$er" "$dr4")); with --connections 1: write $(fmt_rate "$ew1" 4096) \
($(ratio "$ew1" "$dw4")), read $(fmt_rate "$er1" 4096) ($(ratio "$er1" "$dr4"))"
echo "Engine per-op path, 4 KiB, one thread, p50: put ${epw} µs, get ${epr} µs; with --connections 1: put ${epw1} µs, \
get ${epr1} µs (direct: put ${vpw} µs, get ${vpr} µs)"
[[ -n $file_row ]] && echo "$file_row"
echo "Load average before: $load_before, after: $load_after ($(nproc) CPUs)"
