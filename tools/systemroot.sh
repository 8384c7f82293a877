#!/usr/bin/env bash
# Makes, once per machine, the Debian systems the distribution is built in and tried on, and
# prints the directory of the one asked for. They live outside the clone, under
# ${ORVEX_ROOTS:-/var/cache/orvex/roots}, and are reused by every later build and test run; a
# system is made again only when its recipe below changes (its stamp records the recipe).
#
#   systemroot.sh build       Debian 11 with the development packages: the oldest release we
#                             support, where the shipped programs are built
#   systemroot.sh bullseye    a bare Debian 11 (debootstrap --variant=minbase)
#   systemroot.sh bookworm    a bare Debian 12
#   systemroot.sh workstation a bare Debian 11 with X's own libraries and Xvfb, no toolkit
#
# Needs root (debootstrap, chroot) and the network the first time.
set -euo pipefail
name=${1:?usage: systemroot.sh build|bullseye|bookworm|workstation}
roots=${ORVEX_ROOTS:-/var/cache/orvex/roots}
mirror=${ORVEX_DEBIAN_MIRROR:-http://deb.debian.org/debian}

case $name in
build)
    suite=bullseye
    packages="build-essential cmake ninja-build pkg-config qtbase5-dev libqt5svg5-dev
              libarchive-dev libdeflate-dev zlib1g-dev librsvg2-bin fonts-dejavu-core patchelf
              file binutils"
    ;;
bullseye | bookworm)
    suite=$name
    packages=""
    ;;
workstation)
    suite=bullseye
    packages="xvfb xauth libx11-xcb1 libxkbcommon0 libfontconfig1 libfreetype6 libgl1"
    ;;
*)
    echo "systemroot.sh: unknown system \"$name\"" >&2
    exit 2
    ;;
esac

root=$roots/$name
recipe="$suite minbase $(echo $packages)"
if [ -f "$root/.orvex-root" ] && [ "$(cat "$root/.orvex-root")" = "$recipe" ]; then
    echo "$root"
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "systemroot.sh: making $root needs root" >&2
    exit 1
fi
command -v debootstrap >/dev/null || {
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >&2
}

# Made beside its place and moved there whole, so that an interrupted run leaves no half system
# that a later run would take for a whole one.
mkdir -p "$roots"
exec 9>"$roots/.lock"
flock 9
if [ -f "$root/.orvex-root" ] && [ "$(cat "$root/.orvex-root")" = "$recipe" ]; then
    echo "$root"
    exit 0
fi
partial=$(mktemp -d "$roots/.$name.XXXXXX")
trap 'rm -rf --one-file-system "$partial"' EXIT
echo "systemroot.sh: making $name ($suite) in $root" >&2
debootstrap --variant=minbase "$suite" "$partial" "$mirror" >&2
if [ -n "$packages" ]; then
    # apt inside the system, with its own /proc and /dev, in namespaces that go with it.
    unshare --mount --pid --fork --propagation private -- sh -c '
        set -e
        mount -t proc proc "$1/proc"
        mount --rbind /dev "$1/dev"
        cp /etc/resolv.conf "$1/etc/resolv.conf"
        shift
        root=$1
        shift
        chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
        chroot "$root" env DEBIAN_FRONTEND=noninteractive \
            apt-get install -y -qq --no-install-recommends "$@"
        chroot "$root" apt-get clean
    ' sh "$partial" "$partial" $packages >&2
fi
echo "$recipe" >"$partial/.orvex-root"
rm -rf --one-file-system "$root"
mv "$partial" "$root"
trap - EXIT
echo "$root"
