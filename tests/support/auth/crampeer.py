#!/usr/bin/env python3
"""An independent peer of the suite's challenge-response handshake, written from the wire format
alone, for the tests. Every handshake line ends with a line feed:

  1 client -> server: Cc [SP name-or-"-" [SP client type]]
  2 server -> client: Rs SP Cs [SP handshake info]      Rs = digest(Cs, Cc, K)
  3 client -> server: Rc                                Rc = digest(Cc, Cs, K)

digest(a, b, c) is the first 20 bytes of SHA-256(a + b + c) as 40 lowercase hex digits; K is the
cookie, followed in mode cram-port by the port number in decimal. Then messages flow, each one
"<ZUV_MESSAGE>" + UTF-8 text + "</ZUV_MESSAGE>".

Modes (what happened is printed as JSON lines on standard output):
  client HOST PORT [options]   connect (with --wait-for-line, once a line has come on standard
                               input), shake hands, send messages, print what comes back
  server [options]             listen on 127.0.0.1, print {"port": N}, serve one connection
  relay TARGET_PORT            listen on 127.0.0.1, print {"port": N}, forward one connection
"""
import argparse
import hashlib
import json
import os
import re
import select
import socket
import sys
import time


def digest(a, b, c):
    return hashlib.sha256(a + b + c).hexdigest()[:40]


def secret(args, port):
    cookie = args.cookie.encode("latin-1")
    return cookie + str(port).encode() if args.mode == "cram-port" else cookie


def say(**what):
    print(json.dumps(what), flush=True)


def read_line(sock, pending):
    while b"\n" not in pending:
        chunk = sock.recv(65536)
        if not chunk:
            return None, pending
        pending += chunk
    line, rest = pending.split(b"\n", 1)
    return line, rest


MESSAGE = re.compile(rb"<ZUV_MESSAGE>(.*?)</ZUV_MESSAGE>", re.S)


def read_messages(sock, pending, seconds, wanted=None):
    """Framed messages until the peer closes, `wanted` have come, or the time is up."""
    messages = []
    end = time.monotonic() + seconds
    closed = False
    while time.monotonic() < end and (wanted is None or len(messages) < wanted):
        for match in list(MESSAGE.finditer(pending)):
            messages.append(match.group(1).decode("utf-8", "replace"))
        last = None
        for last in MESSAGE.finditer(pending):
            pass
        if last:
            pending = pending[last.end():]
        if wanted is not None and len(messages) >= wanted:
            break
        ready, _, _ = select.select([sock], [], [], max(0.0, end - time.monotonic()))
        if not ready:
            break
        chunk = sock.recv(65536)
        if not chunk:
            closed = True
            break
        pending += chunk
    for match in MESSAGE.finditer(pending):
        messages.append(match.group(1).decode("utf-8", "replace"))
    return messages, closed


def framed(text):
    return b"<ZUV_MESSAGE>" + text.encode("utf-8") + b"</ZUV_MESSAGE>"


def client(args):
    if args.wait_for_line:
        # Started early by a test that cannot start processes when it wants the connection.
        sys.stdin.readline()
    sock = socket.create_connection((args.host, args.port), timeout=30)
    sock.settimeout(30)
    challenge = os.urandom(32).hex()
    if args.challenge is not None:
        challenge = args.challenge
    line1 = challenge
    if args.type:
        line1 += " " + (args.name or "-") + " " + args.type
    elif args.name:
        line1 += " " + args.name
    if args.silent:
        time.sleep(args.linger)
        messages, closed = read_messages(sock, b"", 1)
        say(closed=closed)
        return
    first = line1.encode("utf-8") + b"\n"
    if args.long_line:
        first = b"a" * args.long_line
    sock.sendall(first + args.junk.encode("latin-1"))
    if args.close_after_first:
        sock.close()
        say(closed=True)
        return
    line2, pending = read_line(sock, b"")
    if line2 is None:
        say(line2=None, closed=True)
        return
    fields = line2.decode("utf-8").split(" ")
    response, server_challenge = fields[0], fields[1] if len(fields) > 1 else ""
    k = secret(args, args.secret_port or args.port)
    expected = digest(server_challenge.encode(), challenge.encode(), k)
    reply = digest(challenge.encode(), server_challenge.encode(), k)
    if args.reflect:
        reply = response
    if args.response == "upper":
        reply = reply.upper()
    elif args.response == "space":
        reply += " "
    elif args.response == "cr":
        reply += "\r"
    say(line2=line2.decode("utf-8"), server_verified=response == expected)
    out = reply.encode("utf-8") + b"\n" + b"".join(framed(m) for m in args.send_with_response)
    sock.sendall(out)
    for message in args.send:
        sock.sendall(framed(message))
    messages, closed = read_messages(sock, pending, args.linger, args.expect)
    say(messages=messages, closed=closed)


def server(args):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    say(port=port)
    listener.settimeout(30)
    sock, _ = listener.accept()
    sock.settimeout(30)
    line1, pending = read_line(sock, b"")
    if line1 is None:
        say(line1=None)
        return
    fields = line1.decode("utf-8").split(" ")
    client_challenge = fields[0]
    server_challenge = os.urandom(32).hex()
    if args.challenge is not None:
        server_challenge = client_challenge if args.challenge == "echo" else args.challenge
    k = secret(args, args.secret_port or port)
    response = digest(server_challenge.encode(), client_challenge.encode(), k)
    if args.response == "upper":
        response = response.upper()
    reply = response
    if not args.single_field:
        reply += " " + server_challenge
        if args.info:
            reply += " " + args.info
    sock.sendall(reply.encode("utf-8") + b"\n" + b"".join(framed(m) for m in args.send_with_response))
    line3, pending = read_line(sock, pending)
    expected = digest(client_challenge.encode(), server_challenge.encode(), k)
    say(line1=line1.decode("utf-8"),
        line3=None if line3 is None else line3.decode("utf-8"),
        client_verified=line3 is not None and line3.decode("utf-8") == expected)
    if line3 is None:
        return
    for message in args.send:
        sock.sendall(framed(message))
    messages, closed = read_messages(sock, pending, args.linger, args.expect)
    say(messages=messages, closed=closed)


def relay(args):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    say(port=listener.getsockname()[1])
    listener.settimeout(30)
    near, _ = listener.accept()
    far = socket.create_connection(("127.0.0.1", args.target), timeout=30)
    end = time.monotonic() + args.linger
    peers = {near: far, far: near}
    while time.monotonic() < end:
        ready, _, _ = select.select(list(peers), [], [], 0.5)
        for sock in ready:
            data = sock.recv(65536)
            if not data:
                return
            peers[sock].sendall(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("role", choices=["client", "server", "relay"])
    parser.add_argument("host", nargs="?")
    parser.add_argument("port", nargs="?", type=int)
    parser.add_argument("--target", type=int)
    parser.add_argument("--cookie", default="")
    parser.add_argument("--mode", default="cram")
    parser.add_argument("--secret-port", type=int)
    parser.add_argument("--name", default="")
    parser.add_argument("--type", default="")
    parser.add_argument("--info", default="")
    parser.add_argument("--challenge")
    parser.add_argument("--reflect", action="store_true")
    parser.add_argument("--response", default="")
    parser.add_argument("--single-field", action="store_true")
    parser.add_argument("--junk", default="")
    parser.add_argument("--long-line", type=int, default=0)
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--close-after-first", action="store_true")
    parser.add_argument("--send", action="append", default=[])
    parser.add_argument("--send-with-response", action="append", default=[])
    parser.add_argument("--expect", type=int)
    parser.add_argument("--linger", type=float, default=3.0)
    parser.add_argument("--wait-for-line", action="store_true")
    args = parser.parse_args()
    {"client": client, "server": server, "relay": relay}[args.role](args)


if __name__ == "__main__":
    main()
