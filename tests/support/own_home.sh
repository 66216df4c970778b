#!/bin/sh
# own_home.sh <program> [args...]: runs one test suite with a home of its own.
# HOME, the runtime folder and the temporary folder point into a fresh folder
# that goes when the suite ends, so no suite reads the person's settings,
# writes into their data or cache folders, or leaves names in the shared /tmp.
# The XDG folders follow HOME (a suite that sets HOME for one test gets those
# under it, as on a user's machine); no session bus or desktop is reached
# unless a test brings one of its own. Mesa takes the home from the password
# file, not from HOME, so its shader cache is given a folder here. The folder
# goes only once every process the suite started has ended.
set -u
base="$(mktemp -d "${TMPDIR:-/tmp}/sx-suite-XXXXXX")" || exit 1
# Parts of some tests run as another account (nobody) and reach into folders
# made here.
chmod 755 "$base"
mkdir -p "$base/home" "$base/tmp" "$base/mesa" && mkdir -m 700 "$base/run" || exit 1
# The processes that still know the suite's folder, through their
# environment, working folder or a file they hold open; everything the suite
# started does (and nothing else knows its name).
suite_processes() {
  { grep -lsF -- "$base/" /proc/[0-9]*/environ
    find /proc/[0-9]*/cwd /proc/[0-9]*/fd -maxdepth 1 \( -lname "$base" -o -lname "$base/*" \) 2>/dev/null
  } | sed -n 's|^/proc/\([0-9]*\)/.*|\1|p' | sort -u | grep -vx "$$"
}
cleanup() {
  status=$?
  # The scans below must not find themselves.
  unset HOME XDG_RUNTIME_DIR TMPDIR MESA_SHADER_CACHE_DIR
  # Nothing the suite started may outlive it: a web process still ending
  # wrote its shader cache into the folder as it was being removed. What
  # ends on its own is waited for; what is still there after that is named,
  # ended, and fails the suite. SX_SUITE_END_LIMIT: seconds waited (30).
  left=$(suite_processes)
  tries=0
  while [ -n "$left" ] && [ $tries -lt $((${SX_SUITE_END_LIMIT:-30} * 5)) ]; do
    sleep 0.2
    left=$(suite_processes)
    tries=$((tries + 1))
  done
  if [ -n "$left" ]; then
    echo "own_home.sh: still running after the suite ended:" >&2
    for p in $left; do
      echo "  $p $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)" >&2
    done
    kill -KILL $left 2>/dev/null
    tries=0
    while [ -n "$(suite_processes)" ] && [ $tries -lt 50 ]; do
      sleep 0.2
      tries=$((tries + 1))
    done
    [ "$status" -eq 0 ] && status=1
  fi
  # Folders a test left read-only go too.
  chmod -R u+rwX "$base" 2>/dev/null
  rm -rf "$base"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_STATE_HOME
export HOME="$base/home" XDG_RUNTIME_DIR="$base/run" TMPDIR="$base/tmp"
export MESA_SHADER_CACHE_DIR="$base/mesa"
export DBUS_SESSION_BUS_ADDRESS="disabled:"
unset DISPLAY WAYLAND_DISPLAY
"$@"
exit $?
