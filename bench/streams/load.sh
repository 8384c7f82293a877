#!/usr/bin/env bash
# The stream server under load: 200 authenticated clients in 4 processes, each sending 1,000
# quota-limited messages and checking their echoes, while 500 further connections stay silent or
# send garbage. Then a plain accept-and-close loop for comparison; in TLS mode also 2,000
# handshakes one after the other from OpenSSL's client against openssl s_server and against the
# stream server.
#   [LOAD_MODE=tls-psk] bench/streams/load.sh BUILD_DIR    (cram unless LOAD_MODE says otherwise)
#
# With LOAD_ATTACK set it measures instead what honest clients meet under a flood. PROBES honest
# clients (20) connect one after another, each timed from its connect to the echo of its first
# message (PROBE_MS at most), after the flood has run for SETTLE seconds (5); the server reports
# its memory, its descriptors and the longest its event loop went without a turn.
#   silent       FLOOD connections (5,000) from one process that never send a byte, reopened as
#                soon as the server drops them. FLOOD_FROM=127.0.0.2 sends the flood from another
#                address than the honest clients', as from another host.
#   slow         the same, each connection sending one byte every EVERY_MS (3,000 ms).
#   trickle      the table of trickling floods, in both modes: 1,500 and 5,000 connections (FLOODS)
#                sending one byte every 1,000 ms and every 500 ms (RATES), against a server with a
#                descriptor limit of 20,000 (a handshake bound of 1,024).
#   descriptors  the server runs out of descriptors, in both modes: a limit of 1,024 with 600
#                established clients and 450 connections trickling every 500 ms; then a limit of
#                1,024 lowered to 256 with prlimit while 300 connections trickle at that rate.
#                Then, limit 1,024 lowered to 256 under 300 established clients (more than the
#                new limit), and under 600 connections trickling every 100 ms.
#   hog          one authenticated client sends 1 MiB messages for HOG_SECONDS (10) and never
#                reads the echoes, in both modes: the server's peak resident memory is the figure.
#   rate         connection-rate floods against a limit of 1,024: FLOOD (1,000) connections that
#                each send a whole opening (a challenge, or a TLS hello) and then nothing, reopened
#                as the server drops them, at most RATE a second (FLOOD_RATES: 900 and 0, no
#                bound), from the honest clients' address and from 127.0.0.2.
#   rotate       (as root; in a network namespace of its own, 2001:db8::/64 on its loopback)
#                1,500 connections trickling a byte a second from one IPv6 address, then each
#                from a fresh address of the /64; then TLS hellos followed by silence, 900 a
#                second, from fresh addresses.
#   near         a limit of 1,024 with 990 established clients: 30 connections from 127.0.0.2 that
#                send a challenge and then a byte every 500 ms, reopened at 20 and at 60 a second.
# MODES (cram tls-psk) chooses the modes of the last six. The server's figures include the time
# it took to end on SIGTERM (killed after 10 s).
set -euo pipefail
# The floods and the held clients need descriptors of their own.
ulimit -n "$(ulimit -Hn)" 2> /dev/null || true
build=${1:-build-bench}
bench=$build/bench/streams/bench-streamserver
cookie=$(head -c 48 /dev/urandom | od -An -tx1 | tr -d ' \n')
out=$(mktemp)
children=()
cleanup() {
    for pid in "${children[@]}"; do kill "$pid" 2> /dev/null || true; done
    rm -f "$out" "$out.err" "$out.held" "$out.flood"
}
trap cleanup EXIT

# Starts the bench server (arguments after the cookie as for "server"), with the descriptor
# limit given, and sets port.
start_server() {
    local limit=$1
    shift
    (ulimit -n "$limit" && exec "$bench" server "$cookie" "$@") > "$out" 2> "$out.err" &
    server=$!
    children+=("$server")
    for _ in $(seq 200); do [ -s "$out" ] && break; sleep 0.05; done
    port=$(head -1 "$out")
}

# Ends the server (it prints its figures on SIGTERM) and prints them, indented.
stop_server() {
    local start ended=
    start=$(date +%s%N)
    kill -TERM "$server" 2> /dev/null || true
    for _ in $(seq 200); do
        kill -0 "$server" 2> /dev/null || { ended=1; break; }
        sleep 0.05
    done
    if [ -z "$ended" ]; then
        kill -KILL "$server" 2> /dev/null || true
        echo "    the server did not end within 10 s of SIGTERM: killed"
    else
        echo "    ended $(( ($(date +%s%N) - start) / 1000000 )) ms after SIGTERM"
    fi
    wait "$server" || true
    tail -n +2 "$out" | sed 's/^/    /'
    # An event loop that cannot poll (its descriptors beyond the limit) says so on each turn.
    local failed
    failed=$(grep -c 'poll(2) failed' "$out.err" || true)
    [ "$failed" = 0 ] || echo "    the event loop's poll failed $failed times"
    rm -f "$out.err"
}

start_flood() {
    "$bench" flood "$port" "$1" "$2" 2> "$out.flood" &
    flood=$!
    children+=("$flood")
}

stop_flood() {
    kill "$flood" 2> /dev/null || true
    wait "$flood" 2> /dev/null || true
    tail -1 "$out.flood" | sed 's/^/    /'
    rm -f "$out.flood"
}

# Authenticated clients that stay connected (their count, then the port), until release_held.
hold_clients() {
    "$bench" hold "$port" "$cookie" "$1" > "$out.held" 2> /dev/null &
    holder=$!
    children+=("$holder")
    for _ in $(seq 600); do grep -q held "$out.held" 2> /dev/null && break; sleep 0.1; done
    sed 's/^/    /' "$out.held"
}

release_held() {
    kill "$holder" 2> /dev/null || true
    wait "$holder" 2> /dev/null || true
    rm -f "$out.held"
}

# Honest clients against whatever runs now; their figures, indented.
probe() {
    "$bench" probe "$port" "$cookie" "${PROBES:-20}" | sed 's/^/    /' || true
}

attack() {
    local flood=$1 every=$2
    start_server 20000 "${PROBES:-20}" 0
    start_flood "$flood" "$every"
    sleep "${SETTLE:-5}"
    probe
    stop_flood
    stop_server
}

case "${LOAD_ATTACK:-}" in
silent | slow)
    every=0
    [ "$LOAD_ATTACK" = slow ] && every=${EVERY_MS:-3000}
    echo "$LOAD_ATTACK flood of ${FLOOD:-5000} (${LOAD_MODE:-cram}):"
    attack "${FLOOD:-5000}" "$every"
    exit 0
    ;;
trickle)
    for mode in ${MODES:-cram tls-psk}; do
        for flood in ${FLOODS:-1500 5000}; do
            for every in ${RATES:-1000 500}; do
                echo "$flood connections trickling a byte every $every ms ($mode):"
                LOAD_MODE=$mode attack "$flood" "$every"
            done
        done
    done
    exit 0
    ;;
descriptors)
    export PROBE_MS=${PROBE_MS:-10000} PROBES=${PROBES:-10}
    for mode in ${MODES:-cram tls-psk}; do
        export LOAD_MODE=$mode
        echo "descriptor limit 1,024, 600 established clients, 450 trickling every 500 ms ($mode):"
        start_server 1024 "$PROBES" 0
        hold_clients 600
        start_flood 450 500
        sleep "${SETTLE:-5}"
        probe
        stop_flood
        release_held
        stop_server
        echo "descriptor limit 1,024 lowered to 256 while 300 trickle every 500 ms ($mode):"
        start_server 1024 "$PROBES" 0
        start_flood 300 500
        sleep "${SETTLE:-5}"
        prlimit --pid "$server" --nofile=256:
        sleep 2
        probe
        stop_flood
        stop_server
        echo "descriptor limit 1,024 lowered to 256 under 300 established clients ($mode):"
        start_server 1024 "$PROBES" 0
        hold_clients 300
        prlimit --pid "$server" --nofile=256:
        sleep 2
        probe
        release_held
        stop_server
        echo "descriptor limit 1,024 lowered to 256 while 600 trickle every 100 ms ($mode):"
        start_server 1024 "$PROBES" 0
        start_flood 600 100
        sleep "${SETTLE:-5}"
        prlimit --pid "$server" --nofile=256:
        sleep 2
        probe
        stop_flood
        stop_server
    done
    exit 0
    ;;
rate)
    export PROBE_MS=${PROBE_MS:-10000} PROBES=${PROBES:-10}
    for mode in ${MODES:-cram tls-psk}; do
        export LOAD_MODE=$mode FLOOD_OPENING=${mode%-psk}
        for from in 127.0.0.1 127.0.0.2; do
            for rate in ${FLOOD_RATES:-900 0}; do
                echo "${FLOOD:-1000} connections from $from sending an opening and then nothing, $([ "$rate" = 0 ] && echo "reopened at once" || echo "at most $rate a second") ($mode):"
                export FLOOD_FROM=$from FLOOD_RATE=$rate
                start_server 1024 "$PROBES" 0
                start_flood "${FLOOD:-1000}" 0
                sleep "${SETTLE:-5}"
                probe
                stop_flood
                stop_server
            done
        done
    done
    exit 0
    ;;
rotate)
    if [ -z "${ORVEX_LOAD_NAMESPACE:-}" ]; then
        exec unshare -n env ORVEX_LOAD_NAMESPACE=1 "$0" "$@"
    fi
    ip link set lo up
    ip -6 addr add 2001:db8::1/64 dev lo nodad
    ip -6 route replace local 2001:db8::/64 dev lo
    export PROBE_MS=${PROBE_MS:-10000} PROBES=${PROBES:-10} FLOOD_V6=2001:db8::
    for mode in ${MODES:-cram tls-psk}; do
        export LOAD_MODE=$mode
        echo "1,500 connections trickling a byte every 1,000 ms from one IPv6 address ($mode):"
        FLOOD_V6_ONE=1 attack 1500 1000
        echo "1,500 connections trickling a byte every 1,000 ms, each from a fresh address of a /64 ($mode):"
        attack 1500 1000
    done
    echo "TLS hellos and then silence, at most 900 a second, each from a fresh address of a /64 (tls-psk):"
    LOAD_MODE=tls-psk FLOOD_OPENING=tls FLOOD_RATE=900 attack 1000 0
    exit 0
    ;;
near)
    export PROBE_MS=${PROBE_MS:-10000} PROBES=${PROBES:-10}
    for mode in ${MODES:-cram tls-psk}; do
        export LOAD_MODE=$mode FLOOD_OPENING=${mode%-psk} FLOOD_FROM=127.0.0.2
        for rate in 20 60; do
            echo "limit 1,024, 990 established clients, 30 connections from 127.0.0.2 sending an opening and then a byte every 500 ms, reopened at $rate a second ($mode):"
            start_server 1024 "$PROBES" 0
            hold_clients 990
            FLOOD_RATE=$rate start_flood 30 500
            sleep "${SETTLE:-5}"
            probe
            stop_flood
            release_held
            stop_server
        done
    done
    exit 0
    ;;
hog)
    for mode in ${MODES:-cram tls-psk}; do
        export LOAD_MODE=$mode
        echo "a client that sends 1 MiB messages and never reads ($mode):"
        start_server 20000 1 0
        "$bench" hog "$port" "$cookie" "${HOG_SECONDS:-10}" | sed 's/^/    /'
        stop_server
    done
    exit 0
    ;;
"") ;;
*)
    echo "LOAD_ATTACK: silent, slow, trickle, descriptors, hog, rate, rotate or near" >&2
    exit 2
    ;;
esac

export ORVEX_HANDSHAKE_TIMEOUT=${ORVEX_HANDSHAKE_TIMEOUT:-3}
"$bench" server "$cookie" 200 500 > "$out" &
server=$!
for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.05; done
port=$(head -1 "$out")
pids=()
for _ in 1 2 3 4; do "$bench" clients "$port" "$cookie" 50 1000 & pids+=($!); done
"$bench" junk "$port" 500 & pids+=($!)
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
wait "$server" || status=1
tail -n +2 "$out"
"$bench" accept 2000
if [ "${LOAD_MODE:-cram}" = tls-psk ]; then
    handshakes=$build/bench/streams/bench-tlshandshakes
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    # Both servers' processor time is reported too: client and server share the machine, so the
    # handshake rate alone mixes the two.
    times=$(mktemp)
    timeout 120 /usr/bin/time -o "$times" -f '%U %S' openssl s_server -nocert -psk "$cookie" \
        -accept "127.0.0.1:$port" -naccept 2000 -quiet < /dev/null > /dev/null 2>&1 &
    server=$!
    for _ in $(seq 100); do "$handshakes" "$port" "$cookie" 1 > /dev/null 2>&1 && break; sleep 0.05; done
    echo -n "openssl s_server: "
    "$handshakes" "$port" "$cookie" 1999 || status=1
    wait "$server" || true
    read -r user system < "$times" || true
    rm -f "$times"
    awk -v u="${user:-0}" -v s="${system:-0}" 'BEGIN { printf "  processor time: user %.0f ms, " \
        "system %.0f ms, %.0f us per connection\n", u * 1000, s * 1000, (u + s) * 1e6 / 2000 }'
    ORVEX_HANDSHAKE_TIMEOUT=3 "$bench" server "$cookie" 2000 0 > "$out" &
    server=$!
    for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.05; done
    echo -n "stream server:    "
    "$handshakes" "$(head -1 "$out")" "$cookie" 2000 || status=1
    wait "$server" || status=1
    sed -n 's/^processor time/  processor time/p' "$out"
fi
exit $status
