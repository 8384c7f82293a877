# Timing helpers of the installer benchmarks, sourced by textinstall.sh, writespeed.sh and
# setup.sh: every run is kept, and the median of the rounds is reported.

# Times "$@" once into the list <name>Times, with the peak resident set into <name>Kib.
measure() {
    local name=$1
    shift
    /usr/bin/time -f "%e %M" -o measure.out "$@" >/dev/null 2>&1 </dev/null || {
        echo "${0##*/}: $name failed" >&2
        exit 1
    }
    local seconds kib
    read -r seconds kib <measure.out
    eval "${name}Times=\"\${${name}Times:-} $seconds\" ${name}Kib=$kib"
}
median() { # median NAME
    eval "printf '%s\n' \${${1}Times}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
ratio() { awk "BEGIN { printf \"%.2f\", $1 / $2 }"; }

# One line of a report: what was timed, its median in seconds, its peak resident set in KiB.
row() { printf '  %-52s %7s %9s\n' "$1" "$2" "$3"; }

# A distribution for the text installer: the program, the licence terms of the demonstration
# distribution ($top is the source tree) and a link to the payload.
distribution() { # distribution DIRECTORY INSTALLER PAYLOAD
    mkdir -p "$1"
    cp "$2" "$1/"
    cp -r "$top/demo/license_terms" "$1/"
    ln -s "$3" "$1/orvex.tgz"
}
