#!/usr/bin/env bash
# A job of 1,024 ranks (8 simulated nodes of 128) against one orvex-echo-server, over TLS and
# over challenge-response: the time until every rank is connected, messages per second, the
# server's peak memory and its descriptors and memory before and after, against the same number
# of plain TCP connections. Needs root (network namespaces, inside a private one).
#
#   bench/examples/job.sh <build directory> [ranks per node] [messages per rank]
set -euo pipefail
build=$(cd "${1:?usage: job.sh <build directory> [ranks per node] [messages per rank]}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
exec unshare -n -m python3 "$here/../../tests/examples/job.py" \
    --server "$build/examples/orvex-echo-server" --client "$build/examples/orvex-echo-client" \
    --nodes 8 --ranks "${2:-128}" --messages "${3:-20}" --report
