#!/bin/sh
# Whole-program comparison of orvex-pack -z with the packers a user would otherwise run,
# tar -czf and bsdtar -czf, on the large tree of the extraction benchmark, in one run: wall time
# (best of the runs, the programs taking turns), processor time and peak resident memory of
# that run, archive size, and the ratios against tar -czf.
#
#   bench/archive/pack.sh <build directory> [work directory] [files] [megabytes] [runs]
#
# With TREE set to a directory, that tree is packed instead of a generated one (for example a
# copy of /usr/share/doc and /usr/bin of a Debian machine, the real-tree corpus).
#
# The build directory is one configured with -DORVEX_BUILD_BENCHMARKS=ON, with bench-tar and
# orvex-pack built. On a disk whose speed wanders, give a work directory on tmpfs (/dev/shm).
set -eu

build=${1:?usage: pack.sh <build directory> [work directory] [files] [megabytes] [runs]}
build=$(cd "$build" && pwd)
keep=${2:-}
work=${2:-$(mktemp -d /tmp/orvex-pack-bench.XXXXXX)}
files=${3:-20000}
megabytes=${4:-200}
runs=${5:-3}
generator="$build/bench/archive/bench-tar"
pack="$build/archive/pack/orvex-pack"

for tool in bsdtar tar /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "pack.sh: $tool is missing" >&2; exit 1; }
done
for program in "$generator" "$pack"; do
    [ -x "$program" ] || { echo "pack.sh: $program is not built" >&2; exit 1; }
done

here=$(cd "$(dirname "$0")" && pwd)
. "$here/measure.sh"

mkdir -p "$work"
cd "$work"

rm -rf tree
if [ -n "${TREE:-}" ]; then
    echo "Copying $TREE to $work/tree"
    cp -a "$TREE" tree
else
    echo "Generating $files files, $megabytes MB, in $work/tree"
    "$generator" generate tree "$files" "$megabytes"
fi
echo "Tree: $(du -sm tree | cut -f1) MB, $(find tree -type f | wc -l) files"
echo

for run in $(seq "$runs"); do
    rm -f tar.tgz bsdtar.tgz pack.tgz
    measure tar tar -czf tar.tgz -C tree .
    measure bsdtar bsdtar -czf bsdtar.tgz -C tree .
    measure pack "$pack" -z pack.tgz tree
done

tarSize=$(stat -c %s tar.tgz)
bsdtarSize=$(stat -c %s bsdtar.tgz)
packSize=$(stat -c %s pack.tgz)

# The packed archive must hold the tree: every file, the same bytes.
mkdir -p check
tar -xzf pack.tgz -C check
# A real tree may hold what the packer leaves out (hidden names, broken links, special files):
# there, only what was packed is compared.
differences=$(diff -r --no-dereference tree check 2>&1 || true)
if [ -n "${TREE:-}" ]; then
    differences=$(printf '%s\n' "$differences" | grep -v '^Only in tree' || true)
fi
if [ -n "$differences" ]; then
    echo "pack.sh: orvex-pack's archive does not unpack to the tree" >&2
    exit 1
fi

printf '%-20s %8s %8s %10s %12s\n' "" "seconds" "cpu s" "peak KiB" "bytes"
printf '%-20s %8s %8s %10s %12s\n' "tar -czf" "$tarTime" "$tarCpu" "$tarKib" "$tarSize"
printf '%-20s %8s %8s %10s %12s\n' "bsdtar -czf" "$bsdtarTime" "$bsdtarCpu" "$bsdtarKib" "$bsdtarSize"
printf '%-20s %8s %8s %10s %12s\n' "orvex-pack -z" "$packTime" "$packCpu" "$packKib" "$packSize"
echo
echo "time, orvex-pack / tar -czf:     $(ratio "$packTime" "$tarTime" 4)   (goal at most 0.60 on two idle cores)"
echo "cpu, orvex-pack / tar -czf:      $(ratio "$packCpu" "$tarCpu" 4)   (goal at most 1.00)"
echo "size, orvex-pack / tar -czf:     $(ratio "$packSize" "$tarSize" 4)   (goal at most 1.0000)"
echo "time, orvex-pack / bsdtar -czf:  $(ratio "$packTime" "$bsdtarTime" 4)"
echo "size, orvex-pack / bsdtar -czf:  $(ratio "$packSize" "$bsdtarSize" 4)"

if [ -z "$keep" ]; then
    rm -rf "$work"
fi
