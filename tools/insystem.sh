#!/usr/bin/env bash
# Enters one of the Debian systems that tools/systemroot.sh keeps, without changing it: in mount
# and pid namespaces of its own (and a network namespace with --private-network), through an
# overlay whose writable layer is a file system that goes with the namespaces, with a /proc, a
# /dev (the usual devices and a pseudo-terminal instance of its own) and a /tmp of its own. The
# cached system stays as it was made, whatever the command does, so that every build and test
# run starts from the same bare system; when the command ends, or is killed, everything it
# started ends with the pid namespace.
#
#   insystem.sh [OPTION]... SYSTEM COMMAND [ARGUMENT]...
#
#   SYSTEM               build, bullseye, bookworm or workstation, made beforehand by systemroot.sh
#   --bind DIR           DIR appears at the same path inside the system, writable
#   --bind-ro DIR        the same, read-only
#   --private-network    a network namespace of its own (only a loopback device, down): an X
#                        server inside cannot meet another one's abstract socket
#   --chroot             COMMAND runs inside the system, as root, with a plain environment (PATH,
#                        HOME=/root, LC_ALL=C.UTF-8, TERM, and every --env); without it COMMAND
#                        runs outside the system but in its namespaces, with ORVEX_SYSTEM_ROOT
#                        naming the system's directory, and goes in with chroot itself
#                        (ORVEX_SYSTEM_CACHED names the cached system below the overlay, which
#                        a test may check it left as it was)
#   --env NAME=VALUE     adds to the environment of a --chroot command
#
# The exit status is the command's (128 + its signal when a signal ended it).
set -euo pipefail
roots=${ORVEX_ROOTS:-/var/cache/orvex/roots}

if [ "${1-}" != --inside ]; then
    unshareOptions=(--mount --pid --fork --kill-child --propagation private)
    arguments=()
    while [ $# -gt 0 ]; do
        case $1 in
        --private-network) unshareOptions+=(--net) ;;
        --bind | --bind-ro | --env)
            [ $# -ge 2 ] || { echo "insystem.sh: $1 needs an argument" >&2; exit 2; }
            arguments+=("$1" "$2")
            shift
            ;;
        --chroot) arguments+=("$1") ;;
        -*) echo "insystem.sh: unknown option \"$1\"" >&2; exit 2 ;;
        *) break ;;
        esac
        shift
    done
    [ $# -ge 2 ] || { echo "usage: insystem.sh [OPTION]... SYSTEM COMMAND [ARGUMENT]..." >&2; exit 2; }
    if [ "$(id -u)" -ne 0 ]; then
        echo "insystem.sh: entering a system needs root (namespaces, overlay, chroot)" >&2
        exit 1
    fi
    root=$roots/$1
    if [ ! -f "$root/.orvex-root" ]; then
        echo "insystem.sh: there is no system \"$1\" in $roots; make it with tools/systemroot.sh $1" >&2
        exit 1
    fi
    # The place where the overlay is mounted inside the namespaces: an empty directory beside the
    # systems, which nothing else uses (a nested run of tests/isolated.sh hides /mnt).
    mkdir -p "$roots/.scratch"
    exec unshare "${unshareOptions[@]}" -- "$0" --inside "$root" "${arguments[@]}" "$@"
fi
shift
root=$1
shift
binds=()
env=()
inChroot=false
while [ $# -gt 0 ]; do
    case $1 in
    --bind) binds+=("rw" "$2"); shift ;;
    --bind-ro) binds+=("ro" "$2"); shift ;;
    --env) env+=("$2"); shift ;;
    --chroot) inChroot=true ;;
    *) break ;;
    esac
    shift
done
shift # the system's name, taken as $root before

# The layers' own file system goes over the scratch directory inside these namespaces only: when
# they end, it goes, and nothing of it was ever visible outside.
scratch=$(dirname "$root")/.scratch
mount -t tmpfs -o mode=0755 orvex-system "$scratch"
mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
system=$scratch/root
mount -t overlay orvex-system -o "lowerdir=$root,upperdir=$scratch/upper,workdir=$scratch/work" "$system"

mount -t proc -o nosuid,nodev,noexec proc "$system/proc"
mount -t tmpfs -o mode=0755,nosuid orvex-dev "$system/dev"
for device in null zero full random urandom tty; do
    touch "$system/dev/$device"
    mount --bind "/dev/$device" "$system/dev/$device"
done
mkdir "$system/dev/pts" "$system/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 orvex-pts "$system/dev/pts"
ln -s pts/ptmx "$system/dev/ptmx"
mount -t tmpfs -o mode=1777,nosuid,nodev orvex-shm "$system/dev/shm"
ln -s /proc/self/fd "$system/dev/fd"
ln -s /proc/self/fd/0 "$system/dev/stdin"
ln -s /proc/self/fd/1 "$system/dev/stdout"
ln -s /proc/self/fd/2 "$system/dev/stderr"
mount -t tmpfs -o mode=1777,nosuid,nodev orvex-tmp "$system/tmp"

index=0
while [ $index -lt ${#binds[@]} ]; do
    mode=${binds[$index]} directory=${binds[$((index + 1))]}
    index=$((index + 2))
    directory=$(cd "$directory" && pwd -P)
    mkdir -p "$system$directory"
    mount --bind "$directory" "$system$directory"
    if [ "$mode" = ro ]; then
        mount -o remount,bind,ro "$system$directory"
    fi
done

# This shell is the pid namespace's first process, which ignores the signals it has no handler
# for; the command is its child, so that a signal reaches it as anywhere else.
set +e
if $inChroot; then
    chroot "$system" /usr/bin/env -i \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LC_ALL=C.UTF-8 TERM="${TERM:-dumb}" "${env[@]}" "$@"
else
    ORVEX_SYSTEM_ROOT=$system ORVEX_SYSTEM_CACHED=$root "$@"
fi
exit $?
