#!/usr/bin/env bash
# The stream server under load: 200 authenticated clients in 4 processes, each sending 1,000
# quota-limited messages and checking their echoes, while 500 further connections stay silent or
# send garbage. Then a plain accept-and-close loop for comparison; in TLS mode also 2,000
# handshakes one after the other from OpenSSL's client against openssl s_server and against the
# stream server.
#   [LOAD_MODE=tls-psk] bench/streams/load.sh BUILD_DIR    (cram unless LOAD_MODE says otherwise)
# With LOAD_ATTACK=silent (or slow), it measures instead what honest clients meet under a flood:
# FLOOD connections (5,000) from one process that never send a byte (slow: one byte every
# EVERY_MS, 3,000 ms), reopened as soon as the server drops them; after SETTLE seconds (5),
# PROBES honest clients (20) connect one after another and are timed from their connect to the
# echo of their first message. The server's memory and descriptors come last. FLOOD_FROM=127.0.0.2
# sends the flood from another address than the honest clients', as from another host.
set -euo pipefail
bench=${1:-build-bench}/bench/streams/bench-streamserver
cookie=$(head -c 48 /dev/urandom | od -An -tx1 | tr -d ' \n')
out=$(mktemp)
trap 'rm -f "$out"' EXIT
if [ -n "${LOAD_ATTACK:-}" ]; then
    probes=${PROBES:-20}
    "$bench" server "$cookie" "$probes" 0 > "$out" &
    server=$!
    for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.05; done
    port=$(head -1 "$out")
    every=0
    [ "$LOAD_ATTACK" = slow ] && every=${EVERY_MS:-3000}
    "$bench" flood "$port" "${FLOOD:-5000}" "$every" &
    flood=$!
    sleep "${SETTLE:-5}"
    status=0
    "$bench" probe "$port" "$cookie" "$probes" || status=1
    kill "$flood"
    wait "$flood" || true
    wait "$server" || status=1
    tail -n +2 "$out"
    exit $status
fi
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
    handshakes=${1:-build-bench}/bench/streams/bench-tlshandshakes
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
