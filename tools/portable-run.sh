#!/usr/bin/env bash
# Builds the distribution as we ship it, where the oldest supported release is: inside the
# Debian 11 build root (made once per machine by systemroot.sh), with the source tree seen
# read-only and a build tree of its own under WORK, CMake builds the programs, the stub and the
# demonstration distribution against that release's C library, Qt and libarchive, and
# carry-libraries.sh makes the distribution carry what they need beyond the C library and X.
# Leaves WORK/distribution and WORK/orvex-<version>-<machine>.run, the .run file that installs on
# a bare Debian 11 or 12. The build root itself is never changed (insystem.sh).
#
#   portable-run.sh SOURCE_DIRECTORY WORK_DIRECTORY
#
# The target portable-run of the main build runs it. Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "${1:?usage: portable-run.sh SOURCE_DIRECTORY WORK_DIRECTORY}" && pwd -P)
mkdir -p "${2:?usage: portable-run.sh SOURCE_DIRECTORY WORK_DIRECTORY}/build"
work=$(cd "$2" && pwd -P)
jobs=$(nproc 2>/dev/null || echo 2)

"$here/systemroot.sh" build >/dev/null
exec "$here/insystem.sh" --bind-ro "$source" --bind "$work" --chroot build \
    nice sh -c '
        set -e
        source=$1 work=$2 jobs=$3
        export PKG_CONFIG_PATH=$source/cmake/bullseye
        if [ ! -f "$work/build/CMakeCache.txt" ]; then
            cmake -S "$source" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
                -DCMAKE_CXX_FLAGS="-include $source/cmake/bullseye/libarchive-compat.h" \
                -DBUILD_TESTING=OFF -DORVEX_PORTABLE_OUTPUT="$work" >/dev/null
        fi
        exec cmake --build "$work/build" -j "$jobs" --target portable-distribution
    ' sh "$source" "$work" "$jobs"
