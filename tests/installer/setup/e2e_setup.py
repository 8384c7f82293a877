#!/usr/bin/env python3
"""The self-extracting distribution as users run it: the .run file the build made, checked,
listed, extracted, damaged and cut short, run without a display into the text installer (in a
pseudo-terminal), under a real X server into the wizard, with TMPDIR on a noexec mount, and
interrupted; and files made here with orvex-pack behind the same stub, whose installers are small
scripts that report what they were given.

The record is read from the layout alone (setupfixtures.py).

Usage: e2e_setup.py --run FILE --stub STUB --pack ORVEX_PACK --distribution DIR --version V
"""
import hashlib
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tarfile
import time

# The shared checks live in the source tree, which a test run must not write into.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from tapcheck import check, finish, same  # noqa: E402
from setupfixtures import (Terminal, base_env, cleanup, craft, fresh, member, options,  # noqa: E402
                           pack, read_report, record_of, report, run, run_file, script, stub,
                           tree, unpacked_size, wait_for, work)


with open(run_file, "rb") as f:
    data = f.read()
name = os.path.basename(options.run)
same("the .run file is named after the version and the machine",
     "orvex-%s-%s.run" % (options.version, os.uname().machine), name)

# --- The record, read here from the layout alone. ---
record = record_of(data)
same("the payload starts where the stub ends", len(stub), record["offset"])
same("the stub part is the stub, but for the record's fields",
     stub[:record["at"] + 8] + stub[record["at"] + 16:record["at"] + 24] +
     stub[record["at"] + 96:record["at"] + 104] + stub[record["at"] + 112:],
     data[:record["at"] + 8] + data[record["at"] + 16:record["at"] + 24] +
     data[record["at"] + 96:record["at"] + 104] + data[record["at"] + 112:len(stub)])
same("the record holds the digest and dimension tags", (b"OrvexSum", b"OrvexDim"),
     (record["tag"], record["dimension_tag"]))
same("the recorded payload size is the rest of the file", len(data) - len(stub), record["length"])
payload_digest = hashlib.sha256(data[len(stub):]).hexdigest()
same("the recorded payload digest is the payload's SHA-256", payload_digest,
     record["payload"].hex())
zeroed = bytearray(data[:len(stub)])
zeroed[record["at"] + 24:record["at"] + 96] = bytes(72)
same("the recorded stub digest is the stub's SHA-256 with the fields as zeros",
     hashlib.sha256(zeroed).hexdigest(), record["stub"].hex())
payload_file = os.path.join(work, "payload.tgz")
with open(payload_file, "wb") as f:
    f.write(data[len(stub):])
listing = subprocess.run(["tar", "-tzf", payload_file], stdout=subprocess.PIPE,
                         check=True).stdout.decode().split()
expected_files = sorted(os.path.relpath(os.path.join(d, n), options.distribution)
                        for d, _, files in os.walk(options.distribution) for n in files)
same("GNU tar reads the payload: the distribution's files", expected_files, sorted(listing))
with tarfile.open(payload_file) as archive:
    same("the recorded unpacked size is what the stub counts of the payload as Python reads it",
         unpacked_size(archive.getmembers()), record["unpacked"])

# --- What the stub does without installing. ---
libraries = subprocess.run(["ldd", options.run], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT).stdout.decode()
check("the stub needs no shared library", "not a dynamic executable" in libraries, libraries)

same("--info", (0, "Tavrin Orvex %s for %s, a self-extracting distribution\n"
                   "File:     %s\n"
                   "Size:     %d bytes\n"
                   "Program:  %d bytes\n"
                   "Payload:  %d bytes (a tar archive, gzip-compressed)\n"
                   "Unpacked: %d bytes at most\n"
                   "SHA-256 of the payload: %s\n"
                   "(as recorded in the file; --check verifies the file against it)\n"
                % (options.version, os.uname().machine, run_file, len(data), len(stub),
                   len(data) - len(stub), record["unpacked"], payload_digest), ""),
     run(run_file, ["--info"]))
same("--check on the good file",
     (0, "%s: OK\nSHA-256 of the payload: %s\n" % (run_file, payload_digest), ""),
     run(run_file, ["--check"]))
status, out, err = run(run_file, ["--list"])
same("--list names the distribution's files", (0, expected_files, ""),
     (status, sorted(out.split("\n")[:-1]), err))
status, out, err = run(run_file, ["--help"])
check("--help shows every setup option",
      status == 0 and err == "" and all(o in out for o in
                                        ("--check", "--list", "--extract DIR", "--info", "--help")),
      out + err)

usage = "Try '%s --help' for more information.\n" % run_file
for description, arguments, message in [
        ("two setup actions", ["--check", "--list"],
         "orvex-setup: give only one of --check, --list, --extract, --info and --help.\n"),
        ("--extract without a directory", ["--extract"],
         "orvex-setup: --extract needs a directory.\n"),
        ("an argument after --check", ["--check", "/opt/orvex"],
         'orvex-setup: unexpected argument "/opt/orvex" after a setup option that stops before '
         "the installer.\n")]:
    same("wrong setup options: " + description, (2, "", message + usage),
         run(run_file, arguments))

# --- --extract: the distribution, as it was packed; a second time, nothing is replaced. ---
target = os.path.join(fresh("extract"), "orvex")
status, out, err = run(run_file, ["--extract", target])
same("--extract says where", (0, 'Extracted the distribution into "{0}". Start '
                                 '"{0}/orvex-installer" with a display, or "{0}/orvex-install" '
                                 "without one.\n".format(target), ""), (status, out, err))
distribution_tree = {k: v for k, v in tree(options.distribution).items() if v[0] != "dir"}
extracted = tree(target)
same("--extract gives the distribution's files, modes and contents", distribution_tree,
     {k: v for k, v in extracted.items() if v[0] != "dir"})
before = tree(target)
status, out, err = run(run_file, ["--extract=" + target])
same("--extract into a directory that holds the files already refuses",
     (1, "", 'orvex-setup: "%s/license_terms" exists already; nothing was extracted.\n' % target),
     (status, out, err))
same("... and leaves the directory as it was, without a staging directory", before, tree(target))

# --- Damaged and cut short: a clear sentence, status 1, nothing written anywhere. ---
stub_size = len(stub)
payload_size = len(data) - stub_size
at = record["at"]


def cut(n):
    return lambda b: b[:n]


def flip(position):
    return lambda b: b[:position] + bytes([b[position] ^ 0x41]) + b[position + 1:]


def incomplete(size):
    return ('"{0}" is incomplete: it has %d bytes of the %d it should have (a download cut '
            'short?). Nothing was unpacked; download it again.' % (size, len(data)))


mismatch = ('"{0}" is damaged: the checksum of its payload does not match the one it records. '
            "Nothing was unpacked; download it again.")
stub_mismatch = ('"{0}" is damaged: the checksum of its program part does not match. Nothing '
                 "was unpacked; download it again.")
damages = [
    ("cut 10 bytes into the payload", cut(stub_size + 10), incomplete(stub_size + 10)),
    ("cut in the middle", cut(stub_size + payload_size // 2),
     incomplete(stub_size + payload_size // 2)),
    ("cut one byte short", cut(len(data) - 1), incomplete(len(data) - 1)),
    ("one byte too many", lambda b: b + b"\n",
     '"{0}" is damaged: it has 1 byte more than it should have. Nothing was unpacked; download '
     "it again."),
    ("a byte of the record's payload offset", flip(at + 8), None),
    ("a byte of the record's payload size", flip(at + 24), None),
    ("a byte of the recorded payload digest", flip(at + 40), mismatch),
    ("a byte of the recorded stub digest", flip(at + 70), stub_mismatch),
    ("a byte of the recorded unpacked size", flip(at + 105), stub_mismatch),
    ("the stub's last byte", flip(stub_size - 1), stub_mismatch),
    ("the payload's first byte", flip(stub_size), mismatch),
    ("a byte in the middle of the payload", flip(stub_size + payload_size // 2), mismatch),
    ("the payload's last byte", flip(len(data) - 1), mismatch),
]
for description, damage, message in damages:
    damaged_file = os.path.join(work, "damaged.run")
    with open(damaged_file, "wb") as f:
        f.write(damage(data))
    os.chmod(damaged_file, 0o755)
    if message is None:
        # The offset and the size decide where the payload ends: the file's size no longer fits.
        altered = record_of(damage(data))
        expected_size = altered["offset"] + altered["length"]
        if expected_size > len(data):
            message = ('"{0}" is incomplete: it has %d bytes of the %d it should have (a download '
                       "cut short?). Nothing was unpacked; download it again."
                       % (len(data), expected_size))
        else:
            message = ('"{0}" is damaged: it has %d bytes more than it should have. Nothing was '
                       "unpacked; download it again." % (len(data) - expected_size))
    text = "orvex-setup: " + message.format(damaged_file) + "\n"
    same("--check, " + description, (1, "", text), run(damaged_file, ["--check"]))
    temporary = fresh("tmp")
    cwd = fresh("cwd")
    status, out, err = run(damaged_file, ["--accept-license", os.path.join(cwd, "dest")],
                           env=dict(base_env, TMPDIR=temporary), cwd=cwd)
    same("installing, " + description + ": refused before anything is written",
         (1, "", text, [], []), (status, out, err, os.listdir(temporary), os.listdir(cwd)))
    target = os.path.join(fresh("extract"), "orvex")
    status, out, err = run(damaged_file, ["--extract", target])
    same("--extract, " + description + ": nothing extracted", (1, text, False),
         (status, err, os.path.exists(target)))

# A record whose size and offset add up past 2^64: no size of the file can fit it.
wrapped = bytearray(data)
struct.pack_into("<Q", wrapped, at + 24, (1 << 64) - stub_size + 5)
wrapped_file = os.path.join(work, "wrapped.run")
with open(wrapped_file, "wb") as f:
    f.write(bytes(wrapped))
os.chmod(wrapped_file, 0o755)
same("a record whose numbers wrap around is damage",
     (1, "", 'orvex-setup: "%s" is damaged: its record of where the payload lies cannot be right. '
             "Nothing was unpacked; download it again.\n" % wrapped_file),
     run(wrapped_file, ["--check"]))

# A file size limit (SIGXFSZ ignored, the write fails) is the system's refusal, not damage, and
# what was unpacked goes.
temporary = fresh("tmp")
status, out, err = run(run_file, ["--accept-license", os.path.join(work, "never")],
                       env=dict(base_env, TMPDIR=temporary), prefix=("prlimit", "--fsize=1000000"))
check("a file size limit: said as the system's, status 1, nothing left",
      status == 1 and re.fullmatch(r'orvex-setup: can\'t unpack into "%s/orvex-setup\.\w{6}": '
                                   r'can\'t write "[^"]+": File too large\.\n' % re.escape(temporary),
                                   err) is not None and os.listdir(temporary) == [],
      (status, err, os.listdir(temporary)))

# --- Files made here: small script installers that report what they get. ---
scripted = pack("scripted", {"orvex-install": (0o755, script), "orvex-installer": (0o755, script),
                             "orvex.tgz": (0o644, b"not really a payload"),
                             "license_terms/license_agreement.txt": (0o644, b"terms\n")})


def scripted_run(arguments, display=None, **kwargs):
    if os.path.exists(report):
        os.remove(report)
    temporary = fresh("tmp")
    env = dict(base_env, TMPDIR=temporary, REPORT=report)
    if display:
        env["DISPLAY"] = display
    cwd = fresh("cwd")
    status, out, err = run(scripted, arguments, env=env, cwd=cwd, **kwargs)
    return status, out, err, read_report(), temporary, cwd


status, out, err, got, temporary, cwd = scripted_run(
    ["--frobnicate", "two words", "--", "--check"])
same("without a display the text installer runs", ["orvex-install"], got.get("program"))
same("the installer gets every argument after the setup options, unknown options included",
     ["--frobnicate", "two words", "--", "--check"], got.get("arg"))
same("... in the caller's working directory", [cwd], got.get("cwd"))
check("... from a directory below TMPDIR", got.get("dir", [""])[0].startswith(temporary + "/orvex-setup."),
      got)
same("... that only its user can enter", (["700"], ["root"] if os.geteuid() == 0 else None),
     (got.get("mode"), got.get("owner") if os.geteuid() == 0 else None))
same("... holding the distribution", ["license_terms", "orvex-install", "orvex-installer",
                                      "orvex.tgz"], got.get("has"))
same("the exit status is the installer's, and the directory is gone", (0, "", "", []),
     (status, out, err, os.listdir(temporary)))
status, out, err, got, temporary, _ = scripted_run(["--", "--check"])
same("-- passes a setup option on to the installer", ["--check"], got.get("arg"))
status, out, err, got, temporary, _ = scripted_run(["status", "7"])
same("status 7 from the installer is the status", (7, "", []),
     (status, err, os.listdir(temporary)))
# An X server stand-in on this machine's loopback, as ssh's forwarding offers one: it only has
# to accept the connection.
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
for display_number in range(400, 500):
    try:
        listener.bind(("127.0.0.1", 6000 + display_number))
        break
    except OSError:
        continue
listener.listen(4)
status, out, err, got, temporary, _ = scripted_run([], display="localhost:%d.0" % display_number)
same("with a display that answers the wizard runs", (["orvex-installer"], ""),
     (got.get("program"), err))
listener.close()
status, out, err, got, temporary, _ = scripted_run([], display=":7331")
same("with a display that does not answer the text installer runs, and that is said",
     (["orvex-install"], 'orvex-setup: the display ":7331" does not answer; starting the text '
                         "installer.\n"), (got.get("program"), err))
status, out, err, got, temporary, _ = scripted_run(["crash"])
same("an installer that crashes: its signal in the status, said, and the directory gone",
     (139, "orvex-setup: the installer ended by signal 11 (Segmentation fault).\n", []),
     (status, err, os.listdir(temporary)))

def running_installer(mode):
    """The scripted file started with its installer in mode ("wait", "stubborn", "leave"),
    returned once the installer says it is waiting, with the TMPDIR it unpacks in."""
    for leftover in (report + ".ready", report + ".grandchild"):
        if os.path.exists(leftover):
            os.remove(leftover)
    temporary = fresh("tmp")
    process = subprocess.Popen([scripted, mode], env=dict(base_env, TMPDIR=temporary, REPORT=report),
                               cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 30
    while not os.path.exists(report + ".ready") and time.monotonic() < deadline:
        time.sleep(0.02)
    return process, temporary


def grandchild_pid():
    with open(report + ".grandchild") as f:
        return f.read().strip()


# SIGTERM to the stub alone while the installer runs: the installer is stopped first, then the
# directory goes, and the status is the installer's (ended by SIGTERM).
process, temporary = running_installer("wait")
children = open("/proc/%d/task/%d/children" % (process.pid, process.pid)).read().split()
process.send_signal(signal.SIGTERM)
out, err = process.communicate(timeout=30)
same("SIGTERM while the installer runs: passed on, ended by it after the installer, nothing said, "
     "the directory gone", (-signal.SIGTERM, b"", []), (process.returncode, err, os.listdir(temporary)))
check("... and the installer has ended", children and not os.path.exists("/proc/" + children[0]),
      children)

# An installer that does not obey SIGTERM: killed ten seconds after it was passed on, and so is
# what it started (a script still running), before the directory goes.
process, temporary = running_installer("stubborn")
grandchild = grandchild_pid()
process.send_signal(signal.SIGTERM)
out, err = process.communicate(timeout=60)
same("an installer that ignores SIGTERM is killed, and what it started too, that is said, and the "
     "directory goes",
     (-signal.SIGTERM, b"orvex-setup: the installer had not ended ten seconds after the signal; it "
                       b"was killed.\n", [], False),
     (process.returncode, err, os.listdir(temporary), os.path.exists("/proc/" + grandchild)))

# Stopped on request: an installer that obeys at once, but leaves behind something that does
# not, takes that along.
process, temporary = running_installer("leave")
grandchild = grandchild_pid()
process.send_signal(signal.SIGTERM)
out, err = process.communicate(timeout=30)
same("SIGTERM: what the installer left running goes with it",
     (-signal.SIGTERM, b"", [], False),
     (process.returncode, err, os.listdir(temporary), os.path.exists("/proc/" + grandchild)))

# SIGTERM while unpacking: the unpacked part goes, and the stub ends by the signal.
big = pack("big", {"orvex-install": (0o755, script), "orvex.tgz": (0o644, os.urandom(1 << 20) * 160)})
temporary = fresh("tmp")
process = subprocess.Popen([big, "status", "0"], env=dict(base_env, TMPDIR=temporary, REPORT=report),
                           cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
deadline = time.monotonic() + 30
while not os.listdir(temporary) and time.monotonic() < deadline:
    time.sleep(0.001)
process.send_signal(signal.SIGTERM)
out, err = process.communicate(timeout=30)
same("SIGTERM while unpacking: ended by the signal, nothing left",
     (-signal.SIGTERM, b"", []), (process.returncode, err, os.listdir(temporary)))

# --- Files crafted here, with the record filled in as the packer would, so that what they hold
# reaches the stub's reader and writer: what no packer of ours writes, and another user. ---


installer_member = member("orvex-install", mode=0o755, contents=script)
deep = "/".join(["d"] * 300)
hostile_tree = craft("hostile-tree", [
    installer_member,
    member("locked", tarfile.DIRTYPE, mode=0o000),
    member("locked/inside", contents=b"x"),
    member("write-only", tarfile.DIRTYPE, mode=0o300),
    # Below a directory that denies its owner entry, named before it.
    member("closed/inner", tarfile.DIRTYPE, mode=0o755),
    member("closed/inner/file", contents=b"x"),
    member("closed", tarfile.DIRTYPE, mode=0o600),
    member(deep + "/bottom", contents=b"deep"),
])
# As another user, in a TMPDIR of that user's own: a directory that denies its owner and a tree
# 300 deep are unpacked, the installer runs, and everything goes afterwards.
nobody_tmp = fresh("nobody-tmp")
shutil.chown(nobody_tmp, "nobody", "nogroup")
os.chmod(nobody_tmp, 0o700)
nobody_report = os.path.join(nobody_tmp, "report")
done = subprocess.run(
    ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", hostile_tree, "status", "5"],
    env=dict(base_env, TMPDIR=nobody_tmp, REPORT=nobody_report, HOME=nobody_tmp),
    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd="/", timeout=120)
same("as another user: a locked directory and a deep tree unpack, and all of it goes",
     (5, b"", ["report"]), (done.returncode, done.stderr, sorted(os.listdir(nobody_tmp))))

for description, members, reason in [
        ("links that lead out together",
         [installer_member, member("d", tarfile.DIRTYPE, mode=0o755),
          member("d/l", tarfile.SYMTYPE, target=".."), member("m", tarfile.SYMTYPE, target="d/l/.."),
          member("n", tarfile.SYMTYPE, target="m/planted")],
         'the symbolic link "m" leads outside the directory it is unpacked in'),
        ("a name twice", [installer_member, member("x", contents=b"1"), member("x", contents=b"2")],
         '"x" appears twice in the archive'),
        ("a hard link to a directory",
         [installer_member, member("d", tarfile.DIRTYPE), member("h", tarfile.LNKTYPE, target="d")],
         'the hard link "h" names no file before it')]:
    hostile = craft("hostile", members)
    temporary = fresh("tmp")
    status, out, err = run(hostile, ["status", "0"], env=dict(base_env, TMPDIR=temporary,
                                                               REPORT=report))
    same("a file whose checksums hold but whose archive does not, " + description,
         (1, 'orvex-setup: "%s" cannot be unpacked: %s. Its checksums hold, so it was made this '
             "way; nothing was unpacked.\n" % (hostile, reason), []),
         (status, err, os.listdir(temporary)))

listed = craft("names", [installer_member, member("innocent\n/etc/passwd", contents=b"x"),
                         member("\x1b]0;title\x07name", contents=b"y")])
same("--list shows control characters in names as '?'",
     (0, "orvex-install\ninnocent?/etc/passwd\n?]0;title?name\n", ""), run(listed, ["--list"]))

# A TMPDIR that others may change (writable by all, not sticky) is passed over: somebody could
# swap the directory between the unpacking and the installer's start.
# The directory itself may be the user's own: it is enough that one it lies in is open to all.
open_tmp = fresh("open-tmp")
os.chmod(open_tmp, 0o777)
own_tmp = os.path.join(open_tmp, "mine")
os.mkdir(own_tmp, 0o700)
beside = fresh("beside")
shutil.copy2(scripted, os.path.join(beside, "scripted.run"))
status, out, err = run(os.path.join(beside, "scripted.run"), [], env=dict(
    base_env, TMPDIR=own_tmp, REPORT=report))
same("a TMPDIR that others can change is passed over, and that is said",
     (0, 'orvex-setup: "%s" can be changed by other users; unpacking in "%s" instead.\n'
      % (own_tmp, beside), [], ["scripted.run"]),
     (status, err, os.listdir(own_tmp), os.listdir(beside)))
check("... the installer ran beside the file",
      read_report().get("dir", [""])[0].startswith(beside + "/orvex-setup."), read_report())

# --extract into a directory of another user: its owner could replace the programs before they
# are run.
foreign = fresh("foreign")
shutil.chown(foreign, "nobody", "nogroup")
same("--extract into another user's directory is refused",
     (1, "", 'orvex-setup: "%s" can be changed by other users; nothing was extracted.\n' % foreign,
      []),
     run(scripted, ["--extract", foreign]) + (os.listdir(foreign),))

# Through a link and with a trailing slash, it is the directory reached that counts.
into_foreign = os.path.join(work, "into-foreign")
os.symlink(foreign, into_foreign)
same("--extract through a link into another user's directory is refused",
     (1, "", 'orvex-setup: "%s" can be changed by other users; nothing was extracted.\n'
      % into_foreign, []), run(scripted, ["--extract", into_foreign + "/"]) + (os.listdir(foreign),))

# Symbolic links on the way to DIR: another user's link decides where the files go, wherever it
# lies, and a link of the user's own in a directory another user can change can be replaced by
# that user. The kernel's protection of links in sticky directories is not counted on (it is off
# on many machines). The links lead to a directory of the user's own, where extracting through a
# link of the user's in a place nobody else can change is allowed.
as_nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
links_place = fresh("links")
victim = os.path.join(links_place, "victim")
os.mkdir(victim)
theirs = os.path.join(links_place, "theirs")
os.mkdir(theirs)
shutil.chown(theirs, "nobody", "nogroup")
sticky = os.path.join(links_place, "sticky")
os.mkdir(sticky)
os.chmod(sticky, 0o1777)
for directory in (theirs, sticky):
    subprocess.run(as_nobody + ["ln", "-s", victim, os.path.join(directory, "ext")], check=True)
os.symlink(victim, os.path.join(theirs, "mine"))
os.symlink(victim, os.path.join(sticky, "mine"))
os.symlink(os.path.join(theirs, "mine"), os.path.join(links_place, "through-theirs"))
with open("/proc/sys/fs/protected_symlinks") as f:
    protected = f.read().strip()
for description, target, message in [
        ("another user's link in their directory", "theirs/ext",
         '"{0}/theirs/ext" is another user\'s symbolic link'),
        ("another user's link in a sticky directory", "sticky/ext",
         '"{0}/sticky/ext" is another user\'s symbolic link'),
        ("another user's link in the middle of the path", "sticky/ext/sub",
         '"{0}/sticky/ext" is another user\'s symbolic link'),
        ("the user's own link in another user's directory", "theirs/mine",
         'the symbolic link "{0}/theirs/mine" lies in "{0}/theirs", which other users can change'),
        ("a link of the user's leading to one in another user's directory", "through-theirs/x",
         'the symbolic link "{0}/theirs/mine" lies in "{0}/theirs", which other users can change')]:
    same("--extract through %s is refused (protected_symlinks=%s), nothing written anywhere"
         % (description, protected),
         (1, "", "orvex-setup: %s; nothing was extracted.\n" % message.format(links_place), []),
         run(scripted, ["--extract", os.path.join(links_place, target)]) + (os.listdir(victim),))
# The same rule for TMPDIR: the place is passed over, with the reason, and the file unpacks
# beside itself instead.
beside_links = fresh("beside")
shutil.copy2(scripted, os.path.join(beside_links, "scripted.run"))
status, out, err = run(os.path.join(beside_links, "scripted.run"), ["status", "0"],
                       env=dict(base_env, TMPDIR=os.path.join(sticky, "ext"), REPORT=report))
same("a TMPDIR that is another user's link is passed over, and that is said",
     (0, 'orvex-setup: "%s/ext" is another user\'s symbolic link; unpacking in "%s" instead.\n'
      % (sticky, beside_links), [], ["scripted.run"]),
     (status, err, os.listdir(victim), os.listdir(beside_links)))
check("... the installer ran beside the file",
      read_report().get("dir", [""])[0].startswith(beside_links + "/orvex-setup."), read_report())
status, out, err = run(scripted, ["--extract", os.path.join(sticky, "mine", "new")])
same("--extract through the user's own link in a sticky directory, into a new directory there",
     (0, "", ["license_terms", "orvex-install", "orvex-installer", "orvex.tgz"]),
     (status, err, sorted(os.listdir(os.path.join(victim, "new")))))
not_a_program = craft("not-a-program", [member("orvex-install", mode=0o644, contents=script)])
temporary = fresh("tmp")
same("an installer that cannot be run is said so",
     (1, 'orvex-setup: the distribution\'s installer "orvex-install" is not a program that can be '
         "run.\n", []),
     run(not_a_program, [], env=dict(base_env, TMPDIR=temporary))[::2] + (os.listdir(temporary),))

# --extract gives the files the modes the umask allows, as tar would: a payload's 0666 file is
# not left for everybody to write.
open_modes = craft("open-modes", [installer_member,
                                  member("shared", tarfile.DIRTYPE, mode=0o777),
                                  member("shared/notes", mode=0o666, contents=b"x"),
                                  member("tool", mode=0o777, contents=b"#!/bin/sh\n")])
for umask, expected in [("022", ("755", "644", "755")), ("077", ("700", "600", "700")),
                        ("027", ("750", "640", "750"))]:
    target = os.path.join(fresh("extract"), "orvex")
    status, out, err = run(open_modes, ["--extract", target],
                           prefix=["sh", "-c", 'umask %s; exec "$0" "$@"' % umask])
    modes = tuple(oct(os.lstat(os.path.join(target, name)).st_mode & 0o7777)[2:]
                  if os.path.lexists(os.path.join(target, name)) else None
                  for name in ("shared", "shared/notes", "tool"))
    same("--extract under umask %s: the modes less the umask" % umask, (0, "", expected),
         (status, err, modes))

# --extract of top-level directories closed to writing, or to their owner, as root and as
# another user: a directory can be moved into DIR only while its owner may write to it, so the
# top-level ones get their modes and times once moved.
closed_members = [installer_member, member("share", tarfile.DIRTYPE, mode=0o555),
                  member("share/doc", mode=0o444, contents=b"doc"),
                  member("sealed", tarfile.DIRTYPE, mode=0o500),
                  member("sealed/inner", tarfile.DIRTYPE, mode=0o755)]
for info, _ in closed_members:
    info.mtime = 1234567890
closed_top = craft("closed-top", closed_members)
for description, prefix in [("as root", []), ("as another user", as_nobody)]:
    place = fresh("closed-top")
    shutil.chown(place, "nobody" if prefix else "root", "nogroup" if prefix else "root")
    target = os.path.join(place, "out")
    status, out, err = run(closed_top, ["--extract", target], prefix=prefix)
    found = {name: (oct(os.lstat(os.path.join(target, name)).st_mode & 0o7777)[2:],
                    int(os.lstat(os.path.join(target, name)).st_mtime))
             for name in ("share", "share/doc", "sealed", "sealed/inner")
             if os.path.lexists(os.path.join(target, name))}
    same("--extract %s of top-level directories closed to writing: their modes and times, once "
         "moved" % description,
         (0, "", {"share": ("555", 1234567890), "share/doc": ("444", 1234567890),
                  "sealed": ("500", 1234567890), "sealed/inner": ("755", 1234567890)}),
         (status, err, found))

# The installer gets the signal dispositions the stub was started with: SIGPIPE and SIGXFSZ,
# which the stub ignores for itself, come back to the default, and what the caller ignored
# (SIGHUP under nohup, SIGPIPE) stays ignored.
signal_bits = {name: 1 << (getattr(signal, name) - 1)
               for name in ("SIGHUP", "SIGINT", "SIGQUIT", "SIGPIPE", "SIGTERM", "SIGXFSZ")}
for description, ignoring, expected in [
        ("nothing ignored", [], []),
        ("SIGHUP ignored, as nohup does", ["--ignore-signal=HUP"], ["SIGHUP"]),
        ("SIGPIPE ignored by the caller", ["--ignore-signal=PIPE"], ["SIGPIPE"]),
        ("SIGXFSZ and SIGHUP ignored by the caller", ["--ignore-signal=XFSZ,HUP"],
         ["SIGHUP", "SIGXFSZ"])]:
    status, out, err, got, temporary, _ = scripted_run(
        ["status", "0"], prefix=["env", "--default-signal"] + ignoring)
    ignored = int(got.get("ignored", ["-1"])[0], 16)
    same("the installer's ignored signals, " + description, (0, expected),
         (status, sorted(name for name, bit in signal_bits.items() if ignored & bit)))

# The stub raises its own limit of open files for deep trees; the installer gets the one the
# stub was given.
status, out, err, got, temporary, _ = scripted_run(["status", "0"],
                                                   prefix=["prlimit", "--nofile=1024:4096"])
same("the installer gets the caller's limit of open files back", (0, ["1024"]),
     (status, got.get("nofile")))

# Names from outside in messages and on standard output: the file's own (as it was started and
# as it is found), DISPLAY and the directory for --extract; their control characters are shown
# as '?', not sent to the terminal.
odd_place = fresh("odd")
odd = os.path.join(odd_place, "orvex\x1b[2J.run")
shutil.copy2(scripted, odd)
shown = os.path.join(odd_place, "orvex?[2J.run")
status, out, err = run(odd, ["--check"])
same("--check names a file with a control character in its name printably",
     (0, shown + ": OK"), (status, out.split("\n")[0]))
same("... so does the usage hint", (2, "orvex-setup: --extract needs a directory.\nTry '%s "
                                       "--help' for more information.\n" % shown),
     run(odd, ["--extract"])[::2])
with open(odd, "r+b") as f:
    f.truncate(os.path.getsize(odd) - 1)
status, out, err = run(odd, ["--check"])
check("... and a message about the file", status == 1 and "\x1b" not in err and
      err.startswith('orvex-setup: "%s" is incomplete' % shown), err)
odd_target = os.path.join(fresh("odd-target"), "out\x1b]0;title\x07")
os.makedirs(os.path.join(odd_target, "license_terms"))
same("--extract names its directory printably",
     (1, 'orvex-setup: "%s/license_terms" exists already; nothing was extracted.\n'
      % odd_target.replace("\x1b", "?").replace("\x07", "?")),
     run(scripted, ["--extract", odd_target])[::2])
status, out, err, got, temporary, _ = scripted_run(["status", "0"], display=":7398.0\x1b[2J")
same("DISPLAY in a message, printably",
     (0, 'orvex-setup: the display ":7398.0?[2J" does not answer; starting the text installer.\n'),
     (status, err))

# A signal that comes while the installer is being started, after the unpacking: the stub waits
# for the X server's socket, whose queue is full, when SIGTERM comes; it goes on, starts the
# installer, and passes the signal on, so that both end (the installer would wait a minute).
x_listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
for display_number in range(7300, 7400):
    try:
        x_listener.bind("\0/tmp/.X11-unix/X%d" % display_number)
        break
    except OSError:
        continue
x_listener.listen(0)
queued = []
while True:
    waiting = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    waiting.setblocking(False)
    try:
        waiting.connect("\0/tmp/.X11-unix/X%d" % display_number)
        queued.append(waiting)
    except BlockingIOError:
        waiting.close()
        break
for leftover in (report, report + ".ready"):
    if os.path.exists(leftover):
        os.remove(leftover)
temporary = fresh("tmp")
process = subprocess.Popen([scripted, "wait"], env=dict(base_env, TMPDIR=temporary, REPORT=report,
                                                        DISPLAY=":%d" % display_number),
                           cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, start_new_session=True)


def in_connect():
    try:
        with open("/proc/%d/syscall" % process.pid) as f:
            return f.read().split()[0] == "42"
    except (OSError, IndexError):
        return False


waiting_for_display = wait_for(in_connect)
process.send_signal(signal.SIGTERM)
try:
    out, err = process.communicate(timeout=30)
except subprocess.TimeoutExpired:
    os.killpg(process.pid, signal.SIGKILL)
    out, err = process.communicate()
for waiting in queued:
    waiting.close()
x_listener.close()
same("SIGTERM while the installer is being started: passed on once it runs, both end, nothing left",
     (True, -signal.SIGTERM, 'orvex-setup: the display ":%d" does not answer; starting the text '
                             "installer.\n" % display_number, []),
     (waiting_for_display, process.returncode, err.decode(), os.listdir(temporary)))

# A move into the directory that fails after others succeeded (the second, failed here by
# strace): those moved go back, and the directory is as it was, or gone when it was made.
for description, made in [("an empty directory", False), ("a directory it makes", True)]:
    target = os.path.join(fresh("extract"), "orvex")
    if not made:
        os.mkdir(target)
    status, out, err = run("strace", ["-o", "/dev/null", "-e", "trace=renameat2",
                                      "-e", "inject=renameat2:error=EACCES:when=2",
                                      scripted, "--extract", target])
    check("--extract into %s, the second move failing: a sentence, status 1, and the directory "
          "as it was" % description,
          status == 1 and re.fullmatch(r'orvex-setup: can\'t move "[^"]+" into "%s": Permission '
                                       r"denied\.\n" % re.escape(target), err) is not None
          and (not os.path.exists(target) if made else os.listdir(target) == []),
          (status, err, os.path.exists(target) and os.listdir(target)))

# SIGQUIT passed on like the others.
process, temporary = running_installer("wait")
process.send_signal(signal.SIGQUIT)
out, err = process.communicate(timeout=30)
same("SIGQUIT while the installer runs: passed on, ended by it, the directory gone",
     (-signal.SIGQUIT, b"", []), (process.returncode, err, os.listdir(temporary)))

# --- The real distribution without a display: the text installer's licence question. ---


question = b'Do you accept the terms of the licence agreement? Type "yes" to accept: '
temporary = fresh("tmp")
terminal = Terminal([os.path.join(work, "never")],
                    dict(base_env, TMPDIR=temporary, PAGER="cat"))
asked = terminal.read_until(re.escape(question))
check("without a display the text installer asks for the licence", asked, terminal.output)
os.write(terminal.fd, b"no\r")
status = terminal.finish()
same("declining the licence: the text installer's status 3, the directory gone, nothing installed",
     (3, [], False), (status, os.listdir(temporary), os.path.exists(os.path.join(work, "never"))))

temporary = fresh("tmp")
terminal = Terminal([os.path.join(work, "never")],
                    dict(base_env, TMPDIR=temporary, PAGER="cat"))
asked = terminal.read_until(re.escape(question))
children = open("/proc/%d/task/%d/children" % (terminal.pid, terminal.pid)).read().split()
os.kill(terminal.pid, signal.SIGTERM)
status = terminal.finish()
same("SIGTERM to the stub at the licence question: the installer interrupted, the stub ended by "
     "the signal, nothing left", (True, -signal.SIGTERM, [], False),
     (asked, status, os.listdir(temporary), bool(children) and os.path.exists("/proc/" + children[0])))

# Without a terminal the text installer cannot ask about the terms and names where they are: in
# the directory about to go. The stub says how to read them.
temporary = fresh("tmp")
status, out, err = run(run_file, [os.path.join(work, "never")], env=dict(base_env, TMPDIR=temporary))
same("without a terminal: the installer's refusal, then how to read the terms",
     (3, 'orvex-setup: the licence terms are inside "{0}": read them with "{0} --extract DIR" (in '
         'DIR/license_terms), then run it again with --accept-license.'.format(run_file), []),
     (status, err.splitlines()[-1] if err else "", os.listdir(temporary)))

# Ctrl-C at the licence, in a pager that keeps the terminal for longer than the ten seconds the
# stub gives an installer it has signalled. The signal is the terminal's: the pager and the
# installer answer it (the installer, as with less, leaves Ctrl-C to the pager and asks its
# question afterwards), and the stub kills nothing.
temporary = fresh("tmp")
slow_pager = os.path.join(work, "slow-pager")
with open(slow_pager, "w") as f:
    f.write("#!/bin/sh\ntrap '' INT\nsleep 12\ncat \"$@\"\n")
os.chmod(slow_pager, 0o755)
terminal = Terminal([os.path.join(work, "never")],
                    dict(base_env, TMPDIR=temporary, PAGER=slow_pager))
deadline = time.monotonic() + 30
pager_started = False
while time.monotonic() < deadline and not pager_started:
    pager_started = "slow-pager" in subprocess.run(["ps", "-e", "-o", "args"],
                                                   stdout=subprocess.PIPE).stdout.decode()
    time.sleep(0.05)
os.write(terminal.fd, b"\x03")
started = time.monotonic()
asked = terminal.read_until(re.escape(question), timeout=40)
waited = time.monotonic() - started
os.write(terminal.fd, b"no\r")
status = terminal.finish(timeout=60)
same("Ctrl-C in a slow pager: the question still comes after the pager's 12 s, nobody killed",
     (True, True, 3, []), (pager_started, asked, status, os.listdir(temporary)))
check("... after the pager's time", waited > 10, waited)

# --- TMPDIR on a noexec mount (a private mount namespace): unpacked beside the file. ---
noexec = fresh("noexec")
beside = fresh("beside")
shutil.copy2(run_file, os.path.join(beside, "orvex.run"))
destination = os.path.join(fresh("dest"), "orvex")
done = subprocess.run(
    ["unshare", "--mount", "--propagation", "private", "sh", "-c",
     'mount -t tmpfs -o noexec tmpfs "$0" && exec "$1"/orvex.run --accept-license "$2"',
     noexec, beside, destination],
    env=dict(base_env, TMPDIR=noexec), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
    stderr=subprocess.PIPE, cwd=work, timeout=120)
err = done.stderr.decode()
same("TMPDIR noexec: said, unpacked beside the file, installed, nothing left beside it",
     (0, 'orvex-setup: programs cannot run in "%s" (mounted noexec); unpacking in "%s" instead.\n'
      % (noexec, beside), True, ["orvex.run"]),
     (done.returncode, err.split("\n")[0] + "\n", os.path.isfile(os.path.join(destination, ".installed")),
      os.listdir(beside)))

# --- Under a real X server: the wizard's welcome page, then Escape. ---
temporary = fresh("tmp")
# The toolkit makes a runtime directory below TMPDIR when the session has none.
runtime = fresh("runtime")
os.chmod(runtime, 0o700)
wizard = subprocess.run(
    ["xvfb-run", "-a", "-s", "-screen 0 1024x768x24 -nolisten tcp", "bash", "-c", r'''
        "$0" &
        stub=$!
        window=$(timeout 60 xdotool search --sync --onlyvisible --name "^Tavrin Orvex Installer$" | head -n 1)
        [ -n "$window" ] && echo "window"
        ls "$TMPDIR" | sed 's/^/unpacked=/'
        sleep 0.5
        [ -n "$window" ] && xdotool windowfocus --sync "$window" key Escape
        for _ in $(seq 1 200); do kill -0 $stub 2>/dev/null || break; sleep 0.05; done
        kill -0 $stub 2>/dev/null && { echo "still running"; kill -KILL $stub; }
        wait $stub
        echo "status=$?"
     ''', run_file],
    env=dict(base_env, TMPDIR=temporary, XDG_RUNTIME_DIR=runtime), stdin=subprocess.DEVNULL,
    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=work, timeout=180)
lines = wizard.stdout.decode().splitlines()
check("with a display the wizard opens from the private directory",
      "window" in lines and any(l.startswith("unpacked=orvex-setup.") for l in lines), lines)
same("Escape on the welcome page: the wizard's status, and the directory gone",
     (["status=0"], []), ([l for l in lines if l.startswith("status=") or l == "still running"],
                          os.listdir(temporary)))

cleanup()
finish()
