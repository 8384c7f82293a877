#!/usr/bin/env python3
"""The text installer as users run it: without a terminal (a log, a batch job, </dev/null) and
in a pseudo-terminal that answers its questions and presses Ctrl-C, as root and as another user,
on the demonstration distribution and on a larger payload made here with orvex-pack.

Usage: e2e_textinstaller.py --distribution DIR --pack ORVEX_PACK --version VERSION
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# The shared checks live in the source tree, which a test run must not write into.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from tapcheck import check, finish, same  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from textterminal import Terminal as PtyTerminal, clean_terminal  # noqa: E402


parser = argparse.ArgumentParser()
parser.add_argument("--distribution", required=True)
parser.add_argument("--pack", required=True)
parser.add_argument("--version", required=True)
options = parser.parse_args()

work = tempfile.mkdtemp(prefix="orvex-text-")
# Another user reads the distributions and writes below here.
os.chmod(work, 0o755)
home = os.path.join(work, "home")
os.makedirs(home)
# A node reached over ssh: no display, no desktop session, a home of its own.
base_env = {k: v for k, v in os.environ.items()
            if k not in ("DISPLAY", "WAYLAND_DISPLAY", "KDE_FULL_SESSION",
                         "GNOME_DESKTOP_SESSION_ID", "PAGER", "QT_QPA_PLATFORM")}
# The terminal emulator's TERM, whatever the test runner had: without one the program draws no
# progress line in place.
base_env.update(HOME=home, LC_ALL="C.UTF-8", XDG_DATA_HOME=os.path.join(home, ".local/share"),
                TERM="xterm")


def make_distribution(name, payload=None, licence=True):
    """A distribution as users receive it, with the text installer and without the wizard."""
    directory = os.path.join(work, name)
    os.makedirs(directory)
    shutil.copy2(os.path.join(options.distribution, "orvex-install"), directory)
    if licence:
        shutil.copytree(os.path.join(options.distribution, "license_terms"),
                        os.path.join(directory, "license_terms"))
    if payload is not False:
        shutil.copy2(payload or os.path.join(options.distribution, "orvex.tgz"),
                     os.path.join(directory, "orvex.tgz"))
    return directory


def run(distribution, arguments, env=None, stdin=subprocess.DEVNULL, prefix=(), cwd=None,
        timeout=120):
    command = list(prefix) + [os.path.join(distribution, "orvex-install")] + arguments
    done = subprocess.run(command, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=env or base_env, cwd=cwd or work, timeout=timeout)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def Terminal(distribution, arguments, env=None, job_control=False):
    """The distribution's program in a pseudo-terminal of 100 columns, run in the work
    directory."""
    return PtyTerminal(os.path.join(distribution, "orvex-install"), arguments, env or base_env,
                       work, job_control)


def installed(destination):
    return os.path.isfile(os.path.join(destination, ".installed"))


program = os.path.join(options.distribution, "orvex-install")
demo = make_distribution("demo")

# --- What the program needs: QtCore and the C++ runtime, nothing of X or a GUI toolkit. ---
libraries = subprocess.run(["ldd", program], stdout=subprocess.PIPE, check=True).stdout.decode()
gui = [line.split()[0] for line in libraries.splitlines()
       if re.search(r"lib(X|xcb|GL|EGL|Qt5(Gui|Widgets|XcbQpa|DBus)|fontconfig|freetype|wayland)",
                    line)]
same("the text installer needs no X or GUI library", [], gui)
check("the text installer finds every library it needs", "not found" not in libraries, libraries)

# --- Exit statuses and refusals without a terminal: whole texts on standard error. ---
existing = os.path.join(work, "existing")
os.makedirs(existing)
with open(os.path.join(existing, "keep"), "w") as keep:
    keep.write("the user's file\n")
plain_file = os.path.join(work, "plain-file")
with open(plain_file, "w") as f:
    f.write("not a directory\n")
no_licence = make_distribution("no-licence", licence=False)
truncated_payload = os.path.join(work, "truncated.tgz")
with open(os.path.join(options.distribution, "orvex.tgz"), "rb") as whole:
    data = whole.read()
with open(truncated_payload, "wb") as cut:
    cut.write(data[: len(data) // 2])
truncated = make_distribution("truncated", payload=truncated_payload)
garbage_payload = os.path.join(work, "garbage.tgz")
with open(garbage_payload, "wb") as f:
    f.write(b"\x1f\x8b" + os.urandom(4096))
garbage = make_distribution("garbage", payload=garbage_payload)
lonely = os.path.join(work, "lonely", "setup")
os.makedirs(lonely)
shutil.copy2(program, lonely)

usage_hint = "Try 'orvex-install --help' for more information.\n"
refusals = [
    # name, distribution, arguments, status, standard error, destination that must stay absent
    ("no destination", demo, [], 2, "orvex-install: missing DESTINATION\n" + usage_hint, None),
    ("unknown option", demo, ["--frobnicate", "d"], 2,
     "orvex-install: Unknown option 'frobnicate'.\n" + usage_hint, None),
    ("two destinations", demo, ["--accept-license", "a", "b"], 2,
     'orvex-install: more than one DESTINATION: "a", "b"\n' + usage_hint, None),
    ("whitespace in the destination", demo, ["--accept-license", "my dir"], 2,
     'orvex-install: the destination "my dir" is empty or contains whitespace; choose a '
     "directory whose path has none\n" + usage_hint, "my dir"),
    ("empty destination", demo, ["--accept-license", ""], 2,
     'orvex-install: the destination "" is empty or contains whitespace; choose a directory '
     "whose path has none\n" + usage_hint, None),
    ("quiet and verbose", demo, ["-q", "-v", "d"], 2,
     "orvex-install: --quiet and --verbose exclude each other\n" + usage_hint, None),
    ("licence not accepted without a terminal", demo, ["fresh"], 3,
     'The licence terms in "%s/license_terms" must be accepted before installing, and there is '
     "no terminal to ask on: read them, then pass --accept-license to accept them.\n" % demo,
     "fresh"),
    ("licence terms missing", no_licence, ["--accept-license", "fresh"], 1,
     'The licence terms are missing: "{0}/license_terms/license_agreement.txt" and '
     '"{0}/license_terms/supplementary_terms.txt" must lie beside the installation files.\n'
     .format(no_licence), "fresh"),
    ("no installation files", lonely, ["--accept-license", "fresh"], 1,
     'Tavrin Orvex installation files not found in "%s".\n' % lonely, "fresh"),
    ("existing destination without --yes", demo, ["--accept-license", existing], 1,
     'Destination directory "%s" already exists. Do you wish to continue? Refused: there is no '
     "terminal to answer on; pass --yes to answer yes.\n" % existing, None),
    ("destination is a file", demo, ["--accept-license", plain_file], 1,
     'Destination "%s" is not a directory.\n' % plain_file, None),
    ("destination is a file, --yes", demo, ["--accept-license", "--yes", plain_file], 1,
     'Destination "%s" is not a directory.\n' % plain_file, None),
    ("destination below a file", demo, ["--accept-license", plain_file + "/orvex"], 1,
     'Could not create destination directory "%s/orvex". File exists\n' % plain_file, None),
    ("desktop-only without a directory", demo, ["--desktop-only", ""], 2,
     "orvex-install: --desktop-only takes a directory\n" + usage_hint, None),
    ("desktop-only on no directory", demo, ["--desktop-only", "absent"], 1,
     '"%s/absent" is not a directory.\n' % work, "absent"),
]
for name, distribution, arguments, status, stderr, absent in refusals:
    got_status, stdout, got_stderr = run(distribution, arguments,
                                         cwd=work if distribution != lonely else home)
    same("%s: status" % name, status, got_status)
    same("%s: the sentence" % name, stderr, got_stderr)
    if absent is not None:
        check("%s: nothing is created" % name, not os.path.lexists(os.path.join(work, absent)))
same("an existing destination is left as it was", ["keep"], sorted(os.listdir(existing)))
with open(plain_file) as f:
    same("a destination that is a file is left as it was", "not a directory\n", f.read())

# Destinations that the wizard's rules refuse once they are read as a path.
spaced = os.path.join(work, "with space")
os.makedirs(spaced)
for name, arguments, env, cwd, stderr in (
        ("a relative destination below a directory with a space", ["rel"], None, spaced,
         'orvex-install: the destination "%s/rel" is empty or contains whitespace; choose a '
         "directory whose path has none\n" % spaced),
        ("~ without a home", ["~/orvex"], {k: v for k, v in base_env.items() if k != "HOME"},
         None, 'orvex-install: the destination "~/orvex" starts with ~, but HOME is not set\n'),
        ("another user's home", ["~ada/orvex"], None, None,
         'orvex-install: the destination "~ada/orvex" names another user\'s home; give the path '
         "itself\n"),
        ("bytes that are no text", [b"bad\xff\xfename"], None, None,
         'orvex-install: the destination "bad\ufffd\ufffdname" is not valid text in this '
         "locale\n")):
    done = subprocess.run([os.path.join(demo, "orvex-install"), "--accept-license"] + arguments,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=env or base_env, cwd=cwd or work,
                          timeout=60)
    same("%s: refused as a wrong command line" % name,
         (2, stderr + usage_hint), (done.returncode, done.stderr.decode()))
same("nothing was made for the refused destinations", [], sorted(
    n for n in os.listdir(spaced) + os.listdir(work) if n in ("rel", "orvex", "~ada")
    or n.startswith("bad")))

# A terminal to type on but none to show the terms on (the output goes to a log): refused, not
# shown into the log.
master, slave = os.openpty()
done = subprocess.run([os.path.join(demo, "orvex-install"), os.path.join(work, "to-log")],
                      stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                      env=dict(base_env, PAGER="cat"), cwd=work, timeout=60)
os.close(slave)
os.close(master)
same("licence with the output in a log: refused with status 3, nothing shown there",
     (3, ""), (done.returncode, done.stdout.decode()))

# Damaged payloads: the engine's error sentence and no installation marked finished.
for name, distribution in (("truncated archive", truncated), ("garbage archive", garbage)):
    destination = os.path.join(work, "from-" + distribution.rsplit("/", 1)[1])
    status, stdout, stderr = run(distribution, ["--accept-license", destination])
    same("%s: status 1" % name, 1, status)
    check("%s: one sentence naming the archive" % name,
          re.fullmatch(r"(Error reading|Can't open) \"%s/orvex\.tgz\"[^\n]*\.\n"
                       % re.escape(distribution), stderr) is not None, stderr)
    check("%s: not marked finished" % name, not installed(destination))

# A distribution of an unpacked tree, into a destination where two of its files find directories
# at their names: the copy goes on past each, and every failure is told, once, however far apart
# they come.
tree_distribution = make_distribution("tree-distribution", payload=False)
os.makedirs(os.path.join(tree_distribution, "bin"))
open(os.path.join(tree_distribution, "bin", "zuv"), "w").close()
os.makedirs(os.path.join(tree_distribution, "data"))
destination = os.path.join(work, "from-tree")
for name in ("x", "y", "z"):
    with open(os.path.join(tree_distribution, "data", name), "w") as data:
        data.write(name + "\n")
    if name != "z":
        os.makedirs(os.path.join(destination, "data", name, "kept"))
# Between the two failures, a while of copying: the first one is told before the second comes.
os.makedirs(os.path.join(tree_distribution, "data", "x-many"))
for number in range(3000):
    open(os.path.join(tree_distribution, "data", "x-many", str(number)), "w").close()
status, stdout, stderr = run(tree_distribution, ["--accept-license", "--yes", destination])
same("a tree with two files that cannot be written: status 1", 1, status)
same("a tree with two files that cannot be written: each failure told once",
     ['Can\'t open "%s/data/%s" for writing.' % (destination, name) for name in ("x", "y")],
     stderr.splitlines())
check("a tree with two files that cannot be written: the rest copied, not marked finished",
      open(os.path.join(destination, "data", "z")).read() == "z\n"
      and os.path.isdir(os.path.join(destination, "data", "x", "kept"))
      and not installed(destination))

# Interrupted while the copy goes on after failures: every failure the copy met before it stopped
# is told (the files copied after it show how far it went), then the interruption. Every
# even-numbered file finds a directory at its name in the destination.
many_failures = make_distribution("tree-many-failures", payload=False)
os.makedirs(os.path.join(many_failures, "bin"))
open(os.path.join(many_failures, "bin", "zuv"), "w").close()
os.makedirs(os.path.join(many_failures, "data"))
destination = os.path.join(work, "from-tree-interrupted")
for number in range(20000):
    open(os.path.join(many_failures, "data", "f%05d" % number), "w").close()
    if number % 2 == 0:
        os.makedirs(os.path.join(destination, "data", "f%05d" % number))
errors_path = os.path.join(work, "interrupted-errors")
with open(errors_path, "wb") as errors:
    copying = subprocess.Popen([os.path.join(many_failures, "orvex-install"), "--accept-license",
                                "--yes", destination], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=errors, env=base_env, cwd=work)
    deadline = time.monotonic() + 30
    while os.path.getsize(errors_path) == 0 and time.monotonic() < deadline:
        time.sleep(0.005)
    time.sleep(0.1)
    copying.send_signal(signal.SIGTERM)
    status = copying.wait(timeout=60)
told = open(errors_path).read().splitlines()
copied = [int(name[1:]) for name in os.listdir(os.path.join(destination, "data"))
          if os.path.isfile(os.path.join(destination, "data", name))]
failed = sorted(int(line.split("/data/f")[1][:5]) for line in told[:-1] if "/data/f" in line)
same("a tree's copy interrupted after failures: status 130, the interruption last",
     (130, 'Interrupted; the installation in "%s" is not complete.' % destination),
     (status, told[-1] if told else ""))
check("a tree's copy interrupted after failures: it stopped before the end", max(copied) < 19999,
      max(copied))
same("a tree's copy interrupted after failures: every failure before the last file copied told",
     list(range(0, max(copied), 2)), [n for n in failed if n < max(copied)])

# --- Help and version. ---
status, stdout, stderr = run(demo, ["--help"])
same("--help: status", 0, status)
check("--help: the usage line first",
      stdout.startswith("Usage: orvex-install [OPTION]... DESTINATION\n"), stdout)
check("--help: every option", all(o in stdout for o in (
    "--accept-license", "--yes", "--no-desktop", "--desktop-only DIR", "--quiet", "--verbose",
    "--help", "--version")), stdout)
status, stdout, stderr = run(demo, ["--version"])
same("--version: the identity records' version",
     (0, "orvex-install (Tavrin Orvex) %s\n" % options.version, ""), (status, stdout, stderr))

# --- A whole installation without a terminal, into a log. ---
destination = os.path.join(work, "logged", "orvex")
status, stdout, stderr = run(demo, ["--accept-license", destination])
same("installation into a log: status 0", 0, status)
same("installation into a log: nothing on standard error", "", stderr)
check("installation into a log: marked finished", installed(destination))
check("installation into a log: plain lines, never a redraw",
      "\r" not in stdout and "\x1b" not in stdout, repr(stdout))
check("installation into a log: the summary and the last line",
      re.search(r"^Copied 15 entries \([0-9.]+ KiB\) in [0-9.]+ s\.$", stdout, re.M) is not None
      and stdout.endswith('Tavrin Orvex is installed in "%s".\n' % destination), stdout)
check("installation into a log: the steps after the copy, in the wizard's order",
      re.search(r"Registering the menu entry\nCreating the file association\n"
                r"Running the post-install script\n", stdout) is not None, stdout)
check("installation into a log: the post-install script and the file type are consumed",
      not os.path.exists(os.path.join(destination, "post-install.sh"))
      and not os.path.exists(os.path.join(destination, "hok-mime.xml")))
check("installation into a log: the desktop entry points at the installation",
      "Exec=%s/bin/orvex -gui" % destination
      in open(os.path.join(destination, "icons/tavrin-orvex.desktop")).read())

# Quiet and verbose.
status, stdout, stderr = run(demo, ["--accept-license", "--quiet", os.path.join(work, "quiet")])
same("--quiet: nothing at all", (0, "", ""), (status, stdout, stderr))
status, stdout, stderr = run(demo, ["--accept-license", "-v", os.path.join(work, "verbose")])
check("--verbose: every entry's line",
      status == 0 and len(re.findall(r'^Extracting "[^"]+" to "[^"]+"$', stdout, re.M)) == 15,
      stdout)

# The same installation asked again with --yes, and desktop integration alone.
status, stdout, stderr = run(demo, ["--accept-license", "--yes", "--quiet", destination])
same("--yes installs into an existing destination", (0, ""), (status, stderr))
status, stdout, stderr = run(demo, ["--desktop-only", destination])
same("--desktop-only outside a desktop session says so",
     (0, "Not in a KDE or GNOME session: the menu entry and icons are not registered.\n", ""),
     (status, stdout, stderr))

# Desktop integration in a GNOME session where the xdg scripts fail: a warning, and the
# installation stands. The suite is the demonstration's, with an icon script that fails.
failing_suite = os.path.join(work, "failing-suite")
shutil.copytree(os.path.join(work, "logged", "orvex"), failing_suite, symlinks=True)
os.unlink(os.path.join(failing_suite, ".installed"))
with open(os.path.join(failing_suite, "libexec/xdg-icon-resource"), "w") as script:
    script.write("#!/bin/sh\necho 'xdg-icon-resource: no desktop here' >&2\nexit 3\n")
failing_payload = os.path.join(work, "failing.tgz")
subprocess.run([options.pack, "-z", failing_payload, failing_suite], check=True,
               stdout=subprocess.DEVNULL)
failing_distribution = make_distribution("failing-distribution", payload=failing_payload)
session = dict(base_env, GNOME_DESKTOP_SESSION_ID="this-is-deprecated")
failing = os.path.join(work, "failing-desktop")
status, stdout, stderr = run(failing_distribution, ["--accept-license", "--quiet", failing],
                             env=session)
same("failing xdg script during an installation: a warning and status 0",
     (0, "xdg-icon-resource: no desktop here\nWarning: xdg-icon-resource exited with status 3.\n"),
     (status, stderr))
check("failing xdg script during an installation: marked finished", installed(failing))
# Desktop integration alone, with a menu script that fails: its one job failed.
with open(os.path.join(failing, "libexec/xdg-desktop-menu"), "w") as script:
    script.write("#!/bin/sh\nexit 4\n")
os.makedirs(os.path.join(home, ".local/share"), exist_ok=True)
with open(os.path.join(failing, "libexec/xdg-icon-resource"), "w") as script:
    script.write("#!/bin/sh\nexit 0\n")
status, stdout, stderr = run(demo, ["--desktop-only", failing], env=session)
same("--desktop-only with a failing menu script: the warning and status 1",
     (1, "Warning: xdg-desktop-menu exited with status 4.\n"), (status, stderr))

# --- As another user, into a directory of theirs. ---
users = os.path.join(work, "users")
os.makedirs(users)
nobody = int(subprocess.run(["id", "-u", "nobody"], stdout=subprocess.PIPE).stdout)
os.chown(users, nobody, -1)
as_nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]
user_env = dict(base_env, HOME=users, XDG_DATA_HOME=os.path.join(users, ".local/share"))
status, stdout, stderr = run(demo, ["--accept-license", os.path.join(users, "orvex")],
                             env=user_env, prefix=as_nobody)
same("as another user: status 0", (0, ""), (status, stderr))
owner = os.stat(os.path.join(users, "orvex/.installed")).st_uid
same("as another user: the files are theirs", nobody, owner)
status, stdout, stderr = run(demo, ["--accept-license", os.path.join(work, "not-theirs")],
                             env=user_env, prefix=as_nobody)
same("as another user, where they may not write: status 1", 1, status)
same("as another user, where they may not write: the reason",
     'Could not create destination directory "%s/not-theirs". Permission denied\n' % work, stderr)

# --- A full disk: a small file system in a private mount namespace. ---
big_tree = os.path.join(work, "big-tree")
for d in range(100):
    os.makedirs(os.path.join(big_tree, "data", "d%d" % d))
    for f in range(400):
        with open(os.path.join(big_tree, "data", "d%d" % d, "f%d" % f), "wb") as out:
            out.write(os.urandom(2048))
os.makedirs(os.path.join(big_tree, "bin"))
open(os.path.join(big_tree, "bin/zuv"), "w").close()
big_payload = os.path.join(work, "big.tgz")
subprocess.run([options.pack, "-z", big_payload, big_tree], check=True,
               stdout=subprocess.DEVNULL)
big = make_distribution("big", payload=big_payload)
small_disk = os.path.join(work, "small-disk")
os.makedirs(small_disk)
status, stdout, stderr = run(
    big, ["--accept-license", "--no-desktop", os.path.join(small_disk, "orvex")],
    prefix=["unshare", "--mount", "--", "sh", "-c",
            # The file system goes with the namespace: the marker is looked for inside it.
            'mount -t tmpfs -o size=1m tmpfs "$0" || exit 99; "$@"; status=$?; '
            'if [ -e "$0/orvex/.installed" ]; then echo MARKED >&2; fi; exit $status',
            small_disk])
same("a full disk: status 1", 1, status)
check("a full disk: the engine's sentence",
      re.fullmatch(r'Error (writing|extracting|closing) "%s/orvex/[^\n]*": [^\n]*'
                   r'No space left on device\n' % re.escape(small_disk), stderr) is not None,
      stderr)

# --- In a terminal. ---
pager_env = dict(base_env, PAGER="cat")
first_licence_line = open(os.path.join(demo, "license_terms/license_agreement.txt")).readline()
question = b'Do you accept the terms of the licence agreement? Type "yes" to accept: '
for answer, status, ends in (
        (b"yes\n", 0, 'Tavrin Orvex is installed in "%s/tty-yes".\r\n' % work),
        (b"y\n", 3, "The licence terms were not accepted; nothing was installed.\r\n"),
        (b"\x04", 3, "The licence terms were not accepted; nothing was installed.\r\n")):
    name = "tty-" + ("yes" if status == 0 else "no%d" % len(answer))
    session = Terminal(demo, ["--no-desktop", os.path.join(work, name)], env=pager_env)
    asked = session.read_until(re.escape(question))
    check("terminal, answer %r: the licence is shown before the question" % answer,
          asked and session.text().find(first_licence_line.strip())
          < session.output.find(question), session.text())
    session.type(answer)
    same("terminal, answer %r: status" % answer, status, session.finish())
    check("terminal, answer %r: the last line" % answer, session.text().endswith(ends),
          session.text())
    check("terminal, answer %r: left clean" % answer, clean_terminal(session.output),
          repr(session.output[-200:]))
    same("terminal, answer %r: installed only on yes" % answer, status == 0,
         installed(os.path.join(work, name)))

# A pager the shell cannot find (127) or cannot run (126, a file without execute permission):
# the terms are printed instead, and still asked about.
not_a_program = os.path.join(work, "not-a-program")
with open(not_a_program, "w") as f:
    f.write("not a program\n")
for name, pager in (("missing pager", "no-such-pager-here"),
                    ("pager that cannot run", not_a_program)):
    session = Terminal(demo, ["--no-desktop", os.path.join(work, "tty-" + name.replace(" ", "-"))],
                       env=dict(base_env, PAGER=pager))
    check("terminal, %s: the terms are printed and asked about" % name,
          session.read_until(re.escape(question))
          and first_licence_line.strip() in session.text(), session.text())
    session.type(b"yes\n")
    same("terminal, %s: installed" % name, 0, session.finish())

# An existing destination asked on the terminal.
for answer, status in ((b"n\n", 1), (b"\n", 1), (b"y\n", 0)):
    session = Terminal(demo, ["--accept-license", "--no-desktop", existing])
    asked = session.read_until(
        re.escape(b'Destination directory "%s" already exists. Do you wish to continue? [y/N] '
                  % existing.encode()))
    check("terminal, existing destination: asked", asked, session.text())
    session.type(answer)
    same("terminal, existing destination, %r: status" % answer, status, session.finish())
    if status == 1:
        check("terminal, existing destination, %r: nothing installed" % answer,
              session.text().endswith("Nothing was installed.\r\n")
              and not installed(existing), session.text())
check("terminal, existing destination, yes: installed", installed(existing))

# Ctrl-C at the question about an existing destination: nothing was begun.
session = Terminal(demo, ["--accept-license", "--no-desktop", existing])
session.read_until(re.escape(b"[y/N] "))
session.type(b"\x03")
same("terminal, Ctrl-C at the destination question: status 130", 130, session.finish())
check("terminal, Ctrl-C at the destination question: said on a line of its own",
      session.text().endswith("[y/N] ^C\r\nInterrupted; nothing was installed.\r\n"),
      repr(session.output[-200:]))

# SIGTERM while the pager shows the terms: noticed once the pager ends, never a question that
# waits for ever.
session = Terminal(demo, ["--no-desktop", os.path.join(work, "tty-terminated-pager")],
                   env=dict(base_env, PAGER="sleep 1; cat"))
time.sleep(0.3)
os.kill(session.pid, signal.SIGTERM)
same("terminal, SIGTERM in the pager: status 130", 130, session.finish(timeout=30))
check("terminal, SIGTERM in the pager: no question, said so",
      question not in session.output
      and session.text().endswith("Interrupted; nothing was installed.\r\n"), session.text())

# Ctrl-C at the licence question.
session = Terminal(demo, ["--no-desktop", os.path.join(work, "tty-interrupted-question")],
                   env=pager_env)
session.read_until(re.escape(question))
session.type(b"\x03")
same("terminal, Ctrl-C at the question: status 130", 130, session.finish())
check("terminal, Ctrl-C at the question: said so",
      session.text().endswith("Interrupted; nothing was installed.\r\n"), session.text())
check("terminal, Ctrl-C at the question: nothing created",
      not os.path.exists(os.path.join(work, "tty-interrupted-question")))

# The larger payload: the progress line is redrawn, at most ten times a second, and the summary
# follows it on a line of its own.
destination = os.path.join(work, "tty-big")
session = Terminal(big, ["--accept-license", "--no-desktop", destination])
same("terminal, larger payload: status 0", 0, session.finish())
redraws = re.findall(rb"\r *(\d+)% \[[=> ]+\] (\d+)/40001 entries", session.output)
check("terminal, larger payload: the progress line is redrawn",
      len(redraws) >= 2 and redraws[-1] == (b"100", b"40001"), session.text()[-2000:])
check("terminal, larger payload: at most ten redraws a second",
      len(redraws) <= 10 * session.elapsed + 2, "%d redraws in %.1f s"
      % (len(redraws), session.elapsed))
check("terminal, larger payload: the summary on a line of its own after the last redraw",
      re.search(rb"40001/40001 entries [^\r\n]*\x1b\[K\r\n\x1b\[\?25hCopied 40001 entries "
                rb"\([0-9.]+ MiB\) in [0-9.]+ s\.\r\n", session.output) is not None,
      repr(session.output[-600:]))
check("terminal, larger payload: left clean", clean_terminal(session.output))

# Ctrl-C in the middle of the copy: the engine stops, one outcome, no marker, a clean terminal.
destination = os.path.join(work, "tty-cancelled")
session = Terminal(big, ["--accept-license", "--no-desktop", destination])
seen = session.read_until(rb"\r *\d+% \[")
session.type(b"\x03")
same("terminal, Ctrl-C during the copy: status 130", 130, session.finish())
check("terminal, Ctrl-C during the copy: it was in the middle",
      seen and b"40001/40001" not in session.output, session.text()[-600:])
same("terminal, Ctrl-C during the copy: one outcome",
     1, session.text().count("Interrupted; the installation in"))
check("terminal, Ctrl-C during the copy: said last, on a line of its own",
      session.text().endswith('\r\n\x1b[?25hInterrupted; the installation in "%s" is not '
                              'complete.\r\n' % destination), repr(session.output[-300:]))
check("terminal, Ctrl-C during the copy: not marked finished", not installed(destination))
check("terminal, Ctrl-C during the copy: left clean", clean_terminal(session.output))

# Ctrl-Z in the middle of the copy: the cursor is shown while the program is stopped, hidden
# again once it goes on, and the installation completes.
destination = os.path.join(work, "tty-suspended")
session = Terminal(big, ["--accept-license", "--no-desktop", destination], job_control=True)
session.read_until(rb"\[pid \d+\]")
program = int(re.search(rb"\[pid (\d+)\]", session.output).group(1))
seen = session.read_until(rb"\r *\d+% \[")
session.type(b"\x1a")
stopped = session.read_until(rb"\[stopped\]")
at_stop = session.output[:session.output.find(b"[stopped]")]
check("terminal, Ctrl-Z during the copy: stopped in the middle",
      seen and stopped and b"40001/40001" not in at_stop, session.text()[-600:])
check("terminal, Ctrl-Z during the copy: the cursor shown while stopped",
      at_stop.rfind(b"\x1b[?25h") > at_stop.rfind(b"\x1b[?25l") >= 0, repr(at_stop[-300:]))
os.kill(program, signal.SIGCONT)
same("terminal, Ctrl-Z during the copy: status 0 once it went on", 0, session.finish())
after = session.output[session.output.find(b"[stopped]"):]
check("terminal, Ctrl-Z during the copy: the cursor hidden again for the redraws",
      b"\x1b[?25l" in after and re.search(rb"\r *100% \[", after) is not None,
      repr(after[-600:]))
check("terminal, Ctrl-Z during the copy: installed", installed(destination))
check("terminal, Ctrl-Z during the copy: left clean", clean_terminal(session.output))

# SIGTERM in the middle of a logged installation.
destination = os.path.join(work, "terminated")
log_path = os.path.join(work, "terminated.log")
with open(log_path, "wb") as log:
    process = subprocess.Popen([os.path.join(big, "orvex-install"), "--accept-license",
                                "--no-desktop", destination], stdin=subprocess.DEVNULL,
                               stdout=log, stderr=subprocess.STDOUT, env=base_env, cwd=work)
    for _ in range(300):
        if os.path.isdir(os.path.join(destination, "data")):
            break
        time.sleep(0.01)
    process.send_signal(signal.SIGTERM)
    status = process.wait(timeout=60)
log_text = open(log_path).read()
same("SIGTERM during the copy: status 130", 130, status)
check("SIGTERM during the copy: one outcome, said last",
      log_text.count("Interrupted;") == 1 and log_text.endswith(
          'Interrupted; the installation in "%s" is not complete.\n' % destination), log_text)
check("SIGTERM during the copy: not marked finished", not installed(destination))

shutil.rmtree(work, ignore_errors=True)
finish()
