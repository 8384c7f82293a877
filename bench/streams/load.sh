#!/usr/bin/env bash
# The stream server under load: 200 authenticated clients in 4 processes, each sending 1,000
# quota-limited messages and checking their echoes, while 500 further connections stay silent or
# send garbage. Then a plain accept-and-close loop for comparison.
#   [LOAD_MODE=tls-psk] bench/streams/load.sh BUILD_DIR    (cram unless LOAD_MODE says otherwise)
set -euo pipefail
bench=${1:-build-bench}/bench/streams/bench-streamserver
cookie=$(head -c 48 /dev/urandom | od -An -tx1 | tr -d ' \n')
export ORVEX_HANDSHAKE_TIMEOUT=${ORVEX_HANDSHAKE_TIMEOUT:-3}
out=$(mktemp)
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
rm -f "$out"
"$bench" accept 2000
exit $status
