#!/usr/bin/env bash
# The portable .run file (built in the Debian 11 build root, carrying its libraries) against the
# default build's (built here, needing this machine's Qt and C library), on the demonstration
# suite and on the large generated tree (20,000 files, 200 MB, as writespeed.sh makes it):
# - the size of the .run file;
# - a whole unattended installation (--accept-license --no-desktop --quiet) on this machine, the
#   only place where both run, and the portable one's on a bare Debian 11 (tools/insystem.sh);
# - the time from the start of the .run file to the licence question in a pseudo-terminal, here
#   and on the bare Debian 11, on the demonstration suite.
# The contenders take turns in every round and the medians are reported. Everything is in memory:
# the work directory in /dev/shm, and inside the Debian system its own /tmp and overlay.
#
#   bench/installer/portable.sh <build directory> [rounds] [work directory]
#
# The build directory needs its default targets and portable-run built; the tree generator is
# its bench/archive/bench-tar (configured with -DORVEX_BUILD_BENCHMARKS=ON), or BENCH_TAR.
# Needs root (the Debian system).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: portable.sh <build directory> [rounds] [work directory]}" && pwd)
rounds=${2:-5}
work=${3:-$(mktemp -d /dev/shm/orvex-portable-bench.XXXXXX)}
pack="$build/archive/pack/orvex-pack"
driver=${BENCH_TAR:-$build/bench/archive/bench-tar}
defaultStub="$build/demo/orvex-setup.stripped"
portableStub="$build/portable/build/demo/orvex-setup.portable"
defaultRun=$(ls "$build"/orvex-*.run)
portableRun=$(ls "$build"/portable/orvex-*.run)
for tool in "$pack" "$driver" "$defaultStub" "$portableStub" "$defaultRun" "$portableRun" \
    "$build/distribution" "$build/portable/distribution"; do
    [ -e "$tool" ] || { echo "portable.sh: $tool is not built" >&2; exit 1; }
done
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tmp"
cd "$work"
export TMPDIR="$work/tmp"
unset DISPLAY PAGER

. "$here/medians.sh"

# Seconds from the start of a command in a pseudo-terminal until the licence question shows.
cat >first-question.py <<'PYTHON'
import os, pty, re, select, signal, sys, time
started = time.monotonic()
pid, fd = pty.fork()
if pid == 0:
    os.execvp(sys.argv[1], sys.argv[1:])
output = b""
while not re.search(rb"Do you accept the terms", output):
    ready, _, _ = select.select([fd], [], [], 60)
    if not ready:
        sys.exit("no question within a minute:\n" + output.decode(errors="replace"))
    try:
        output += os.read(fd, 65536)
    except OSError:
        sys.exit("ended before the question:\n" + output.decode(errors="replace"))
print("%.3f" % (time.monotonic() - started))
os.write(fd, b"no\r")
os.waitpid(pid, 0)
PYTHON
question() { # question NAME COMMAND...: one time to the question into the list <name>Times
    local name=$1 seconds
    shift
    # The terms are printed, as on a node without less.
    seconds=$(PAGER=cat python3 first-question.py "$@")
    eval "${name}Times=\"\${${name}Times:-} $seconds\""
}

# The same distribution with another payload, behind the same stub.
repack() { # repack DISTRIBUTION STUB PAYLOAD OUTPUT
    rm -rf repacked
    cp -a "$1" repacked
    cp "$3" repacked/orvex.tgz
    "$pack" --gzip --stub "$2" "$4" repacked >/dev/null
    rm -rf repacked
}

"$driver" generate tree 20000 200
"$pack" -z large.tgz tree >/dev/null
rm -rf tree
repack "$build/distribution" "$defaultStub" large.tgz default-large.run
repack "$build/portable/distribution" "$portableStub" large.tgz portable-large.run
cp "$defaultRun" default.run
cp "$portableRun" portable.run

size() { du -m --apparent-size "$1" | cut -f1; }
echo "Sizes, MB:                              default  portable"
printf '  %-36s %7s %9s\n' "the demonstration suite" "$(size default.run)" "$(size portable.run)"
printf '  %-36s %7s %9s\n' "the large generated tree" "$(size default-large.run)" \
    "$(size portable-large.run)"
echo

# Inside the bare Debian 11: the portable file installs the large tree, and asks its question.
cat >in-bullseye.sh <<'SCRIPT'
set -euo pipefail
rounds=$1 work=$2
cp "$work/portable-large.run" "$work/portable.run" "$ORVEX_SYSTEM_ROOT/tmp/"
for _ in $(seq "$rounds"); do
    rm -rf "$ORVEX_SYSTEM_ROOT/opt/orvex"
    sleep 0.5
    /usr/bin/time -f "%e" -o "$work/bullseye.out" \
        chroot "$ORVEX_SYSTEM_ROOT" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root \
        /tmp/portable-large.run --accept-license --no-desktop --quiet /opt/orvex >/dev/null
    echo "install $(cat "$work/bullseye.out")"
    echo "question $(python3 "$work/first-question.py" chroot "$ORVEX_SYSTEM_ROOT" \
        /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root TERM=xterm /tmp/portable.run /opt/asked)"
done
SCRIPT
"$top/tools/insystem.sh" bullseye bash in-bullseye.sh "$rounds" "$work" >bullseye.txt
bullseyeInstallTimes=$(awk '$1 == "install" { print $2 }' bullseye.txt | tr '\n' ' ')
bullseyeQuestionTimes=$(awk '$1 == "question" { print $2 }' bullseye.txt | tr '\n' ' ')

unset defaultInstallTimes portableInstallTimes defaultQuestionTimes portableQuestionTimes
for _ in $(seq "$rounds"); do
    for name in defaultInstall portableInstall defaultQuestion portableQuestion; do
        rm -rf out
        mkdir -p out
        sleep 0.5
        case $name in
        defaultInstall) measure defaultInstall ./default-large.run --accept-license --no-desktop \
            --quiet out/orvex ;;
        portableInstall) measure portableInstall ./portable-large.run --accept-license \
            --no-desktop --quiet out/orvex ;;
        defaultQuestion) question defaultQuestion ./default.run out/orvex ;;
        portableQuestion) question portableQuestion ./portable.run out/orvex ;;
        esac
    done
done
rm -rf out

echo "Median of $rounds rounds, seconds (peak KiB)"
echo "Installing the large generated tree, this machine:"
row "default .run" "$(median defaultInstall)" "$defaultInstallKib"
row "portable .run" "$(median portableInstall)" "$portableInstallKib"
echo "  portable / default:    $(ratio "$(median portableInstall)" "$(median defaultInstall)")"
echo "Installing the large generated tree, bare Debian 11:"
row "portable .run" "$(median bullseyeInstall)" ""
echo "From the start to the licence question, the demonstration suite, this machine:"
row "default .run" "$(median defaultQuestion)" ""
row "portable .run" "$(median portableQuestion)" ""
echo "  portable / default:    $(ratio "$(median portableQuestion)" "$(median defaultQuestion)")"
echo "From the start to the licence question, bare Debian 11:"
row "portable .run" "$(median bullseyeQuestion)" ""
