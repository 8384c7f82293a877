#!/bin/sh
# Runs one test in namespaces of its own, so that it leaves the machine as it found it:
# - a pid namespace: whatever the test starts ends with it, also when ctest stops it at its time
#   limit (the namespace's first process is killed with unshare, and the kernel then kills every
#   other process in it);
# - a mount namespace in which the system's data directories are overlaid with scratch layers on
#   a file system that goes with the namespace: a desktop registration made as root (system mode
#   writes the menu, the icons and the file types under /usr/share and /etc/xdg) lands there.
# As another user than root nothing is registered system-wide and no namespace can be made; the
# test then runs as it is.
# Usage: isolated.sh PROGRAM [ARGUMENT]...
set -u
if [ "${1-}" != --inside ]; then
    # Nested runs (a test that runs another test) share the namespaces they are in.
    if [ "$(id -u)" -ne 0 ] || [ -n "${ORVEX_ISOLATED-}" ]; then
        exec "$@"
    fi
    exec unshare --pid --fork --kill-child --mount --propagation private \
        --mount-proc -- "$0" --inside "$@"
fi
shift
export ORVEX_ISOLATED=1
# The layers' own file system goes over /mnt, which no test uses, so that a test killed at its
# time limit leaves not even an empty directory behind.
layers=/mnt
if ! mount -t tmpfs -o mode=0700 orvex-test-layers "$layers"; then
    echo "isolated.sh: cannot mount the scratch layers" >&2
    exit 1
fi
layer=0
for directory in /usr/share /usr/local/share /etc/xdg; do
    [ -d "$directory" ] || continue
    layer=$((layer + 1))
    mkdir "$layers/$layer" "$layers/$layer/upper" "$layers/$layer/work"
    if ! mount -t overlay orvex-test-layer \
            -o "lowerdir=$directory,upperdir=$layers/$layer/upper,workdir=$layers/$layer/work" \
            "$directory"; then
        echo "isolated.sh: cannot lay a scratch layer over $directory" >&2
        exit 1
    fi
done
# The first process of a pid namespace gets no signal it has no handler for; the test is its
# child, so that a signal the test sends itself or its group reaches it as anywhere else.
"$@"
status=$?
exit $status
