"""What the end-to-end scripts of the .run file share: their command line, a work directory with
a home of its own, the environment without a display, files made with orvex-pack behind the stub
or crafted with the record filled in as the packer fills it, a small script installer that
reports what it was given, and the .run file in a pseudo-terminal.

The record is read here from the layout alone: the first "MAGICx_P" at a multiple of 16, the
payload offset, the tag "OrvexSum", the payload's size, its SHA-256 and the stub's SHA-256 with
bytes 24 to 95 of the record taken as zeros, then the tag "OrvexDim" and what the payload takes
unpacked, as the stub counts it (unpacked_size below).

Usage of a script: SCRIPT --run FILE --stub STUB --pack ORVEX_PACK --distribution DIR --version V
"""
import argparse
import atexit
import fcntl
import hashlib
import io
import os
import pty
import re
import select
import shutil
import signal
import stat
import struct
import subprocess
import tarfile
import tempfile
import termios
import time

parser = argparse.ArgumentParser()
parser.add_argument("--run", required=True)
parser.add_argument("--stub", required=True)
parser.add_argument("--pack", required=True)
parser.add_argument("--distribution", required=True)
parser.add_argument("--version", required=True)
options = parser.parse_args()

work = tempfile.mkdtemp(prefix="orvex-setup-")
os.chmod(work, 0o755)
home = os.path.join(work, "home")
os.makedirs(home)
base_env = {k: v for k, v in os.environ.items()
            if k not in ("DISPLAY", "WAYLAND_DISPLAY", "KDE_FULL_SESSION",
                         "GNOME_DESKTOP_SESSION_ID", "PAGER", "QT_QPA_PLATFORM", "TMPDIR")}
base_env.update(HOME=home, LC_ALL="C.UTF-8", XDG_DATA_HOME=os.path.join(home, ".local/share"))
with open(options.stub, "rb") as f:
    stub = f.read()
run_file = os.path.join(work, "orvex.run")
shutil.copy2(options.run, run_file)
_counter = 0
# Process groups started here that may still run: ended when the script ends, however it ends.
_groups = set()


def _end_groups():
    for group in list(_groups):
        try:
            os.killpg(group, signal.SIGKILL)
        except OSError:
            pass


def cleanup():
    """Ends what is still running and removes the work directory."""
    _end_groups()
    shutil.rmtree(work, ignore_errors=True)


# Also when a script stops on an exception.
atexit.register(cleanup)


def fresh(name):
    """A new empty directory below the work directory."""
    global _counter
    _counter += 1
    path = os.path.join(work, "%s-%d" % (name, _counter))
    os.makedirs(path)
    return path


def run(program, arguments, env=None, stdin=subprocess.DEVNULL, cwd=None, timeout=120,
        prefix=()):
    """Runs program in a process group of its own; everything in the group is ended after it, or
    when the time is up."""
    process = subprocess.Popen(list(prefix) + [program] + arguments, stdin=stdin,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=env or base_env, cwd=cwd or work, start_new_session=True)
    _groups.add(process.pid)
    try:
        out, err = process.communicate(timeout=timeout)
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except OSError:
            pass
        process.wait()
        _groups.discard(process.pid)
    return process.returncode, out.decode(), err.decode()


def record_of(data):
    at = 0
    while True:
        at = data.find(b"MAGICx_P", at)
        if at < 0 or at % 16 == 0:
            break
        at += 1
    offset, = struct.unpack_from("<Q", data, at + 8)
    length, = struct.unpack_from("<Q", data, at + 24)
    unpacked, = struct.unpack_from("<Q", data, at + 104)
    return {"at": at, "offset": offset, "tag": data[at + 16:at + 24], "length": length,
            "payload": data[at + 32:at + 64], "stub": data[at + 64:at + 96],
            "dimension_tag": data[at + 96:at + 104], "unpacked": unpacked}


def unpacked_size(members):
    """What the stub counts for a list of TarInfo: 4 KiB for every entry and for every directory
    on a path that no entry brought before, and a file's data in whole blocks of 4 KiB."""
    directories = set()
    total = 0
    for info in members:
        parts = [p for p in info.name.split("/") if p not in ("", ".")]
        if not parts:
            continue
        for depth in range(1, len(parts)):
            prefix = "/".join(parts[:depth])
            if prefix not in directories:
                directories.add(prefix)
                total += 4096
        if info.isdir():
            directories.add("/".join(parts))
        total += 4096 + (-(-info.size // 4096) * 4096 if info.isreg() else 0)
    return total


def tree(root):
    """Every entry below root: its type, mode, and contents or link target."""
    entries = {}
    for directory, names, files in os.walk(root):
        for name in names + files:
            path = os.path.join(directory, name)
            info = os.lstat(path)
            relative = os.path.relpath(path, root)
            if stat.S_ISLNK(info.st_mode):
                entries[relative] = ("link", os.readlink(path))
            elif stat.S_ISDIR(info.st_mode):
                entries[relative] = ("dir",)
            else:
                with open(path, "rb") as f:
                    entries[relative] = ("file", oct(info.st_mode & 0o7777),
                                         hashlib.sha256(f.read()).hexdigest())
    return entries


def pack(name, files):
    """A .run file made with orvex-pack behind the stub, from {relative path: (mode, bytes)}."""
    source = fresh(name + "-tree")
    for relative, (mode, contents) in files.items():
        path = os.path.join(source, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(contents)
        os.chmod(path, mode)
    output = os.path.join(work, name + ".run")
    subprocess.run([options.pack, "--gzip", "--stub", options.stub, output, source], check=True,
                   stdout=subprocess.DEVNULL)
    return output


def craft(name, members, unpacked=None, payload=None):
    """A .run file from the stub and a pax tar (gzip) of members: (TarInfo, bytes or None), or
    the payload given, with the record filled in as orvex-pack fills it. The unpacked size is
    unpacked, else what the stub counts of the members."""
    if payload is None:
        buffer = io.BytesIO()
        with tarfile.open(fileobj=buffer, mode="w:gz", format=tarfile.PAX_FORMAT) as archive:
            for info, contents in members:
                if contents is not None:
                    info.size = len(contents)
                archive.addfile(info, io.BytesIO(contents) if contents is not None else None)
        payload = buffer.getvalue()
    if unpacked is None:
        unpacked = unpacked_size([info for info, _ in members])
    image = bytearray(stub)
    at = record_of(bytes(image))["at"]
    struct.pack_into("<QQ", image, at + 8, len(stub), 0)
    image[at + 16:at + 24] = b"OrvexSum"
    struct.pack_into("<Q", image, at + 24, len(payload))
    image[at + 32:at + 64] = hashlib.sha256(payload).digest()
    struct.pack_into("<Q", image, at + 104, unpacked)
    zeroed = bytearray(image)
    zeroed[at + 24:at + 96] = bytes(72)
    image[at + 64:at + 96] = hashlib.sha256(zeroed).digest()
    path = os.path.join(work, name + ".run")
    with open(path, "wb") as f:
        f.write(bytes(image) + payload)
    os.chmod(path, 0o755)
    return path


def member(name, kind=tarfile.REGTYPE, mode=0o644, target="", contents=None):
    info = tarfile.TarInfo(name)
    info.type, info.mode, info.linkname = kind, mode, target
    if kind == tarfile.REGTYPE and contents is None:
        contents = b""
    return info, contents


# A script installer: it writes what it got into $REPORT and does what its first argument says.
report = os.path.join(work, "report")
script = ("#!/bin/sh\n"
          "{ echo \"program=$(basename \"$0\")\"; for a in \"$@\"; do echo \"arg=$a\"; done\n"
          "  echo \"cwd=$(pwd)\"; echo \"dir=$(dirname \"$0\")\"; echo \"tmpdir=$TMPDIR\"\n"
          "  echo \"mode=$(stat -c %a \"$(dirname \"$0\")\")\"; echo \"owner=$(stat -c %U \"$(dirname \"$0\")\")\"\n"
          "  sed -n 's/^SigIgn:[[:space:]]*/ignored=/p' /proc/$$/status\n"
          "  echo \"nofile=$(ulimit -Sn)\"\n"
          "  ls \"$(dirname \"$0\")\" | sed 's/^/has=/'; } > \"$REPORT\"\n"
          "case \"$1\" in\n"
          "  status) exit \"$2\" ;;\n"
          "  crash) kill -SEGV $$ ;;\n"
          "  wait) echo waiting > \"$REPORT.ready\"; exec sleep 60 ;;\n"
          "  leave) (trap '' TERM; exec sleep 60) & echo $! > \"$REPORT.grandchild\";\n"
          "    echo waiting > \"$REPORT.ready\"; exec sleep 60 ;;\n"
          "  stubborn) trap '' TERM; sleep 60 & echo $! > \"$REPORT.grandchild\";\n"
          "    echo waiting > \"$REPORT.ready\"; while :; do wait; done ;;\n"
          "  raw) trap '' TERM; : > \"$TMPDIR/licence-terms-planted.txt\"; stty -icanon -echo;\n"
          "    printf 'a pager prompt:'; sleep 60 & echo waiting > \"$REPORT.ready\";\n"
          "    while :; do wait; done ;;\n"
          "esac\n").encode()


def read_report():
    try:
        with open(report) as f:
            lines = f.read().splitlines()
    except OSError:
        return {}
    result = {}
    for line in lines:
        key, _, value = line.partition("=")
        result.setdefault(key, []).append(value)
    return result


def wait_for(condition, timeout=30):
    """Polls condition until it holds or the time is up; whether it held."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def modes(fd):
    """The terminal's modes, as far as a user would notice them: line editing and echo."""
    attributes = termios.tcgetattr(fd)
    return {"icanon": bool(attributes[3] & termios.ICANON),
            "echo": bool(attributes[3] & termios.ECHO)}


class Terminal:
    """A program (the .run file unless told) in a pseudo-terminal, as its session's controlling
    terminal; its session is its process group, ended when the script ends."""

    def __init__(self, arguments, env, program=None):
        program = program or run_file
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(work)
                os.execve(program, [program] + arguments, env)
            finally:
                os._exit(127)
        _groups.add(self.pid)
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
        self.output = b""
        self.initial_modes = modes(self.fd)

    def read_until(self, pattern, timeout=60):
        deadline = time.monotonic() + timeout
        while not re.search(pattern, self.output):
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([self.fd], [], [], left)
            try:
                chunk = os.read(self.fd, 65536) if ready else b""
            except OSError:
                chunk = b""
            if not chunk:
                return False
            self.output += chunk
        return True

    def modes(self):
        return modes(self.fd)

    def text(self):
        """The output without escape sequences, line ends as the terminal moves: what is left
        at a line's start shows whether a message began on a fresh line."""
        return re.sub(rb"\x1b(\[[0-9;?]*[ -/]*[@-~]|[()][0-9A-Za-z]|[=>78])", b"", self.output)

    def finish(self, timeout=60):
        """Reads until the program has ended; its status, or "hung" (then everything in its
        session is killed)."""
        self.read_until(b"\\Z-never", timeout=timeout)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.final_modes = modes(self.fd)
                self._end()
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.05)
        self._end()
        os.waitpid(self.pid, 0)
        return "hung"

    def _end(self):
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except OSError:
            pass
        _groups.discard(self.pid)
        os.close(self.fd)
