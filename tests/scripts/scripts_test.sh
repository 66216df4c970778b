#!/usr/bin/env bash
# scripts/run installs and builds only what the program needs, so it starts
# where the npm registry cannot be reached; scripts/deps --test adds the test
# tools. apt-get, dpkg-query, npm, cmake and the program are stand-ins that
# log their calls: nothing is installed or built.
set -uo pipefail
src="${1:?source folder}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fails=0
check() {  # check <what> <command...>
  local what="$1"; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; fails=$((fails + 1)); fi
}

repo="$work/repo"
mkdir -p "$repo/scripts" "$repo/tests/ui" "$repo/build" "$work/bin"
cp "$src/scripts/deps" "$src/scripts/run" "$src/scripts/test" "$repo/scripts/"
cp "$src/tests/ui/package.json" "$repo/tests/ui/"
log="$work/log"
# cmake notes the compiler cache's settings it builds with.
printf '#!/bin/sh\necho "cmake $*" >> "%s"\necho "${CCACHE_BASEDIR:-unset} ${CCACHE_NOHASHDIR:-unset}" >> "%s"\n' \
  "$log" "$work/ccache" > "$work/bin/cmake"
# apt-get notes whether it would ask questions, and once told to (sudo
# passes no environment on) writes into the account's own home folder, as a
# package's scripts might. It writes there once, then takes two seconds more
# to finish, as installs do: scripts/test sets its mark a second back, so a
# mark set only after the installs would come later than that file.
printf '#!/bin/sh\necho "apt-get $*" >> "%s"\necho "${DEBIAN_FRONTEND:-unset}" >> "%s"
if [ -e "%s" ] && [ ! -e "%s/.config/installed/by-apt" ]; then
  mkdir -p "%s/.config/installed" && touch "%s/.config/installed/by-apt" && sleep 2
fi
exit 0\n' "$log" "$work/frontend" "$work/leak-install" "$work/account" "$work/account" "$work/account" \
  > "$work/bin/apt-get"
# Nothing is installed yet; the registry cannot be reached.
printf '#!/bin/sh\nexit 1\n' > "$work/bin/dpkg-query"
printf '#!/bin/sh\necho "npm $*" >> "%s"\nexit 1\n' "$log" > "$work/bin/npm"
# An ordinary account, whose sudo starts the command with a fresh environment
# as the real one does (keeping PATH, so the stand-ins are found).
printf '#!/bin/sh\n[ "$1" = -u ] && { echo 1000; exit 0; }\nexec /usr/bin/id "$@"\n' > "$work/bin/id"
printf '#!/bin/sh\nexec env -i PATH="$PATH" "$@"\n' > "$work/bin/sudo"
# The account's own home folder, as the password file tells it.
mkdir -p "$work/account"
printf '#!/bin/sh\necho "someone:x:1000:1000::%s:/bin/sh"\n' "$work/account" > "$work/bin/getent"
# CTest leaves a file in its temporary folder, notes its folders, and with
# SX_LEAK set writes into the home folder it was given, or (SX_LEAK=account)
# where Mesa puts its shader cache, which it finds through the password file.
printf '#!/bin/sh\necho "$HOME $TMPDIR" > "%s"\ntouch "$TMPDIR/left"\ncase "${SX_LEAK:-}" in
  "") ;;
  account) mkdir -p "%s/.cache/mesa_shader_cache/ab" && touch "%s/.cache/mesa_shader_cache/ab/cd" ;;
  *) mkdir -p "$HOME/.cache/leak" ;;
esac\n' "$work/ctest-env" "$work/account" "$work/account" > "$work/bin/ctest"
printf '#!/bin/sh\necho "program $*" >> "%s"\n' "$log" > "$repo/build/sarvenix"
# node notes how it was asked to run the page and window tests.
printf '#!/bin/sh\necho "node $*" >> "%s"\n' "$work/node" > "$work/bin/node"
chmod +x "$work/bin/"* "$repo/build/sarvenix"
export PATH="$work/bin:$PATH"

installed() { grep '^apt-get install' "$log" | tr ' ' '\n'; }

: > "$log"
check "scripts/run ends well without the npm registry" "$repo/scripts/run" --autostart
check "scripts/run starts the program with its arguments" grep -qx "program --autostart" "$log"
check "scripts/run leaves npm alone" bash -c "! grep -q '^npm' '$log'"
check "scripts/run installs the window's libraries" bash -c "grep '^apt-get install' '$log' | grep -qw libwebkit2gtk-4.1-dev"
for p in libgtest-dev xvfb webkit2gtk-driver clang nodejs; do
  check "scripts/run leaves out $p" bash -c "! grep '^apt-get install' '$log' | grep -qw -- '$p'"
done
check "scripts/run configures without the test suites" grep -q -- "-DSARVENIX_TESTS=OFF" "$log"
check "scripts/run shares the compiler cache with other clones" bash -c "[ -s '$work/ccache' ] && ! grep -vqx '$repo 1' '$work/ccache'"

: > "$log"
check "scripts/deps --test fails when npm does" bash -c "! '$repo/scripts/deps' --test"
for p in libwebkit2gtk-4.1-dev libgtest-dev xvfb webkit2gtk-driver; do
  check "scripts/deps --test installs $p" bash -c "grep '^apt-get install' '$log' | grep -qw -- '$p'"
done
check "scripts/deps --test installs the page-test tools" grep -q "^npm ci" "$log"
check "scripts/test asks for the test tools" grep -q 'scripts/deps" --test' "$repo/scripts/test"
check "scripts/deps refuses an unknown argument" bash -c "! '$repo/scripts/deps' --tests 2>/dev/null"
check "apt-get runs through sudo without asking questions" bash -c "[ -s '$work/frontend' ] && ! grep -vqx noninteractive '$work/frontend'"

# scripts/test with the page-test tools in place: the suites run with a home
# and a temporary folder of the run's own, removed at the end, and anything a
# suite writes into that home fails the run.
mkdir -p "$repo/tests/ui/node_modules" "$repo/tests/e2e"
touch "$repo/tests/ui/one.test.mjs" "$repo/tests/e2e/one.test.mjs"
: > "$work/ccache"
check "scripts/test passes when the suites pass" "$repo/scripts/test"
check "scripts/test shares the compiler cache with other clones" bash -c "[ -s '$work/ccache' ] && ! grep -vqx '$repo 1' '$work/ccache'"
# A test file that hangs is ended by a time limit of its own (node 20
# applies --test-timeout to each file as a whole), and the run goes on.
limited() {  # limited <folder>: node ran the files there with a limit
  grep "^node --test .* $1/\?\$" "$work/node" > "$work/node.${1//\//_}" &&
    [ "$(wc -l < "$work/node.${1//\//_}")" = 1 ] && grep -Eq -- " --test-timeout=[1-9][0-9]* " "$work/node.${1//\//_}"
}
check "scripts/test runs the page tests with a time limit for each file" limited tests/ui
check "scripts/test runs the window tests with a time limit for each file" limited tests/e2e
read -r run_home run_tmp < "$work/ctest-env"
check "scripts/test gives the suites a home of the run's own" bash -c "[ '$run_home' != '$HOME' ] && [ '${run_home%/*}' = '${run_tmp%/*}' ]"
check "scripts/test removes what the suites left" bash -c "[ -n '$run_tmp' ] && [ ! -e '$run_tmp' ]"
SX_LEAK=1 "$repo/scripts/test" > "$work/leak.out" 2>&1
leak_status=$?
check "scripts/test fails when a suite writes into the home" bash -c "[ $leak_status != 0 ] && grep -qx '~/.cache/leak' '$work/leak.out'"
check "scripts/test lists nothing of the account's home when nothing changed there" bash -c "! grep -q 'account' '$work/leak.out'"
SX_LEAK=account "$repo/scripts/test" > "$work/account.out" 2>&1
check "scripts/test lists what changed in the account's own home folder" \
  grep -qx '~/.cache/mesa_shader_cache/ab/cd' "$work/account.out"
touch "$work/leak-install"
"$repo/scripts/test" > "$work/install.out" 2>&1
rm "$work/leak-install"
check "scripts/test lists what changed there while it installed" grep -qx '~/.config/installed/by-apt' "$work/install.out"

# A suite's own home: the folders the caller named for data, settings, cache
# and state are not its, and Mesa's shader cache, found past HOME, stays in
# it too. The probe tells where a program would write.
mkdir -p "$work/caller"
printf '#!/bin/sh\nprintf "%%s\\n" "$HOME" "${XDG_DATA_HOME:-$HOME/.local/share}" "${XDG_CONFIG_HOME:-$HOME/.config}" "${XDG_CACHE_HOME:-$HOME/.cache}" "${XDG_STATE_HOME:-$HOME/.local/state}" "${MESA_SHADER_CACHE_DIR:-${XDG_CACHE_HOME:-%s/.cache}/mesa_shader_cache}"\n' \
  "$work/account" > "$work/probe"
chmod +x "$work/probe"
XDG_DATA_HOME="$work/caller/data" XDG_CONFIG_HOME="$work/caller/config" XDG_CACHE_HOME="$work/caller/cache" \
  XDG_STATE_HOME="$work/caller/state" sh "$src/tests/support/own_home.sh" "$work/probe" > "$work/places"
suite_base="$(head -n1 "$work/places")"
suite_base="${suite_base%/home}"
check "own_home.sh gives a suite a home of its own" bash -c "[ -n '$suite_base' ] && [ '$suite_base' != '$HOME' ] && [ \$(wc -l < '$work/places') = 6 ]"
check "own_home.sh keeps every place a suite writes in its own folder" bash -c "! grep -v '^$suite_base/' '$work/places'"

echo "$fails failed"
[ "$fails" = 0 ]
