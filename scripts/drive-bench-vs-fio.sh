#!/usr/bin/env bash
# `vantu drive bench throughput` at 1 MiB against fio (io_uring, O_DIRECT, 1 MiB, queue depth 32)
# in the same run on the same target: first a loop device over an ext4 image (needs root), then a
# test file beside a fio file of the same size in the same directory. Prints both figures and the
# ratio bench / fio for writes and reads; beside the write ratio, for context, fio writes that are
# synced as well (the engine acknowledges a write only once it is durable; plain fio never syncs).
#
#   scripts/drive-bench-vs-fio.sh [path/to/vantu]
#   ITERATIONS=64 THREADS=32 REPEAT=3 DIR=/tmp scripts/drive-bench-vs-fio.sh
#   BASELINE=path/to/older/vantu scripts/drive-bench-vs-fio.sh   # before/after in the same run
#
# ITERATIONS is per thread (the bench's own default is 1000, i.e. 32 GiB per phase at 32 threads);
# each pair runs REPEAT times, bench and fio in turning order, and the medians are compared, so that a
# busy machine weighs on both sides alike. DIR must be on a file system that takes O_DIRECT (ext4,
# not tmpfs).
set -euo pipefail

VANTU=${1:-build/release/server/vantu}
BASELINE=${BASELINE:-}
ITERATIONS=${ITERATIONS:-64}
THREADS=${THREADS:-32}
REPEAT=${REPEAT:-3}
BASE=${DIR:-/tmp}
BS=1048576

command -v fio >/dev/null || { echo "fio is not installed (apt-get install fio)" >&2; exit 1; }
[ -x "$VANTU" ] || { echo "no vantu binary at $VANTU" >&2; exit 1; }
[ -z "$BASELINE" ] || [ -x "$BASELINE" ] || { echo "no baseline vantu binary at $BASELINE" >&2; exit 1; }

WORK=$(mktemp -d "$BASE/vantu-bench-fio.XXXXXX")
LOOP=""
cleanup() {
  if [ -n "$LOOP" ]; then losetup -d "$LOOP" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# MB/s (10^6 bytes per second) of one fio job; extra fio options after the size.
fio_mbps() {
  local rw=$1 target=$2 size=$3
  shift 3
  fio --name=ref --filename="$target" --ioengine=io_uring --direct=1 --bs=1M --iodepth=32 --rw="$rw" \
    --size="$size" "$@" --output-format=json 2>/dev/null |
    python3 -c 'import json,sys; j=json.load(sys.stdin)["jobs"][0]; k=sys.argv[1]; print("%.2f" % (j[k]["bw_bytes"]/1e6))' \
      "$([ "$rw" = write ] && echo write || echo read)"
}

# "write read" MB/s of the bench's 1 MiB line; BIN is the binary (default $VANTU).
bench_mbps() {
  "${BIN:-$VANTU}" drive bench throughput "$@" --block-size $BS --data-sizes $BS --threads "$THREADS" \
    --iterations "$ITERATIONS" 2>/dev/null |
    awk '/^  Write:/ {w=$2} /^  Read:/ {r=$2} END {print w, r}'
}

median() { python3 -c 'import statistics,sys; print("%.2f" % statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }

# Runs the bench with "$@" (and the baseline binary, when given) and fio on $FIO_TARGET REPEAT
# times, in turning order; sets BW BR FW FR FS (and OW OR for the baseline) to the medians.
measure() {
  local bw=() br=() fw=() fr=() fs=() fd=() ow=() or=() w r round
  for round in $(seq "$REPEAT"); do
    # The run right after another one's writes pays for the device flushing them (a loop device's
    # image is written back by the host), so the order turns each round: bench, baseline, fio;
    # then baseline, bench, fio; then fio first.
    local order
    case $((round % 3)) in
      1) order="bench baseline fio" ;;
      2) order="baseline bench fio" ;;
      0) order="fio bench baseline" ;;
    esac
    for step in $order; do
      case $step in
        bench)
          read -r w r < <(bench_mbps "$@")
          bw+=("$w")
          br+=("$r")
          ;;
        baseline)
          [ -n "$BASELINE" ] || continue
          read -r w r < <(BIN=$BASELINE bench_mbps "$@")
          ow+=("$w")
          or+=("$r")
          ;;
        fio)
          # The bench makes its test file anew each run; so does fio.
          if [ -n "${FIO_FRESH_SIZE:-}" ]; then
            rm -f "$FIO_TARGET"
            truncate -s "$FIO_FRESH_SIZE" "$FIO_TARGET"
          fi
          fw+=("$(fio_mbps write "$FIO_TARGET" "$BYTES")")
          fs+=("$(fio_mbps write "$FIO_TARGET" "$BYTES" --fdatasync=8)")
          fd+=("$(fio_mbps write "$FIO_TARGET" "$BYTES" --sync=dsync)")
          fr+=("$(fio_mbps read "$FIO_TARGET" "$BYTES")")
          ;;
      esac
    done
  done
  BW=$(median "${bw[@]}")
  BR=$(median "${br[@]}")
  FW=$(median "${fw[@]}")
  FR=$(median "${fr[@]}")
  FS=$(median "${fs[@]}")
  FD=$(median "${fd[@]}")
  echo "  runs: bench write ${bw[*]}; fio write ${fw[*]}; fio write+fdatasync ${fs[*]}; fio write dsync ${fd[*]}; bench read ${br[*]}; fio read ${fr[*]}"
  if [ -n "$BASELINE" ]; then
    OW=$(median "${ow[@]}")
    OR=$(median "${or[@]}")
    echo "  runs: baseline write ${ow[*]}; baseline read ${or[*]}"
  fi
}

ratio() { python3 -c 'import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print("%.3f" % (a/b if b else float("nan")))' "$1" "$2"; }

report() {
  local what=$1 bw=$2 br=$3 fw=$4 fr=$5
  printf '%s\n' "$what"
  printf '  write: bench %10s MB/s   fio %10s MB/s   ratio %s\n' "$bw" "$fw" "$(ratio "$bw" "$fw")"
  printf '  read:  bench %10s MB/s   fio %10s MB/s   ratio %s\n' "$br" "$fr" "$(ratio "$br" "$fr")"
  # The engine acknowledges a write only once a grouped fdatasync covered it; fio above never
  # syncs, so the write ratio above prices durability too. For context, fio with syncs: one
  # fdatasync per 8 writes, and --sync=dsync, where each write is durable when it completes, as
  # each of the engine's acknowledged writes is (the engine shares one fdatasync among the writes
  # a writer thread completed, fio syncs each).
  printf '  write: bench %10s MB/s   fio --fdatasync=8 %10s MB/s   ratio %s (context)\n' "$bw" "$FS" "$(ratio "$bw" "$FS")"
  printf '  write: bench %10s MB/s   fio --sync=dsync  %10s MB/s   ratio %s (context: same durability)\n' "$bw" "$FD" "$(ratio "$bw" "$FD")"
  if [ -n "$BASELINE" ]; then
    printf '  write: baseline %7s MB/s   fio %10s MB/s   ratio %s; --fdatasync=8 ratio %s\n' "$OW" "$fw" "$(ratio "$OW" "$fw")" "$(ratio "$OW" "$FS")"
    printf '  read:  baseline %7s MB/s   fio %10s MB/s   ratio %s\n' "$OR" "$fr" "$(ratio "$OR" "$fr")"
  fi
}

OPS=$((THREADS * ITERATIONS))
BYTES=$((OPS * BS))
echo "settings: $THREADS threads x $ITERATIONS iterations of 1 MiB ($((BYTES >> 20)) MiB per phase), $REPEAT runs each"

# 1. A loop device over an ext4 image. Written through once first, so that neither side pays the
#    image's first-write allocation.
if [ "$(id -u)" = 0 ] && [ -e /dev/loop-control ]; then
  IMAGE="$WORK/loop.img"
  # The set holds the write phase, the mixed phase's new blocks and its metadata.
  truncate -s $((BYTES * 2 + (256 << 20))) "$IMAGE"
  LOOP=$(flock /tmp/vantu-test-losetup.lock losetup --find --show --direct-io=on "$IMAGE")
  fio --name=fill --filename="$LOOP" --ioengine=io_uring --direct=1 --bs=1M --iodepth=32 --rw=write \
    --output-format=terse >/dev/null 2>&1
  FIO_TARGET=$LOOP
  measure --devices "$LOOP"
  report "loop device $LOOP over ext4 ($IMAGE)" "$BW" "$BR" "$FW" "$FR"
  losetup -d "$LOOP"
  LOOP=""
  rm -f "$IMAGE"
else
  echo "loop device: skipped (needs root and /dev/loop-control)"
fi

# 2. A test file beside a fio file of the same size in the same directory.
FILES="$WORK/files"
mkdir -p "$FILES"
# The bench's test-file size for one drive: ceil(floor(T*I*3/2)/1) * (B + 4608) + 32 MiB.
FSIZE=$(((OPS * 3 / 2) * (BS + 4608) + 33554432))
FIO_TARGET="$FILES/fio.dat"
FIO_FRESH_SIZE=$FSIZE
measure --dir "$FILES" --num-drives 1
report "test file in $FILES ($FSIZE bytes each)" "$BW" "$BR" "$FW" "$FR"
