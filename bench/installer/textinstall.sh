#!/usr/bin/env bash
# The text installer as a whole program against bsdtar -xzf of the same payload and against the
# engine alone (bench-tar install: the count and the extraction that the install thread runs),
# on 50,000 small files and on the large generated tree; and the cost of its progress display:
# quiet, plain lines into a log, and the redrawn line on a terminal (a pseudo-terminal made by
# script(1), against quiet under the same pseudo-terminal).
#
# The contenders take turns in every round, and the median of the rounds is reported; this
# machine is shared and noisy. Use a work directory in memory (/dev/shm, the default): on a disk
# the creation and deletion of 50,000 files varies several-fold from one round to the next.
#
#   bench/installer/textinstall.sh <build directory> [rounds] [work directory]
#
# The build directory is one configured with -DORVEX_BUILD_BENCHMARKS=ON, with orvex-install,
# orvex-pack and bench-tar built.
set -euo pipefail

build=$(cd "${1:?usage: textinstall.sh <build directory> [rounds] [work directory]}" && pwd)
rounds=${2:-5}
work=${3:-$(mktemp -d /dev/shm/orvex-text-bench.XXXXXX)}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
install="$build/installer/text/orvex-install"
pack="$build/archive/pack/orvex-pack"
driver="$build/bench/archive/bench-tar"
for tool in "$install" "$pack" "$driver"; do
    [ -x "$tool" ] || { echo "textinstall.sh: $tool is not built" >&2; exit 1; }
done
for tool in bsdtar script /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "textinstall.sh: $tool is missing" >&2; exit 1; }
done
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"
cd "$work"

. "$here/medians.sh"

report() { # report LABEL
    local bsdtar engine quiet lines ptyQuiet ptyRedraw
    bsdtar=$(median bsdtar) engine=$(median engine) quiet=$(median quiet)
    lines=$(median lines) ptyQuiet=$(median ptyquiet) ptyRedraw=$(median ptyredraw)
    echo "$1: median of $rounds rounds, seconds (peak KiB)"
    row "bsdtar -xzf" "$bsdtar" "$bsdtarKib"
    row "engine alone (count + extract)" "$engine" "$engineKib"
    row "orvex-install --quiet" "$quiet" "$quietKib"
    row "orvex-install, plain lines into a log" "$lines" "$linesKib"
    row "orvex-install --quiet in a terminal" "$ptyQuiet" "-"
    row "orvex-install, redrawn line in a terminal" "$ptyRedraw" "-"
    echo "  orvex-install --quiet / bsdtar -xzf:         $(ratio "$quiet" "$bsdtar")"
    echo "  orvex-install --quiet / engine alone:        $(ratio "$quiet" "$engine")"
    echo "  plain lines / quiet (the log's cost):        $(ratio "$lines" "$quiet")"
    echo "  redrawn line / quiet, both in a terminal:    $(ratio "$ptyRedraw" "$ptyQuiet")"
    echo
}

bench() { # bench LABEL FILES MEGABYTES
    local label=$1 files=$2 megabytes=$3
    rm -rf tree payload.tgz dist out
    unset bsdtarTimes engineTimes quietTimes linesTimes ptyquietTimes ptyredrawTimes
    "$driver" generate tree "$files" "$megabytes"
    "$pack" -z payload.tgz tree >/dev/null
    distribution dist "$install" "$work/payload.tgz"
    echo "$label: $(find tree -type f | wc -l) files, $(du -sm --apparent-size tree | cut -f1) MB," \
        "payload $(du -m payload.tgz | cut -f1) MB"
    rm -rf tree
    for round in $(seq "$rounds"); do
        for name in bsdtar engine quiet lines ptyquiet ptyredraw; do
            rm -rf out
            mkdir -p out
            # The kernel frees a deleted tree's inodes for a while after the unlinks return.
            sleep 0.5
            case $name in
            bsdtar) measure bsdtar bsdtar -xzf payload.tgz -C out ;;
            # Into an existing empty directory, as the install thread extracts (it makes the
            # destination first), which spares the link checks that a used one needs.
            engine) mkdir out/orvex && measure engine "$driver" install payload.tgz out/orvex ;;
            quiet) measure quiet dist/orvex-install --accept-license --no-desktop --quiet out/orvex ;;
            lines) measure lines sh -c 'exec "$1" --accept-license --no-desktop "$2" >log' run \
                dist/orvex-install out/orvex ;;
            ptyquiet) measure ptyquiet script -qec \
                "dist/orvex-install --accept-license --no-desktop --quiet out/orvex" /dev/null ;;
            ptyredraw) measure ptyredraw script -qec \
                "dist/orvex-install --accept-license --no-desktop out/orvex" /dev/null ;;
            esac
        done
    done
    rm -rf out
    report "$label"
}

bench "50,000 small files" 50000 15
bench "the large generated tree" 20000 200
