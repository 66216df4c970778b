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
for tool in apt-get cmake; do
  printf '#!/bin/sh\necho "%s $*" >> "%s"\n' "$tool" "$log" > "$work/bin/$tool"
done
# Nothing is installed yet; the registry cannot be reached.
printf '#!/bin/sh\nexit 1\n' > "$work/bin/dpkg-query"
printf '#!/bin/sh\necho "npm $*" >> "%s"\nexit 1\n' "$log" > "$work/bin/npm"
printf '#!/bin/sh\nexec "$@"\n' > "$work/bin/sudo"
printf '#!/bin/sh\necho "program $*" >> "%s"\n' "$log" > "$repo/build/sarvenix"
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

: > "$log"
check "scripts/deps --test fails when npm does" bash -c "! '$repo/scripts/deps' --test"
for p in libwebkit2gtk-4.1-dev libgtest-dev xvfb webkit2gtk-driver; do
  check "scripts/deps --test installs $p" bash -c "grep '^apt-get install' '$log' | grep -qw -- '$p'"
done
check "scripts/deps --test installs the page-test tools" grep -q "^npm ci" "$log"
check "scripts/test asks for the test tools" grep -q 'scripts/deps" --test' "$repo/scripts/test"
check "scripts/deps refuses an unknown argument" bash -c "! '$repo/scripts/deps' --tests 2>/dev/null"

echo "$fails failed"
[ "$fails" = 0 ]
