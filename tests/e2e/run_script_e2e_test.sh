#!/usr/bin/env bash
# The README's `bash scripts/run.sh` where it ran before: its build (scripts/build-deliverables.sh)
# of a tree that is current finds nothing to do, the next build neither, and neither does a build
# after CMake configured the tree once more with nothing changed. Each build that does any work
# (CMake run again, anything compiled, linked or generated) fails the test and shows what it did.
#
# Usage: run_script_e2e_test.sh <source dir> <build tree>. The tree is the one this test belongs
# to, built before its tests run like every tree (CTest runs this test alone: it builds in it).
set -uo pipefail
src=$1
tree=$2
failed=0

# no_work <what>: one build of the deliverables; ninja's glob check runs every time and is all
# that a build with nothing to do may print besides ninja's own two lines.
no_work() {
  local out rc=0 extra
  out=$("$src/scripts/build-deliverables.sh" "$tree" 2>&1) || rc=$?
  extra=$(grep -v -e '^ninja: Entering directory' -e '^\[0/[0-9]*\] Re-checking globbed directories\.\.\.$' \
    -e '^ninja: no work to do\.$' <<<"$out")
  if [ $rc -ne 0 ] || [ -n "$extra" ] || ! grep -q '^ninja: no work to do\.$' <<<"$out"; then
    echo "FAIL: $1 did work (exit status $rc); it printed:"
    printf '%s\n' "$out" | sed 's/^/    /'
    failed=1
    return
  fi
  echo "ok: $1 found nothing to do"
}

no_work "the first build of the current tree"
no_work "the second build"
if out=$(cmake -S "$src" -B "$tree" 2>&1); then
  no_work "the build after configuring the tree again"
else
  echo "FAIL: configuring the tree again failed:"
  printf '%s\n' "$out" | sed 's/^/    /'
  failed=1
fi
exit $failed
