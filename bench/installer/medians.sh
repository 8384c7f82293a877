# Timing helpers of the installer benchmarks, sourced by textinstall.sh and setup.sh: every run
# is kept, and the median of the rounds is reported.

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
