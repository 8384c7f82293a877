#!/usr/bin/env python3
"""What a .run file may unpack: the record's unpacked size bounds it, so that a small file whose
checksums hold but whose archive expands far beyond its record is refused at the entry that goes
past it, by --check, --list, --extract and the installation alike, before anything is written;
and the free space is checked before anything is unpacked, in temporary file systems too small
for the distribution (a private mount namespace), with both figures in the message. Files whose
record has no unpacked size are refused (orvex-pack fills it in also when it writes into a pipe),
and orvex-pack leaves a stub whose record ends at the digests as it was.

Usage: e2e_setup_space.py --run FILE --stub STUB --pack ORVEX_PACK --distribution DIR --version V
"""
import gzip
import hashlib
import io
import os
import struct
import subprocess
import sys
import tarfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from tapcheck import check, finish, same  # noqa: E402
from setupfixtures import (base_env, cleanup, craft, fresh, member, options, read_report,  # noqa: E402
                           record_of, report, run, run_file, script, stub, unpacked_size,
                           work)

MiB = 1 << 20


class Zeros(io.RawIOBase):
    """size zero bytes, read in pieces, never held whole."""

    def __init__(self, size):
        self.left = size

    def readable(self):
        return True

    def readinto(self, buffer):
        n = min(len(buffer), self.left)
        buffer[:n] = bytes(n)
        self.left -= n
        return n


# --- The record bounds what is unpacked. ---
# 256 MiB of zeros behind an installer, its record saying 1 MiB: about 250 KiB of file.
big = 256 * MiB
compressed = io.BytesIO()
with gzip.GzipFile(fileobj=compressed, mode="wb", compresslevel=1, mtime=0) as stream:
    with tarfile.open(fileobj=stream, mode="w|", format=tarfile.PAX_FORMAT) as archive:
        installer, contents = member("orvex-install", mode=0o755, contents=script)
        installer.size = len(contents)
        archive.addfile(installer, io.BytesIO(contents))
        zeros = tarfile.TarInfo("big")
        zeros.size = big
        archive.addfile(zeros, io.BufferedReader(Zeros(big), 1 << 20))
bomb = craft("bomb", [], unpacked=MiB, payload=compressed.getvalue())
check("the file that expands is small", os.path.getsize(bomb) - len(stub) < 2 * MiB,
      os.path.getsize(bomb))
refusal = ('orvex-setup: "%s" cannot be unpacked: it unpacks to more than the %d bytes its record '
           'gives (at "big"). Its checksums hold, so it was made this way; nothing was unpacked.\n'
           % (bomb, MiB))
started = time.monotonic()
result = run(bomb, ["--check"])
print("# --check refused the 256 MiB entry of a %d-byte file in %.3f s"
      % (os.path.getsize(bomb), time.monotonic() - started))
same("--check refuses the entry that goes past the record", (1, "", refusal), result)
same("--list refuses it the same way, listing nothing", (1, "", refusal), run(bomb, ["--list"]))
target = os.path.join(fresh("extract"), "orvex")
same("--extract refuses it, nothing written", (1, "", refusal, False),
     run(bomb, ["--extract", target]) + (os.path.exists(target),))
temporary = fresh("tmp")
same("installing refuses it before the installer starts, nothing left", (1, "", refusal, [], {}),
     run(bomb, ["status", "0"], env=dict(base_env, TMPDIR=temporary, REPORT=report))
     + (os.listdir(temporary), read_report()))

# Within its record the same payload unpacks.
exact = craft("exact", [], unpacked=unpacked_size([installer, zeros]),
              payload=compressed.getvalue())
same("the same payload with its true size in the record passes --check",
     (0, "OK"), (lambda r: (r[0], r[1].split("\n")[0].split(": ")[-1]))(run(exact, ["--check"])))

# --- Free space, in file systems too small for the distribution. ---
with open(run_file, "rb") as f:
    unpacked = record_of(f.read())["unpacked"]
needs = -(-unpacked // MiB)
check("the distribution records what it unpacks to", unpacked > 4 * MiB, unpacked)


def in_private_mounts(script, arguments):
    """Runs script with sh in a private mount namespace: the file systems it mounts are gone with
    it, and the machine's are not touched."""
    return run("unshare", ["--mount", "--propagation", "private", "sh", "-c",
                           "set -e\n" + script, "sh"] + arguments, env=dict(base_env))


def free_lines(out):
    """The "free=AVAILABLE BLOCKSIZE" lines the script printed, as MiB, rounded down."""
    return [int(line.split()[0][5:]) * int(line.split()[1]) // MiB
            for line in out.splitlines() if line.startswith("free=")]


place = fresh("small")
status, out, err = in_private_mounts(
    'mount -t tmpfs -o size=1m,mode=0755 tmpfs "$1"\n'
    'stat -f -c "free=%a %S" "$1"\n'
    'set +e; "$2" --extract "$1/orvex"; echo "status=$?"\n'
    'ls -A "$1" | sed "s/^/left=/"\n',
    [place, run_file])
free = free_lines(out)
same("--extract into a file system too small: both figures, status 1, nothing written",
     (["status=1"], 'orvex-setup: the distribution needs %d MiB in "%s/orvex", %d MiB free; '
                    "nothing was extracted.\n" % (needs, place, free[0] if free else -1), []),
     ([l for l in out.splitlines() if l.startswith("status=")], err,
      [l for l in out.splitlines() if l.startswith("left=")]))

# Installing: TMPDIR, the directory beside the file and the home all too small. Every place is
# named with its figures, and nothing is written in any of them.
places = [fresh("small-tmp"), fresh("small-beside"), fresh("small-home")]
run_size = os.path.getsize(run_file)
status, out, err = in_private_mounts(
    'mount -t tmpfs -o size=1m,mode=0755 tmpfs "$1"\n'
    'mount -t tmpfs -o size=%d,mode=0755 tmpfs "$2"\n'
    'mount -t tmpfs -o size=1m,mode=0755 tmpfs "$3"\n'
    'cp "$4" "$2/orvex.run"\n'
    'for d in "$1" "$2" "$3"; do stat -f -c "free=%%a %%S" "$d"; done\n'
    'set +e; HOME="$3" TMPDIR="$1" "$2/orvex.run" --accept-license "$5"; echo "status=$?"\n'
    'for d in "$1" "$2" "$3"; do ls -A "$d" | sed "s|^|left=$d/|"; done\n' % (run_size + MiB),
    places + [run_file, os.path.join(work, "never")])
free = free_lines(out) + [-1, -1, -1]
reasons = "; ".join('the distribution needs %d MiB in "%s", %d MiB free' % (needs, p, f)
                    for p, f in zip(places, free))
same("installing where no place has the room: every place with both figures, status 1, nothing "
     "written anywhere",
     (["status=1"], "orvex-setup: found no directory where the installer can be unpacked and run "
                    "(%s). Set TMPDIR to a directory of your own that allows programs and has the "
                    "room, or unpack with --extract DIR.\n" % reasons,
      ["left=%s/orvex.run" % places[1]], False),
     ([l for l in out.splitlines() if l.startswith("status=")], err,
      [l for l in out.splitlines() if l.startswith("left=")],
      os.path.exists(os.path.join(work, "never"))))

# A TMPDIR too small is passed over for the next place that has the room, and that is said.
scripted = craft("scripted-space", [member("orvex-install", mode=0o755, contents=script)])
beside = fresh("beside")
os.rename(scripted, os.path.join(beside, "scripted.run"))
small = fresh("small-tmp")
status, out, err = in_private_mounts(
    'mount -t tmpfs -o size=4k,mode=0755 tmpfs "$1"\n'
    'stat -f -c "free=%a %S" "$1"\n'
    'set +e; TMPDIR="$1" REPORT="$3" "$2/scripted.run" status 0; echo "status=$?"\n'
    'ls -A "$1" | sed "s/^/left=/"\n',
    [small, beside, report])
free = free_lines(out) + [-1]
same("a TMPDIR without the room is passed over, with both figures, for the place beside the file",
     (["status=0"], 'orvex-setup: the distribution needs 1 MiB in "%s", %d MiB free; unpacking '
                    'in "%s" instead.\n' % (small, free[0], beside), [], ["scripted.run"]),
     ([l for l in out.splitlines() if l.startswith("status=")], err,
      [l for l in out.splitlines() if l.startswith("left=")], os.listdir(beside)))
check("... the installer ran beside the file",
      read_report().get("dir", [""])[0].startswith(beside + "/orvex-setup."), read_report())

# --- A record without the unpacked size, and a stub of the older kind. ---
# A file whose record leaves the size out (the writer alone makes one) is refused: nothing would
# bound what it writes. --info says it was not recorded.
unrecorded = craft("unrecorded", [member("orvex-install", mode=0o755, contents=script)],
                   unpacked=0)
status, out, err = run(unrecorded, ["--info"])
check("--info of a file without an unpacked size says it was not recorded",
      status == 0 and "Unpacked: not recorded (the file will not unpack: pack it again with "
                      "orvex-pack into a file)\n" in out, out + err)
refusal = ('orvex-setup: "%s" cannot be unpacked: its record does not say what it unpacks to, '
           "which bounds the unpacking (pack it again with orvex-pack into a file). Its checksums "
           "hold, so it was made this way; nothing was unpacked.\n" % unrecorded)
same("... --check refuses it", (1, "", refusal), run(unrecorded, ["--check"]))
same("... --list refuses it", (1, "", refusal), run(unrecorded, ["--list"]))
target = os.path.join(fresh("extract"), "orvex")
same("... --extract refuses it, nothing made", (1, "", refusal, False),
     run(unrecorded, ["--extract", target]) + (os.path.exists(target),))
temporary = fresh("tmp")
if os.path.exists(report):
    os.remove(report)
same("... and it does not install, nothing left", (1, refusal, [], {}),
     run(unrecorded, ["status", "5"], env=dict(base_env, TMPDIR=temporary, REPORT=report))[::2]
     + (os.listdir(temporary), read_report()))

# orvex-pack writing a self-extracting file to a pipe makes it in TMPDIR first, so its record
# holds the size all the same, and leaves nothing there.
tree_directory = fresh("pipe-tree")
with open(os.path.join(tree_directory, "orvex-install"), "wb") as f:
    f.write(script)
os.chmod(os.path.join(tree_directory, "orvex-install"), 0o755)
pack_tmp = fresh("pack-tmp")
piped = subprocess.run([options.pack, "--gzip", "--stub", options.stub, "/dev/stdout",
                        tree_directory],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=dict(base_env, TMPDIR=pack_tmp), timeout=120)
piped_file = os.path.join(work, "piped.run")
with open(piped_file, "wb") as f:
    f.write(piped.stdout)
os.chmod(piped_file, 0o755)
same("orvex-pack into a pipe: the record holds the unpacked size, TMPDIR is left empty",
     (0, b"", 8192, []), (piped.returncode, piped.stderr, record_of(piped.stdout)["unpacked"],
                          os.listdir(pack_tmp)))
same("... and the file checks", 0, run(piped_file, ["--check"])[0])

# A stub whose record ends at the digests (the bytes after it are the stub's own): orvex-pack
# leaves them as they are, and the file checks as before.
at = record_of(stub)["at"]
older = bytearray(stub)
older[at + 96:at + 112] = b"older stub data!"
older_stub = os.path.join(work, "older-stub")
with open(older_stub, "wb") as f:
    f.write(bytes(older))
os.chmod(older_stub, 0o755)
tree_directory = fresh("older-tree")
with open(os.path.join(tree_directory, "orvex-install"), "wb") as f:
    f.write(script)
packed = os.path.join(work, "older.run")
subprocess.run([options.pack, "--gzip", "--stub", older_stub, packed, tree_directory], check=True,
               stdout=subprocess.DEVNULL)
with open(packed, "rb") as f:
    data = f.read()
same("orvex-pack leaves the bytes after a record without the dimension tag alone",
     bytes(older[at + 96:at + 112]), data[at + 96:at + 112])
zeroed = bytearray(data[:len(stub)])
zeroed[at + 24:at + 96] = bytes(72)
same("... the stub's digest is the writer's", hashlib.sha256(zeroed).digest(),
     data[at + 64:at + 96])
same("... and the digests hold for the stub", 0, run(packed, ["--check"])[0])

cleanup()
finish()
