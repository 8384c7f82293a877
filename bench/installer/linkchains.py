#!/usr/bin/env python3
"""What following the symbolic links of a .run file's payload costs the stub: processor time of
--check and --extract on payloads whose links run through each other as expensively as the archive
can make them, against a payload of as many plain files with names as long (the reference, in the
same run). A payload of any of these shapes is checked once per link, so its time is close to the
reference's; a walk that followed every chain again from the top took minutes on the first two.

  bench/installer/linkchains.py <build directory> [rounds] [other stub]

The build directory holds the stub (demo/orvex-setup.stripped). With another stub (one built
before a change, say), its figures are printed beside, each with a time limit of 120 s. Payloads
and extractions are made in /dev/shm.

The shapes:
  chain-40        40 links, each through the next and 1 KiB of names that do not exist (1 KiB
                  of payload)
  chains-10x400   ten such chains of names and "..", 400 directories down (8 KiB)
  chains-10000    250 chains of 40: as many links as a payload may hold, 1 KiB each
  walks-10000     10,000 links, each down 150 real directories and up again to a file
"""
import gzip
import hashlib
import io
import os
import resource
import shutil
import statistics
import struct
import subprocess
import sys
import tarfile
import tempfile
import time

build = os.path.abspath(sys.argv[1])
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
other = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
stub = os.path.join(build, "demo", "orvex-setup.stripped")
work = tempfile.mkdtemp(prefix="orvex-linkchains-", dir="/dev/shm")


def payload(entries):
    """A gzip-compressed pax archive of (kind, name, link text) as orvex-pack writes it."""
    buffer = io.BytesIO()
    with gzip.GzipFile(fileobj=buffer, mode="wb", mtime=0) as compressed:
        with tarfile.open(fileobj=compressed, mode="w", format=tarfile.PAX_FORMAT) as archive:
            for kind, name, target in entries:
                info = tarfile.TarInfo(name)
                info.mtime = 0
                if kind == "l":
                    info.type, info.linkname, info.mode = tarfile.SYMTYPE, target, 0o777
                elif kind == "d":
                    info.type, info.mode = tarfile.DIRTYPE, 0o755
                archive.addfile(info, io.BytesIO(b"") if kind == "f" else None)
    return buffer.getvalue()


def counted(entries):
    """What the stub counts of the entries: 4 KiB for each, and for each directory a path
    brings."""
    directories, total = set(), 0
    for kind, name, _ in entries:
        parts = name.split("/")
        for depth in range(1, len(parts)):
            prefix = "/".join(parts[:depth])
            if prefix not in directories:
                directories.add(prefix)
                total += 4096
        if kind == "d":
            directories.add(name)
        total += 4096
    return total


def run_file(name, program, entries):
    """The stub program with the payload behind it, the record filled in as orvex-pack does."""
    data = payload(entries)
    with open(program, "rb") as f:
        image = bytearray(f.read())
    at = next(i for i in range(0, len(image) - 112, 16) if image[i:i + 8] == b"MAGICx_P")
    struct.pack_into("<Q", image, at + 8, len(image))
    struct.pack_into("<Q", image, at + 24, len(data))
    image[at + 32:at + 64] = hashlib.sha256(data).digest()
    if image[at + 96:at + 104] == b"OrvexDim":
        struct.pack_into("<Q", image, at + 104, counted(entries))
    zeroed = bytearray(image)
    zeroed[at + 24:at + 96] = bytes(72)
    image[at + 64:at + 96] = hashlib.sha256(zeroed).digest()
    path = os.path.join(work, name + ".run")
    with open(path, "wb") as f:
        f.write(bytes(image) + data)
    os.chmod(path, 0o755)
    return path


def padded_chain(below, name, count, last):
    links = []
    for i in range(count):
        head = "%s%d/" % (name, i + 1) if i + 1 < count else last
        links.append(("l", "%s%s%d" % (below, name, i), head + "z/" * ((1022 - len(head)) // 2)))
    return links


def shapes():
    deep = "a/" * 400
    yield "chain-40", padded_chain("", "c", 40, "")
    tens = [("f", deep + "f", None)]
    for c in range(10):
        for i in range(40):
            nxt = "c%d_%d" % (c, i + 1) if i < 39 else "f"
            k = (1024 - len(nxt)) // 5
            tens.append(("l", deep + "c%d_%d" % (c, i), "x/" * k + "../" * k + nxt))
    yield "chains-10x400", tens
    many = []
    for c in range(250):
        many += padded_chain("", "c%d_" % c, 40, "")
    yield "chains-10000", many
    down = "b/" * 150
    walks = [("d", down.rstrip("/"), None), ("f", "f", None)]
    walks += [("l", "w%d" % i, down + "../" * 150 + "f") for i in range(10000)]
    yield "walks-10000", walks


def reference(entries):
    """As many empty files, with names as long as the links' names and texts together."""
    return [("f", "r%d-%s" % (i, "n" * min(200, len(name) + len(target or ""))), None)
            for i, (kind, name, target) in enumerate(entries)]


def cpu(arguments, limit=120):
    """Processor time (user and system) of one run, or None past the time limit."""
    started = time.monotonic()
    process = subprocess.Popen(arguments, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               start_new_session=True)
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() - started > limit:
            os.killpg(process.pid, 9)
            os.wait4(process.pid, 0)
            return None, "over %d s" % limit
        time.sleep(0.01)
    error = process.stderr.read().decode()
    process.stderr.close()
    return usage.ru_utime + usage.ru_stime, (os.waitstatus_to_exitcode(status), error.strip())


def median(program, arguments):
    times, outcome = [], None
    for _ in range(rounds):
        target = os.path.join(work, "extracted")
        shutil.rmtree(target, ignore_errors=True)
        seconds, outcome = cpu([program] + [a.replace("@", target) for a in arguments])
        if seconds is None:
            return None, outcome
        times.append(seconds)
    shutil.rmtree(os.path.join(work, "extracted"), ignore_errors=True)
    return statistics.median(times), outcome


def show(seconds):
    return "%8.3f" % seconds if seconds is not None else "    over"


try:
    print("processor time, median of %d rounds, seconds%s" % (rounds, "; other stub beside"
                                                              if other else ""))
    for name, entries in shapes():
        row = []
        for label, program in [("this", stub)] + ([("other", other)] if other else []):
            shaped = run_file("%s-%s" % (name, label), program, entries)
            plain = run_file("%s-%s-reference" % (name, label), program, reference(entries))
            for action, arguments in [("--check", ["--check"]), ("--extract", ["--extract", "@"])]:
                seconds, outcome = median(shaped, arguments)
                base, _ = median(plain, arguments)
                ratio = "%.2f" % (seconds / base) if seconds is not None and base else "-"
                row.append("%s %s %s (plain files %s, ratio %s; status %s)"
                           % (label, action, show(seconds), show(base).strip(), ratio,
                              outcome[0] if isinstance(outcome, tuple) else outcome))
        print("%s (%d entries)" % (name, len(entries)))
        for line in row:
            print("  " + line)
finally:
    shutil.rmtree(work, ignore_errors=True)
