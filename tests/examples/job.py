#!/usr/bin/env python3
"""A parallel job of the suite in miniature: one orvex-echo-server and many orvex-echo-client
ranks spread over simulated nodes, each node a network namespace of its own joined to the
server's by a veth link to a bridge. Run it under "unshare -n -m" as root: the bridge, the links
and the nodes exist only inside that private namespace and go with it.

For each authentication mode (TLS, challenge-response):
  wave 1: every rank connects at once and sends MESSAGES messages under the server's quota; all
          must come back; the time until every rank has its first echo, the messages per second,
          and the server's descriptors and memory before and after are measured;
  wave 2: every rank connects and sends one message, then waits; the server is sent SIGTERM:
          every rank must be told why and end, and the server must end by the signal.
Then the same number of plain TCP connections, from the same nodes, for comparison.

Usage: job.py --server S --client C [--nodes 8] [--ranks 16] [--messages 20] [--report]
Without --report it checks (a test); with it, it prints the figures (a benchmark).
"""
import argparse
import atexit
import os
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import time

# The shared checks live in the source tree, which a test run must not write into.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tapcheck import check, finish, same  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--server", required=True)
parser.add_argument("--client", required=True)
parser.add_argument("--nodes", type=int, default=8)
parser.add_argument("--ranks", type=int, default=16)
parser.add_argument("--messages", type=int, default=20)
parser.add_argument("--report", action="store_true")
options = parser.parse_args()


def sh(*command):
    subprocess.run(command, check=True)


# The network: a bridge in this namespace (the server's node, 10.9.0.1), a node per namespace.
sh("ip", "link", "set", "lo", "up")
sh("ip", "link", "add", "br0", "type", "bridge")
sh("ip", "addr", "add", "10.9.0.1/16", "dev", "br0")
sh("ip", "link", "set", "br0", "up")
nodes = []
for n in range(options.nodes):
    holder = subprocess.Popen(["unshare", "-n", "sleep", "3600"])
    for _ in range(100):
        if os.readlink("/proc/%d/ns/net" % holder.pid) != os.readlink("/proc/self/ns/net"):
            break
        time.sleep(0.01)
    sh("ip", "link", "add", "host%d" % n, "type", "veth", "peer", "name", "node%d" % n)
    sh("ip", "link", "set", "host%d" % n, "master", "br0", "up")
    sh("ip", "link", "set", "node%d" % n, "netns", str(holder.pid))
    address = "10.9.%d.%d" % (1 + n // 250, 1 + n % 250)
    sh("nsenter", "-t", str(holder.pid), "-n", "sh", "-c",
       "ip link set lo up && ip link set node%d name eth0 && ip addr add %s/16 dev eth0 && "
       "ip link set eth0 up" % (n, address))
    nodes.append(holder)

def kill_nodes():
    for node in nodes:
        if node.poll() is None:
            node.kill()
            node.wait()


# Whatever happens below, the nodes go with the script.

atexit.register(kill_nodes)

work = tempfile.mkdtemp(prefix="orvex-job-")
base_env = {k: v for k, v in os.environ.items() if "AUTH_MODE" not in k and "LOGS" not in k}
base_env.update(TMPDIR=work)
total = options.nodes * options.ranks


def server_state(pid):
    status = open("/proc/%d/status" % pid).read()
    fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
    return (len(os.listdir("/proc/%d/fd" % pid)), int(fields["VmRSS"].split()[0]),
            int(fields["VmHWM"].split()[0]))


def start_ranks(env, lines):
    """Every rank started at once on its node; each gets lines on its standard input."""
    ranks = []
    for n, node in enumerate(nodes):
        for r in range(options.ranks):
            process = subprocess.Popen(
                ["nsenter", "-t", str(node.pid), "-n", options.client, "--host", "10.9.0.1", "job"],
                env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            ranks.append(process)
    for index, process in enumerate(ranks):
        process.stdin.write("".join("rank %d message %d\n" % (index, m) for m in range(lines))
                            .encode())
        process.stdin.flush()
    return ranks


def read_until(ranks, wanted_lines, timeout):
    """Reads the ranks' output until each has wanted_lines lines; the time each got its first."""
    selector = selectors.DefaultSelector()
    output = {id(p): b"" for p in ranks}
    first = {}
    started = time.monotonic()
    for process in ranks:
        selector.register(process.stdout, selectors.EVENT_READ, process)
    pending = set(id(p) for p in ranks)
    deadline = started + timeout
    while pending and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=1):
            process = key.data
            data = os.read(process.stdout.fileno(), 65536)
            if not data:
                selector.unregister(process.stdout)
                pending.discard(id(process))
                continue
            output[id(process)] += data
            if id(process) not in first:
                first[id(process)] = time.monotonic() - started
            if output[id(process)].count(b"\n") >= wanted_lines:
                pending.discard(id(process))
                selector.unregister(process.stdout)
    return output, first, time.monotonic() - started


figures = []
for mode in ("tls-psk", "cram"):
    env = dict(base_env, ORVEX_AUTH_MODE=mode)
    server = subprocess.Popen([options.server, "job"], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    server.stdout.readline()
    time.sleep(0.2)
    before = server_state(server.pid)

    # Wave 1 twice: what the first round leaves the server holding is the heap the allocator
    # keeps and what TLS sets up once; a leak would show again in the second.
    afters = []
    for round_number in (1, 2):
        started = time.monotonic()
        ranks = start_ranks(env, options.messages)
        for process in ranks:
            process.stdin.close()
        output, first, _ = read_until(ranks, options.messages, 120)
        statuses = [p.wait(timeout=120) for p in ranks]
        elapsed = time.monotonic() - started
        echoed = sum(out.count(b"</line>") for out in output.values())
        check("%s, round %d: %d ranks on %d nodes each get all %d echoes back" %
              (mode, round_number, total, options.nodes, options.messages),
              echoed == total * options.messages and statuses == [0] * total,
              "echoes %d of %d; statuses %s" % (echoed, total * options.messages,
                                                sorted(set(statuses))))
        time.sleep(1)
        afters.append(server_state(server.pid))
        check("%s, round %d: the server's descriptors return to their start once the ranks are "
              "gone" % (mode, round_number), afters[-1][0] == before[0],
              "before %s, after %s" % (before, afters[-1]))
        # What TLS and the toolkit set up once stays; the clients' buffers do not.
        check("%s, round %d: the server's memory returns to within 4 MiB of its start" %
              (mode, round_number), afters[-1][1] <= before[1] + 4096,
              "before %s, after %s" % (before, afters[-1]))
        if round_number == 1:
            connected = max(first.values()) if first else float("nan")
            rate = total * options.messages / elapsed
    after = afters[0]
    # A leak would grow the server by as much in the second round as in the first.
    check("%s: the second round grows the server by at most half of what the first did" % mode,
          afters[1][1] - afters[0][1] <= (afters[0][1] - before[1]) / 2 + 1024,
          "before %s, after the rounds %s" % (before, afters))

    ranks = start_ranks(env, 1)
    output, _, _ = read_until(ranks, 1, 120)
    waiting = sum(1 for out in output.values() if out.count(b"\n") >= 1)
    peak = server_state(server.pid)[2]
    server.send_signal(signal.SIGTERM)
    server_status = server.wait(timeout=60)
    told = 0
    for process in ranks:
        try:
            _, err = process.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            process.kill()
            _, err = process.communicate()
        if (process.returncode == 1 and err == b"orvex-echo-client: the server closed the "
                b"connection: the echo server is shutting down (Terminated)\n"):
            told += 1
    check("%s: SIGTERM with %d ranks waiting: every one told why, the server ended by it" %
          (mode, waiting), (waiting, told, server_status) == (total, total, -signal.SIGTERM),
          "waiting %d, told %d, server %s" % (waiting, told, server_status))
    check("%s: the server's files are gone" % mode,
          not any(f.startswith("job.") for _, _, fs in os.walk(work) for f in fs))
    figures.append((mode, connected, rate, peak, before, afters[0], afters[1]))

# The same number of plain TCP connections, from the same nodes, all at once.
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("10.9.0.1", 0))
listener.listen(4096)
port = listener.getsockname()[1]
connector = ("import socket, sys, time\n"
             "s = [socket.create_connection(('10.9.0.1', %d)) for _ in range(%d)]\n"
             "sys.stdout.write('%%d\\n' %% len(s)); sys.stdout.flush(); sys.stdin.read()\n"
             % (port, options.ranks))
started = time.monotonic()
plain = [subprocess.Popen(["nsenter", "-t", str(node.pid), "-n", sys.executable, "-c", connector],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE) for node in nodes]
accepted = []
while len(accepted) < total and time.monotonic() - started < 60:
    connection, _ = listener.accept()
    accepted.append(connection)
plain_time = time.monotonic() - started
for process in plain:
    process.stdin.close()
    process.wait(timeout=30)
check("%d plain TCP connections are accepted" % total, len(accepted) == total, len(accepted))

kill_nodes()
subprocess.run(["rm", "-rf", work])

if options.report:
    print()
    print("%d ranks on %d nodes, %d messages each" % (total, options.nodes, options.messages))
    print("  messages/s over the whole wave, the ranks' start included")
    print("  %-8s %18s %12s %18s %36s" % ("mode", "all connected (s)", "messages/s",
                                         "server peak (MiB)", "server fds/RSS: before, round 1, 2"))
    for mode, connected, rate, peak, before, first_round, second_round in figures:
        print("  %-8s %18.2f %12.0f %18.1f %36s" % (
            mode, connected, rate, peak / 1024.0,
            "%d/%.1f, %d/%.1f, %d/%.1f MiB" % (before[0], before[1] / 1024.0, first_round[0],
                                               first_round[1] / 1024.0, second_round[0],
                                               second_round[1] / 1024.0)))
    print("  plain TCP: %d connections accepted in %.2f s (start of the connecting programs "
          "included)" % (total, plain_time))
finish()
