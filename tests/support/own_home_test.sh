#!/bin/sh
# Checks own_home.sh, through which every suite runs: its folder goes only
# once everything the suite started has ended, what outlives the suite fails
# it, and the suite's own result passes through.
# Usage: own_home_test.sh <path of own_home.sh>
set -u
own_home="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/sx-own-home-test-XXXXXX")" || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# Each case's suite tells its folder through $work/base.
base_of() { sed -n 1p "$work/base"; }

# A process the suite started that ends a moment after the suite, writing
# into the suite's folder as a web process writes its shader cache: waited
# for, so the folder goes whole and the suite passes.
sh "$own_home" sh -c 'echo "$HOME" >"$1/base"; (sleep 1; mkdir -p "$MESA_SHADER_CACHE_DIR/late"; echo x >"$MESA_SHADER_CACHE_DIR/late/f"; : >"$1/written") &' sh "$work" 2>"$work/err"
rc=$?
[ "$rc" -eq 0 ] || fail "a suite whose child ends a moment later ended $rc: $(cat "$work/err")"
base=$(dirname "$(base_of)")
tries=0
while [ ! -e "$work/written" ] && [ $tries -lt 200 ]; do
  sleep 0.1
  tries=$((tries + 1))
done
[ -e "$work/written" ] || fail "the suite's child never wrote"
if [ -e "$base" ]; then
  fail "the folder $base was left behind by a child ending late"
  rm -rf "$base"
fi

# A process that does not end: named, ended, the suite fails, and nothing
# of the folder is left.
start=$(date +%s)
SX_SUITE_END_LIMIT=2 sh "$own_home" sh -c 'echo "$HOME" >"$1/base"; (trap "" TERM HUP; while :; do echo x >"$TMPDIR/still"; sleep 0.1; done) >/dev/null 2>&1 &' sh "$work" 2>"$work/err"
rc=$?
base=$(dirname "$(base_of)")
[ "$rc" -ne 0 ] || fail "a suite that left a process running passed"
grep -q "still running after the suite ended" "$work/err" || fail "the process left running was not named: $(cat "$work/err")"
if [ -e "$base" ]; then
  fail "the folder $base was left behind by a process still running"
  rm -rf "$base"
fi
[ $(($(date +%s) - start)) -lt 60 ] || fail "the wait for the suite's processes had no bound"
for d in /proc/[0-9]*; do
  if grep -qsF -- "$base/" "$d/environ"; then
    fail "process ${d#/proc/} of the suite still runs"
    kill -KILL "${d#/proc/}"
  fi
done

# The suite's own result passes through.
sh "$own_home" sh -c 'exit 3'
rc=$?
[ "$rc" -eq 3 ] || fail "a suite that ended 3 was reported as $rc"
sh "$own_home" true || fail "a passing suite was reported as failed"

[ "$failures" -eq 0 ] && echo "own_home.sh: all cases passed"
[ "$failures" -eq 0 ]
