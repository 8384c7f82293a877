#!/usr/bin/env bash
# The self-extracting distribution against the way it is shipped without one: a tar of the
# distribution directory, unpacked with tar -xzf and its installer run by hand. Two figures per
# distribution: the time until the installer runs (it prints its version and ends, which is
# where its first question would come) and a whole unattended installation with the text
# installer. On the demonstration distribution and on one whose payload is the large generated
# tree.
#
# The contenders take turns in every round and the median of the rounds is reported; this
# machine is shared and noisy. The work directory is in memory (/dev/shm) by default, and so is
# TMPDIR for the .run file.
#
#   bench/installer/setup.sh <build directory> [rounds] [work directory]
#
# The build directory is one configured with -DORVEX_BUILD_BENCHMARKS=ON, with its default
# targets built (the .run file, orvex-pack, orvex-install, bench-tar).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: setup.sh <build directory> [rounds] [work directory]}" && pwd)
rounds=${2:-7}
work=${3:-$(mktemp -d /dev/shm/orvex-setup-bench.XXXXXX)}
pack="$build/archive/pack/orvex-pack"
driver="$build/bench/archive/bench-tar"
stub="$build/demo/orvex-setup.stripped"
run=$(ls "$build"/orvex-*.run)
for tool in "$pack" "$driver" "$stub" "$run"; do
    [ -e "$tool" ] || { echo "setup.sh: $tool is not built" >&2; exit 1; }
done
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tmp"
cd "$work"
export TMPDIR="$work/tmp"
unset DISPLAY

. "$here/medians.sh"

bench() { # bench LABEL RUNFILE
    local label=$1 file=$2
    rm -rf by-hand.tgz unpacked
    mkdir unpacked
    "$file" --extract unpacked/dist >/dev/null
    tar -czf by-hand.tgz -C unpacked dist
    rm -rf unpacked
    echo "$label: .run file $(du -m --apparent-size "$file" | cut -f1) MB," \
        "tar of the distribution $(du -m --apparent-size by-hand.tgz | cut -f1) MB"
    unset runStartTimes handStartTimes runInstallTimes handInstallTimes checkTimes
    for _ in $(seq "$rounds"); do
        for name in runStart handStart runInstall handInstall check; do
            rm -rf out hand
            mkdir -p out hand
            sleep 0.3
            case $name in
            runStart) measure runStart "$file" -- --version ;;
            handStart) measure handStart sh -c 'tar -xzf "$1" -C hand && exec hand/dist/orvex-install --version' \
                run by-hand.tgz ;;
            runInstall) measure runInstall "$file" --accept-license --no-desktop --quiet out/orvex ;;
            handInstall) measure handInstall sh -c 'tar -xzf "$1" -C hand &&
                exec hand/dist/orvex-install --accept-license --no-desktop --quiet out/orvex' \
                run by-hand.tgz ;;
            check) measure check "$file" --check ;;
            esac
            [ -z "$(ls "$TMPDIR")" ] || { echo "setup.sh: $name left $(ls "$TMPDIR")" >&2; exit 1; }
        done
    done
    rm -rf out hand
    local runStart handStart runInstall handInstall check
    runStart=$(median runStart) handStart=$(median handStart)
    runInstall=$(median runInstall) handInstall=$(median handInstall) check=$(median check)
    echo "  median of $rounds rounds, seconds (peak KiB)"
    row "start to the installer, .run file" "$runStart" "$runStartKib"
    row "start to the installer, tar -xzf and by hand" "$handStart" "-"
    row "unattended installation, .run file" "$runInstall" "$runInstallKib"
    row "unattended installation, tar -xzf and by hand" "$handInstall" "-"
    row ".run file --check" "$check" "$checkKib"
    echo "  start, .run / by hand:         $(ratio "$runStart" "$handStart")"
    echo "  installation, .run / by hand:  $(ratio "$runInstall" "$handInstall")"
    echo
}

bench "the demonstration distribution" "$run"

# The same installers with the large generated tree as the suite's payload.
"$driver" generate tree 20000 200
rm -rf large
"$run" --extract large >/dev/null
"$pack" -z large/orvex.tgz tree >/dev/null
rm -rf tree
"$pack" -z --stub "$stub" large.run large >/dev/null
rm -rf large
bench "a distribution with the large generated tree" "$work/large.run"
