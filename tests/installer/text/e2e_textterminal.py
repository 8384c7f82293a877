#!/usr/bin/env python3
"""The text installer and the terminal it draws on: a terminal that takes no escape sequences
(TERM unset or "dumb"), and the signals a user sends from the keyboard (a second Ctrl-C, a
second Ctrl-Z, nohup's ignored SIGHUP after a first Ctrl-C). The program runs in a
pseudo-terminal of 100 columns; a copy is held in the middle, for as long as a row needs, by a
named pipe in the destination that the copy writes into and the test reads from only when the
row lets it go on.

Usage: e2e_textterminal.py --distribution DIR
"""
import argparse
import os
import re
import select
import shutil
import signal
import sys
import tempfile
import time

# The shared checks live in the source tree, which a test run must not write into.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from tapcheck import check, finish, same  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from textterminal import Terminal  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--distribution", required=True)
options = parser.parse_args()

work = tempfile.mkdtemp(prefix="orvex-terminal-")
home = os.path.join(work, "home")
os.makedirs(home)
env = {k: v for k, v in os.environ.items()
       if k not in ("DISPLAY", "WAYLAND_DISPLAY", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                    "PAGER", "QT_QPA_PLATFORM", "TERM")}
# The file type goes into the test's home, also for root (for whom xdg-mime would otherwise
# register it system-wide).
env.update(HOME=home, LC_ALL="C.UTF-8", XDG_DATA_HOME=os.path.join(home, ".local/share"),
           XDG_UTILS_INSTALL_MODE="user", TERM="xterm")
hide = b"\x1b[?25l"
show = b"\x1b[?25h"


def make_distribution(name, payload=True):
    directory = os.path.join(work, name)
    os.makedirs(directory)
    shutil.copy2(os.path.join(options.distribution, "orvex-install"), directory)
    shutil.copytree(os.path.join(options.distribution, "license_terms"),
                    os.path.join(directory, "license_terms"))
    if payload:
        shutil.copy2(os.path.join(options.distribution, "orvex.tgz"), directory)
    return directory


def session(distribution, arguments, **keywords):
    return Terminal(os.path.join(distribution, "orvex-install"), arguments,
                    keywords.pop("environment", env), work, **keywords)


demo = make_distribution("demo")

# --- A terminal that takes no escape sequences gets the plain lines of a log. ---
for name, term in (("TERM unset", None), ("TERM=dumb", "dumb"), ("TERM=xterm", "xterm")):
    terminal_env = {k: v for k, v in env.items() if k != "TERM"}
    if term:
        terminal_env["TERM"] = term
    destination = os.path.join(work, "plain-" + (term or "unset"))
    program = session(demo, ["--accept-license", "--no-desktop", destination],
                      environment=terminal_env)
    same("%s: status 0" % name, 0, program.finish())
    plain = term != "xterm"
    same("%s: escape sequences only where the terminal takes them" % name, not plain,
         b"\x1b" in program.output)
    if plain:
        check("%s: the figures as lines" % name,
              re.search(rb"\r\n100% \d+/\d+ entries, [^\r\n]* left\r\nCopied \d+ entries",
                            program.output) is not None, program.text())

# --- A copy held in the middle. ---
held = make_distribution("held", payload=False)
os.makedirs(os.path.join(held, "bin"))
with open(os.path.join(held, "bin/zuv"), "w") as f:
    f.write("#!/bin/sh\n")
os.makedirs(os.path.join(held, "data"))
with open(os.path.join(held, "data/large"), "wb") as f:
    f.write(os.urandom(1 << 20))


class HeldCopy:
    """A destination whose data/large is a named pipe: the copy blocks in it once the pipe's
    buffer is full, until release() reads it to its end (the copy's close)."""

    def __init__(self, name):
        self.destination = os.path.join(work, name)
        os.makedirs(os.path.join(self.destination, "data"))
        fifo = os.path.join(self.destination, "data/large")
        os.mkfifo(fifo)
        self.reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)

    def release(self, timeout=60):
        """Reads until the copy closes the pipe; the bytes it wrote."""
        got = 0
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.reader], [], [], deadline - time.monotonic())
            if not ready:
                break
            try:
                data = os.read(self.reader, 65536)
            except BlockingIOError:
                continue
            if not data:
                break
            got += len(data)
        os.close(self.reader)
        return got


def delivered(pid, number, timeout=30):
    """Waits until a signal sent to the process is no longer pending: its handler has run."""
    bit = 1 << (number - 1)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open("/proc/%d/status" % pid) as status:
            fields = dict(line.split(":", 1) for line in status if ":" in line)
        if not int(fields["ShdPnd"], 16) & bit and not int(fields["SigPnd"], 16) & bit:
            return True
        time.sleep(0.01)
    return False


progress_line = rb"\r *\d+% \["

# A second Ctrl-C ends the program at once, with the cursor shown again; the first only asks the
# installation to stop, which the copy held in the pipe cannot yet do.
copy = HeldCopy("double-interrupt")
program = session(held, ["--accept-license", "--yes", "--no-desktop", copy.destination])
drawing = program.read_until(progress_line)
program.type(b"\x03")
first = program.read_until(rb"\^C") and delivered(program.pid, signal.SIGINT)
program.type(b"\x03")
status = program.finish(timeout=30)
copy.release()
check("double Ctrl-C: the first came during the copy and was taken", drawing and first,
      program.text()[-600:])
same("double Ctrl-C: the second ends the program at once", -signal.SIGINT, status)
check("double Ctrl-C: the cursor is shown again",
      program.output.rfind(show) > program.output.rfind(hide) >= 0, repr(program.output[-300:]))

# Started with SIGHUP ignored (nohup): it stays ignored after a first Ctrl-C, and the program
# ends through its own steps once the copy can stop.
copy = HeldCopy("nohup")
program = session(held, ["--accept-license", "--yes", "--no-desktop", copy.destination],
                  ignored=(signal.SIGHUP,))
drawing = program.read_until(progress_line)
os.kill(program.pid, signal.SIGHUP)
program.type(b"\x03")
first = program.read_until(rb"\^C") and delivered(program.pid, signal.SIGINT)
os.kill(program.pid, signal.SIGHUP)
copy.release()
status = program.finish(timeout=60)
check("nohup, Ctrl-C, SIGHUP: the Ctrl-C came during the copy and was taken", drawing and first,
      program.text()[-600:])
same("nohup, Ctrl-C, SIGHUP: ended as interrupted, not by SIGHUP", 130, status)
check("nohup, Ctrl-C, SIGHUP: said so, last",
      program.text().endswith('Interrupted; the installation in "%s" is not complete.\r\n'
                              % copy.destination), repr(program.output[-300:]))

# Ctrl-Z twice: at each stop the cursor is shown for the shell, and hidden again for the redraws
# once the program goes on; the installation then completes.
copy = HeldCopy("double-suspend")
program = session(held, ["--accept-license", "--yes", "--no-desktop", copy.destination],
                  job_control=True)
program.read_until(rb"\[pid \d+\]")
job = int(re.search(rb"\[pid (\d+)\]", program.output).group(1))
drawing = program.read_until(progress_line)
stops = []
for round_number in range(2):
    before = len(program.output)
    program.type(b"\x1a")
    stopped = program.read_until(rb"\[stopped\]", timeout=30, start=before)
    at_stop = program.output[:program.output.find(b"[stopped]", before)]
    stops.append(stopped and at_stop.rfind(show) > at_stop.rfind(hide) >= 0)
    # Going on in the foreground, the next redraw hides the cursor again.
    after = len(program.output)
    os.kill(job, signal.SIGCONT)
    program.read_until(re.escape(hide), timeout=30, start=after)
copy.release()
status = program.finish(timeout=60)
same("double Ctrl-Z: the cursor shown at each stop", [True, True], stops)
same("double Ctrl-Z: the installation completes", 0, status)
check("double Ctrl-Z: installed",
      os.path.isfile(os.path.join(copy.destination, ".installed")))
check("double Ctrl-Z: left clean", program.output.rfind(show) > program.output.rfind(hide),
      repr(program.output[-300:]))

shutil.rmtree(work, ignore_errors=True)
finish()
