#!/bin/sh
# The suite must leave the machine as it found it: "record" lists, before the first test, the
# directories a desktop registration or a test as root could write into (the system's data
# directories, and the user's home: its own entries and the places where desktops keep menus,
# icons, file types, settings and caches); "compare", after the last test, lists them again and
# fails, naming every difference, when anything changed.
# Usage: machinestate.sh record|compare STATEFILE
set -u
mode=$1
state=$2
list() {
    for directory in /usr/share /usr/local/share /etc/xdg; do
        [ -d "$directory" ] && find "$directory" -printf '%y %m %s %T@ %p\n' 2>/dev/null
    done
    if [ -n "${HOME-}" ] && [ -d "$HOME" ]; then
        find "$HOME" -mindepth 1 -maxdepth 1 -printf '%y %p\n' 2>/dev/null
        for directory in .local .config .cache .gnome .gnome2 .kde .mime.types; do
            [ -e "$HOME/$directory" ] && find "$HOME/$directory" -printf '%y %m %s %T@ %p\n' 2>/dev/null
        done
    fi
}
case $mode in
record)
    list | LC_ALL=C sort >"$state"
    echo "recorded $(wc -l <"$state") entries"
    ;;
compare)
    if [ ! -f "$state" ]; then
        echo "no record of the machine's state at $state" >&2
        exit 1
    fi
    now=$(mktemp)
    list | LC_ALL=C sort >"$now"
    if ! diff -u "$state" "$now" >"$now.diff"; then
        echo "The tests changed the machine outside their scratch space:"
        grep '^[-+][^-+]' "$now.diff"
        rm -f "$now" "$now.diff"
        exit 1
    fi
    echo "nothing changed in $(wc -l <"$now") entries"
    rm -f "$now" "$now.diff"
    ;;
*)
    echo "usage: $0 record|compare STATEFILE" >&2
    exit 2
    ;;
esac
