#!/usr/bin/env bash
# A whole installation (orvex-install --quiet, through the controller) against the cost of just
# writing the files (cp -a of the unpacked tree) and against bsdtar -xzf, on three trees: a real
# one (a copy of /usr/share/doc and /usr/bin, or TREE), the large generated tree, and 50,000 small
# files. Our payload is packed by orvex-pack -z; bsdtar, and a second installation, get the same
# tree packed by GNU tar -czf. With a second build directory, its orvex-install takes part too
# (an earlier version, say, for before-and-after figures).
#
# The contenders take turns in every round and the medians of the rounds are reported, with the
# peak resident set of the last round. Everything is in memory (/dev/shm by default): on a disk,
# creating and deleting tens of thousands of files varies several-fold from one round to the next.
#
#   bench/installer/writespeed.sh <build directory> [other build directory] [rounds] [work dir]
#
# A build directory is one configured with -DORVEX_BUILD_BENCHMARKS=ON, with orvex-install,
# orvex-pack and bench-tar built.
set -euo pipefail

build=$(cd "${1:?usage: writespeed.sh <build directory> [other build directory] [rounds] [work directory]}" && pwd)
other=${2:-}
[ -n "$other" ] && other=$(cd "$other" && pwd)
rounds=${3:-5}
work=${4:-$(mktemp -d /dev/shm/orvex-write-bench.XXXXXX)}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
pack="$build/archive/pack/orvex-pack"
driver="$build/bench/archive/bench-tar"
for tool in "$build/installer/text/orvex-install" "$pack" "$driver" \
    ${other:+"$other/installer/text/orvex-install"}; do
    [ -x "$tool" ] || { echo "writespeed.sh: $tool is not built" >&2; exit 1; }
done
for tool in bsdtar tar cp /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "writespeed.sh: $tool is missing" >&2; exit 1; }
done
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"
cd "$work"

. "$here/medians.sh"

bench() { # bench LABEL (with the tree in ./tree)
    local label=$1 contenders="cp bsdtar ours gnu"
    rm -rf payload.tgz gnu.tgz ours gnudist otherdist out
    "$pack" -z payload.tgz tree >/dev/null
    tar -czf gnu.tgz -C tree .
    distribution ours "$build/installer/text/orvex-install" "$work/payload.tgz"
    distribution gnudist "$build/installer/text/orvex-install" "$work/gnu.tgz"
    if [ -n "$other" ]; then
        distribution otherdist "$other/installer/text/orvex-install" "$work/payload.tgz"
        contenders="$contenders other"
    fi
    echo "$label: $(find tree -type f | wc -l) files, $(find tree | wc -l) entries," \
        "$(du -sm --apparent-size tree | cut -f1) MB; payload $(du -m payload.tgz | cut -f1) MB"
    unset cpTimes bsdtarTimes oursTimes gnuTimes otherTimes
    for round in $(seq "$rounds"); do
        for name in $contenders; do
            rm -rf out
            mkdir -p out
            # The kernel frees a deleted tree's inodes for a while after the unlinks return.
            sleep 0.5
            case $name in
            cp) measure cp cp -a tree out/orvex ;;
            bsdtar) measure bsdtar bsdtar -xzf gnu.tgz -C out ;;
            ours) measure ours ours/orvex-install --accept-license --no-desktop --quiet out/orvex ;;
            gnu) measure gnu gnudist/orvex-install --accept-license --no-desktop --quiet out/orvex ;;
            other) measure other otherdist/orvex-install --accept-license --no-desktop --quiet \
                out/orvex ;;
            esac
        done
    done
    rm -rf out
    local cpM bsdtarM oursM gnuM
    cpM=$(median cp) bsdtarM=$(median bsdtar) oursM=$(median ours) gnuM=$(median gnu)
    echo "  median of $rounds rounds, seconds (peak KiB)"
    row "cp -a of the unpacked tree" "$cpM" "$cpKib"
    row "bsdtar -xzf (GNU tar's archive)" "$bsdtarM" "$bsdtarKib"
    row "orvex-install, our payload" "$oursM" "$oursKib"
    row "orvex-install, GNU tar's archive" "$gnuM" "$gnuKib"
    echo "  ours / cp -a:              $(ratio "$oursM" "$cpM")"
    echo "  ours / bsdtar:             $(ratio "$oursM" "$bsdtarM")"
    echo "  GNU tar's archive / bsdtar: $(ratio "$gnuM" "$bsdtarM")"
    if [ -n "$other" ]; then
        local otherM
        otherM=$(median other)
        row "the other build's orvex-install, our payload" "$otherM" "$otherKib"
        echo "  the other build / cp -a:   $(ratio "$otherM" "$cpM")"
        echo "  the other build / bsdtar:  $(ratio "$otherM" "$bsdtarM")"
        echo "  ours / the other build:    $(ratio "$oursM" "$otherM")"
    fi
    echo
}

rm -rf tree
if [ -n "${TREE:-}" ]; then
    cp -a "$TREE" tree
    bench "$TREE"
else
    mkdir tree
    cp -a /usr/share/doc /usr/bin tree/
    bench "a copy of /usr/share/doc and /usr/bin"
fi
rm -rf tree
"$driver" generate tree 20000 200
bench "the large generated tree"
rm -rf tree
"$driver" generate tree 50000 15
bench "50,000 small files"
rm -rf tree
