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

# A system with packages is the bare system of its release plus those packages: it starts as a
# copy of that system (made first when missing), so that a release is fetched once per machine.
recipe_of() { # recipe_of NAME: sets suite, packages and recipe
    case $1 in
    build)
        # Besides the libraries and tools of the build: xdg-utils, whose desktop scripts the
        # demonstration suite ships, and git, whose commit the build records.
        suite=bullseye
        packages="build-essential cmake ninja-build pkg-config qtbase5-dev libqt5svg5-dev
                  libarchive-dev libdeflate-dev zlib1g-dev librsvg2-bin fonts-dejavu-core patchelf
                  file binutils xdg-utils git"
        ;;
    bullseye | bookworm)
        suite=$1
        packages=""
        ;;
    workstation)
        suite=bullseye
        packages="xvfb xauth libx11-xcb1 libxkbcommon0 libfontconfig1 libfreetype6 libgl1"
        ;;
    *)
        echo "systemroot.sh: unknown system \"$1\"" >&2
        exit 2
        ;;
    esac
    recipe="$suite minbase $(echo $packages)"
}

made() { # made NAME: whether the system is there, made from its current recipe
    recipe_of "$1"
    [ -f "$roots/$1/.orvex-root" ] && [ "$(cat "$roots/$1/.orvex-root")" = "$recipe" ]
}

make_system() { # make_system NAME, with the lock held
    local name=$1 partial
    made "$name" && return 0
    if [ -n "$packages" ]; then
        local own_suite=$suite own_packages=$packages own_recipe=$recipe
        make_system "$own_suite"
        suite=$own_suite packages=$own_packages recipe=$own_recipe
    fi
    partial=$(mktemp -d "$roots/.$name.XXXXXX")
    partials+=("$partial")
    echo "systemroot.sh: making $name ($suite) in $roots/$name" >&2
    if [ -n "$packages" ]; then
        cp -a "$roots/$suite/." "$partial/"
        rm -f "$partial/.orvex-root"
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
    else
        debootstrap --variant=minbase "$suite" "$partial" "$mirror" >&2
    fi
    echo "$recipe" >"$partial/.orvex-root"
    rm -rf --one-file-system "$roots/$name"
    mv "$partial" "$roots/$name"
}

root=$roots/$name
if made "$name"; then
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
partials=()
trap 'for partial in "${partials[@]}"; do [ -d "$partial" ] && rm -rf --one-file-system "$partial"; done' EXIT
make_system "$name"
echo "$root"
