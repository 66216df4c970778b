#!/bin/sh
# own_home.sh <program> [args...]: runs one test suite with a home of its own.
# HOME, the runtime folder and the temporary folder point into a fresh folder
# that goes when the suite ends, so no suite reads the person's settings,
# writes into their data or cache folders, or leaves names in the shared /tmp.
# The XDG folders follow HOME (a suite that sets HOME for one test gets those
# under it, as on a user's machine); no session bus or desktop is reached
# unless a test brings one of its own. Mesa takes the home from the password
# file, not from HOME, so its shader cache is given a folder here.
set -u
base="$(mktemp -d "${TMPDIR:-/tmp}/sx-suite-XXXXXX")" || exit 1
# Parts of some tests run as another account (nobody) and reach into folders
# made here.
chmod 755 "$base"
mkdir -p "$base/home" "$base/tmp" "$base/mesa" && mkdir -m 700 "$base/run" || exit 1
cleanup() {
  # Folders a test left read-only go too.
  chmod -R u+rwX "$base" 2>/dev/null
  rm -rf "$base"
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
