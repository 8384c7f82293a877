#!/usr/bin/env bash
# The installed support library as a program outside this repository meets it: installed into a
# scratch prefix, a CMake project of its own configured against that prefix (and nothing of the
# source tree) builds and runs an echo over TLS; the same program built with pkg-config's flags
# alone; every installed header compiled on its own.
# Usage: run.sh BUILD_DIRECTORY SOURCE_DIRECTORY
set -uo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() { # check DESCRIPTION COMMAND...
    if "${@:2}"; then echo "ok - $1"; else echo "not ok - $1"; failures=$((failures + 1)); fi
}

prefix="$work/prefix"
check "the support library installs into a scratch prefix" \
    cmake --install "$build" --prefix "$prefix" --component support
# A consumer's copy of its own sources, away from the repository.
mkdir "$work/project" && cp "$here/CMakeLists.txt" "$here/main.cpp" "$here/barenames.cpp" "$work/project/"
check "nothing installed names the source or build tree" \
    bash -c '! grep -rIl -e "$1" -e "$2" "$3"' _ "$source" "$build" "$prefix"

check "the consumer configures against the installed package" \
    cmake -S "$work/project" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
          -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_BUILD_TYPE=Release
check "... and builds, including the headers as <orvex/<area>/name.h> and by their bare names" \
    cmake --build "$work/consumer"
check "... with no include path into the source or build tree" \
    bash -c '! grep -e "$1" -e "$2" "$3/compile_commands.json"' _ "$source" "$build" "$work/consumer"
output=$("$work/consumer/orvex-consumer" 2>&1)
check "the consumer echoes a message over TLS through the installed libraries" \
    test "$output" = 'echo: <hello from="consumer"/>'
libraries=$(ldd "$work/consumer/orvex-consumer")
check "... loaded from the prefix" \
    bash -c 'grep -q "liborvex-streams.so.26 => $1/" <<<"$2" && grep -q "libzuv-util.so.26 => $1/" <<<"$2"' \
    _ "$prefix/lib" "$libraries"

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
check "pkg-config knows the library and its version" test "$(pkg-config --modversion orvex-support)" = 26.0.2
check "the same program builds with pkg-config's flags alone" \
    bash -c 'g++ -std=c++17 -fPIC "$1/project/main.cpp" -o "$1/by-pkg-config" $(pkg-config --cflags --libs orvex-support)' \
    _ "$work"
check "... and so do the bare names" \
    bash -c 'g++ -std=c++17 -fPIC -c "$1/project/barenames.cpp" -o "$1/barenames.o" $(pkg-config --cflags orvex-support)' \
    _ "$work"
output=$(LD_LIBRARY_PATH="$prefix/lib" "$work/by-pkg-config" 2>&1)
check "... and echoes" test "$output" = 'echo: <hello from="consumer"/>'

# Each header compiles on its own, included as <orvex/<area>/name.h>, with the package's flags only.
headers=$(cd "$prefix/include/orvex" && find . -name '*.h' | sort)
broken=$(cd "$prefix/include/orvex" && for header in $headers; do echo "$header"; done |
    xargs -P 2 -I{} bash -c 'echo "#include <orvex/${2#./}>" | g++ -std=c++17 -fPIC -fsyntax-only -x c++ - $(pkg-config --cflags orvex-support) 2>/dev/null || echo "$2"' _ "$prefix/include/orvex" {})
check "every installed header compiles on its own ($(echo "$headers" | wc -l) headers)" test -z "$broken"
[ -z "$broken" ] || echo "    not on their own: $broken"

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
