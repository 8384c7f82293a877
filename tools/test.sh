#!/usr/bin/env bash
# Builds everything and runs every test. Installs the Debian packages it needs first.
# The build directory is ./build unless ORVEX_BUILD_DIR says otherwise; extra arguments go to
# ctest (for example -R tst_entry).
#
# The tests of the portable distribution need the Debian systems that tools/systemroot.sh keeps
# under /var/cache/orvex/roots: a fresh machine makes them here, once (a few minutes, mostly the
# network), while this machine's build goes on; later runs find them made. The suite then builds
# the portable distribution inside the Debian 11 one (the test portable_run_built).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVEX_BUILD_DIR:-$top/build}
jobs=$(nproc 2>/dev/null || echo 2)

"$top/tools/install-deps.sh"
mkdir -p "$build"
(
    for system in bullseye bookworm build workstation; do
        "$top/tools/systemroot.sh" "$system" >/dev/null
    done
) >"$build/systemroots.log" 2>&1 &
systems=$!
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"
# Without them the other tests still run; those of the portable distribution fail and say so.
if ! wait "$systems"; then
    echo "tools/test.sh: making the Debian systems failed; the end of $build/systemroots.log:" >&2
    tail -n 20 "$build/systemroots.log" >&2
fi
cd "$build"
exec ctest --output-on-failure -j "$jobs" "$@"
