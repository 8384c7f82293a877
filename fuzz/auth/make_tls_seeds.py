#!/usr/bin/env python3
"""Seeds for fuzz-tlspsk: what openssl s_client sends first (a TLS 1.2 pre-shared-key
ClientHello, and a TLS 1.3 one), each behind the harness's first byte, which sets the sizes
of the pieces.
    fuzz/auth/make_tls_seeds.py DIR"""
import os
import socket
import subprocess
import sys


def first_flight(options):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    client = subprocess.Popen(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{port}"] + options,
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    listener.settimeout(5)
    connection, _ = listener.accept()
    connection.settimeout(1)
    data = b""
    try:
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        pass
    connection.close()
    client.kill()
    client.wait()
    return data


def main():
    directory = sys.argv[1]
    os.makedirs(directory, exist_ok=True)
    key = "0123456789abcdef0123456789abcdef"
    seeds = {
        "tls12-psk": ["-tls1_2", "-psk", key, "-psk_identity", "TlsPskClientXmlStream",
                      "-cipher", "PSK"],
        "tls13": ["-tls1_3", "-psk", key],
        "tls12-default": ["-tls1_2"],
    }
    for name, options in seeds.items():
        hello = first_flight(options)
        with open(os.path.join(directory, name), "wb") as seed:
            seed.write(b"\x07" + hello)
        print(f"{name}: {len(hello)} bytes")


main()
