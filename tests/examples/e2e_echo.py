#!/usr/bin/env python3
"""The examples as a user runs them: orvex-echo-server and orvex-echo-client over TLS (the
default) and over challenge-response, with messages counted and typed, a second server of the
same name, a communications log, and SIGTERM while a client is connected.

The library's settings are read with their prefixes: ORVEX_AUTH_MODE, ORVEX_LOGS.

Usage: e2e_echo.py --server ORVEX_ECHO_SERVER --client ORVEX_ECHO_CLIENT
"""
import argparse
import os
import select
import signal
import stat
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
options = parser.parse_args()

work = tempfile.mkdtemp(prefix="orvex-echo-")
env = {k: v for k, v in os.environ.items() if not k.endswith("AUTH_MODE") and not k.endswith("LOGS")}
env.update(TMPDIR=work, USER="tester", LOGNAME="tester")


def start_server(name, extra=None):
    process = subprocess.Popen([options.server, name], env=dict(env, **(extra or {})),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    ready, _, _ = select.select([process.stdout], [], [], 20)
    line = process.stdout.readline().decode() if ready else ""
    return process, line


def client(arguments, extra=None, stdin=b""):
    done = subprocess.run([options.client] + arguments, env=dict(env, **(extra or {})),
                          input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


logs = os.path.join(work, "logs")


def private_files():
    found = {}
    for directory, _, files in os.walk(work):
        if directory.startswith(logs):
            continue
        for name in files:
            path = os.path.join(directory, name)
            found[name] = stat.S_IMODE(os.stat(path).st_mode)
    return found


os.makedirs(logs)
server, line = start_server("demo", {"ORVEX_LOGS": logs})
same("the server says where it listens, over TLS by default",
     True, line.startswith('orvex-echo-server: "demo" listening on port ') and
     line.endswith(" (tls-psk)\n"))
files = private_files()
same("the port and cookie wait in a file only the user can read, beside the pid file",
     (0o600, True), (files.get("demo.connect"), "demo.pid" in files))
same("five counted messages come back in order",
     (0, "".join('<echo n="%d"/>\n' % i for i in range(1, 6)), ""), client(["demo", "5"]))
same("typed lines come back, their text escaped",
     (0, "<line>hello &lt;world&gt; &amp; more</line>\n<line>second</line>\n", ""),
     client(["demo"], stdin=b"hello <world> & more\n\nsecond\n"))
second = subprocess.run([options.server, "demo"], env=env, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, timeout=60)
pid_file = [os.path.join(d, "demo.pid") for d, _, f in os.walk(work) if "demo.pid" in f]
same("a second server of the same name refuses to start",
     (1, 'orvex-echo-server: an echo server named "demo" is running already (its pid file is '
         '"%s")\n' % (pid_file[0] if pid_file else "?")),
     (second.returncode, second.stderr.decode()))
status, out, err = client(["demo", "1"], {"ORVEX_AUTH_MODE": "cram"})
same("a challenge-response client dropped by the TLS server during the handshake says so and ends",
     (1, "", "orvex-echo-client: the server closed the connection during authentication\n"),
     (status, out, err))
log_files = os.listdir(logs)
log_text = open(os.path.join(logs, log_files[0]), errors="replace").read() if log_files else ""
check("the communications log records the messages", '<echo n="3"/>' in log_text, log_files)

# A client connected and waiting for its input when the server is sent SIGTERM: told why, and
# the server ends by the signal with its files gone.
waiting = subprocess.Popen([options.client, "demo"], env=env, stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
waiting.stdin.write(b"first\n")
waiting.stdin.flush()
ready, _, _ = select.select([waiting.stdout], [], [], 20)
echoed = waiting.stdout.readline().decode() if ready else ""
server.send_signal(signal.SIGTERM)
server_status = server.wait(timeout=30)
# The client's input stays open until it has ended on its own: closing it first (communicate()
# does) would let the end of its input race with the server's word, and a busy machine would
# sometimes see the client leave quietly at the end of its input instead.
try:
    waiting.wait(timeout=30)
except subprocess.TimeoutExpired:
    waiting.kill()
    waiting.wait()
out, err = waiting.stdout.read(), waiting.stderr.read()
waiting.stdin.close()
same("SIGTERM: the waiting client is told why, and the server ends by the signal",
     ("<line>first</line>\n", 1,
      "orvex-echo-client: the server closed the connection: the echo server is shutting down "
      "(Terminated)\n", -signal.SIGTERM),
     (echoed, waiting.returncode, err.decode(), server_status))
same("... its connection and pid files gone", {}, {k: v for k, v in private_files().items()})

status, out, err = client(["demo", "1"])
check("a client without a server says so",
      status == 1 and err.startswith('orvex-echo-client: no echo server named "demo" is running ('),
      err)

# A handshake that says nothing the server understands ends after a second of it.
server, line = start_server("plain", {"ORVEX_AUTH_MODE": "cram", "ORVEX_HANDSHAKE_TIMEOUT": "1"})
same("over challenge-response as well",
     (True, 0, '<echo n="1"/>\n<echo n="2"/>\n'),
     (line.endswith(" (cram)\n"),) + client(["plain", "2"], {"ORVEX_AUTH_MODE": "cram"})[:2])
status, out, err = client(["plain", "1"])
check("a TLS client dropped by the challenge-response server during the handshake gives the "
      "reason and ends",
      status == 1 and out == "" and err.startswith(
          "orvex-echo-client: the server closed the connection: error during handshake: '"),
      (status, out, err))
server.send_signal(signal.SIGINT)
same("SIGINT ends the server by that signal", -signal.SIGINT, server.wait(timeout=30))

subprocess.run(["rm", "-rf", work])
finish()
